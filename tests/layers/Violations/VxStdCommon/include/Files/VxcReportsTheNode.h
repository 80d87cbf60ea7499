// A device file's header that reaches the accelerator above it.
#pragma once

#include <Krona/KronaModelFile.h>
