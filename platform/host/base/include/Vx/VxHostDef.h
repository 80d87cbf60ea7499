// Host framework: export macro.
#pragma once

#if defined(__GNUC__)
#define VxHostExport __attribute__((visibility("default")))
#else
#define VxHostExport
#endif
