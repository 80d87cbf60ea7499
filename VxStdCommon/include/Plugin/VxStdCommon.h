// VxStdCommon: plug-in entry points and the library's assembly.
#pragma once

#include <Base/VxStdCommonDef.h>

#include <VxPlugin/PluginLib.h>

// The library's assembly, null until first constructed; cleared when it is destroyed.
extern "C" VxStdCommonExport kAssembly xxVxStdCommonLib_assembly;

// The symbol a host looks up: creates the plug-in record "Standard Common" 1.0.0.0.
VxStdCommonFx(kStatus) CreatePluginLib(VxPlugin::PluginLib** pluginLib);
VxStdCommonFx(kStatus) VxStdCommon_CreatePluginLib(VxPlugin::PluginLib** pluginLib);
// Accepts and ignores the host's information; returns 1.
VxStdCommonFx(kStatus) VxStdCommon_SetHostInfo(const VxPlugin::PluginHostInfo& hostInfo);
// Returns the library's assembly (one more reference), building it on first use.
VxStdCommonFx(kStatus) VxStdCommonLib_Construct(kAssembly* assembly);

typedef kStatus (*VxStdCommonCreatePluginLibFx)(VxPlugin::PluginLib** pluginLib);
