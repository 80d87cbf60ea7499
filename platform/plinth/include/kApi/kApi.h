// Plinth base runtime: everything.
#pragma once

#include <kApi/kApiDef.h>
#include <kApi/kObject.h>
#include <kApi/kString.h>
#include <kApi/kThread.h>
#include <kApi/kXml.h>
#include <kApi/kArchive.h>
#include <kApi/kUpgrader.h>
