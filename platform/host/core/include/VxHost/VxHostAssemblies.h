// Host framework: the assemblies of the platform's libraries that a plug-in depends on.
#pragma once

#include <kApi/kObject.h>

kBEGIN_C

// Halvex node library.
kFx(kStatus) kHxLib_Construct(kAssembly* assembly);
// Vision support library.
kFx(kStatus) VvLib_Construct(kAssembly* assembly);
// Host common library.
kFx(kStatus) VcLib_Construct(kAssembly* assembly);
// Host API library.
kFx(kStatus) VxApiLib_Construct(kAssembly* assembly);

kEND_C
