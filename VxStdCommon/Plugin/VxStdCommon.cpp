// VxStdCommon: plug-in entry points and the library's assembly.
#include <Plugin/VxStdCommon.h>

#include <exception>

#include <Vx/Boundary.h>
#include <Vx/Exception.h>
#include <Vx/Logging.h>
#include <Vx/Object.h>
#include <VxHost/VxHostAssemblies.h>

#include <Plugin/VxStdCommonTypes.h>

using Vx::Logging::Vx_Log;
using Vx::Logging::VX_LOG_ERROR;

// The one instance of the library's assembly in this process. Its address goes to
// xkAssembly_ConstructInternal, and a non-null value makes later construct calls share it.
kAssembly xxVxStdCommonLib_assembly = nullptr;

VxStdCommonFx(kStatus) CreatePluginLib(VxPlugin::PluginLib** pluginLib)
{
    return VxStdCommon_CreatePluginLib(pluginLib);
}

VxStdCommonFx(kStatus) VxStdCommon_CreatePluginLib(VxPlugin::PluginLib** pluginLib)
{
    // Exceptions thrown inside the lambda are turned into a status here, so none crosses the
    // plug-in interface to the host.
    return Vx::AtBoundary(__func__, [pluginLib] {
        if (pluginLib == nullptr)
        {
            VxThrow(kERROR_PARAMETER, nullptr);
        }
        *pluginLib = VxPlugin::PluginLib::Create("Standard Common", kVersion_Create(1, 0, 0, 0));

        // Holds the reference until it is moved into the plug-in library.
        Vx::Object<void*> assembly;
        kStatus status = VxStdCommonLib_Construct(assembly.Ref());
        if (status != kOK)
        {
            VxThrow(status, nullptr);
        }
        (*pluginLib)->AddAssembly(std::move(assembly));
        return kOK;
    });
}

VxStdCommonFx(kStatus) VxStdCommon_SetHostInfo(const VxPlugin::PluginHostInfo& hostInfo)
{
    (void)hostInfo;
    return kOK;
}

VxStdCommonFx(kStatus) VxStdCommonLib_Construct(kAssembly* assembly)
{
    if (assembly == nullptr)
    {
        return kERROR_PARAMETER;
    }
    if (xxVxStdCommonLib_assembly != nullptr)
    {
        // Every caller receives a reference of its own. If sharing fails, the status is returned
        // and *assembly stays untouched.
        kCheck(kObject_Share(xxVxStdCommonLib_assembly));
        *assembly = xxVxStdCommonLib_assembly;
        return kOK;
    }

    kAssembly created = nullptr;
    kVersion version = 0;
    kVersion platformVersion = 0;
    // From here on status carries the first failure: each later step runs only while it is kOK,
    // and all failures end in the one cleanup block below.
    kStatus status = kVersion_Parse(&version, "1.0.0.0");
    if (status == kOK)
    {
        status = kVersion_Parse(&platformVersion, "1.0.0.0");
    }
    if (status == kOK)
    {
        status = xkAssembly_ConstructInternal(&created, &xxVxStdCommonLib_assembly, "VxStdCommonLib", version,
                                              platformVersion);
    }

    // The platform's libraries in dependency order; the two image-processing libraries of the
    // device platform are not part of this build and are not declared.
    const kAssemblyConstructFx dependencies[] = {PlinthLib_Construct, kHxLib_Construct, VvLib_Construct,
                                                 VcLib_Construct, VxApiLib_Construct};
    for (kAssemblyConstructFx dependency : dependencies)
    {
        if (status != kOK)
        {
            break;
        }
        status = xkAssembly_AddDependency(created, dependency);
    }
    // Types are added in table order, which puts a base class before the classes derived from it;
    // the first failure ends the loop.
    for (kSize i = 0; i < VxStdCommonTypeCount && status == kOK; ++i)
    {
        status = xkAssembly_AddType(created, VxStdCommonTypeTable[i].registerFx, VxStdCommonTypeTable[i].name);
    }
    if (status == kOK)
    {
        // Finalizing comes last, once every dependency and type has been added.
        status = xkAssembly_Finalize(created);
    }
    if (status != kOK)
    {
        // created is still null when a version failed to parse, and then there is nothing to
        // release. Otherwise the partly built assembly is released, and the caller gets only the
        // status.
        if (created != nullptr)
        {
            xkAssembly_VRelease(created);
        }
        return status;
    }
    *assembly = created;
    return kOK;
}
