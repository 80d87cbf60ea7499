// VxStdCommon: export macro and common includes of the library.
#pragma once

#include <kApi/kApi.h>

#if defined(__GNUC__)
#define VxStdCommonExport __attribute__((visibility("default")))
#else
#define VxStdCommonExport
#endif

// An exported C function of the library (unmangled).
#define VxStdCommonFx(TYPE) extern "C" VxStdCommonExport TYPE
