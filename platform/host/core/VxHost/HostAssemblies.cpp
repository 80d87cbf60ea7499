// Host framework: small real assemblies for the platform libraries, each a process-wide
// singleton with its own dependencies.
#include <VxHost/VxHostAssemblies.h>

namespace
{

// Gives four libraries their assembly through one shared routine: a singleton already set is
// shared, otherwise a new assembly is built, gets its dependencies in array order and is
// finalized. The exported functions differ only in slot, name and dependency list. VxApiLib
// depends on VcLib, which in turn depends on kHxLib and VvLib, and all four list PlinthLib first.
kAssembly hxAssembly = nullptr;
kAssembly vvAssembly = nullptr;
kAssembly vcAssembly = nullptr;
kAssembly vxApiAssembly = nullptr;

// N is deduced from the caller's array, so VcLib's three entries give indexes 0 to 2 with no count
// to pass along.
template <size_t N>
kStatus ConstructLibrary(kAssembly* assembly, kAssembly* singleton, const char* name,
                         const kAssemblyConstructFx (&dependencies)[N])
{
    if (assembly == nullptr)
    {
        return kERROR_PARAMETER;
    }
    if (*singleton != nullptr)
    {
        // The caller gets a reference of its own, also when the assembly exists already.
        kCheck(kObject_Share(*singleton));
        *assembly = *singleton;
        return kOK;
    }
    kAssembly created = nullptr;
    kVersion version = kVersion_Create(1, 0, 0, 0);
    kCheck(xkAssembly_ConstructInternal(&created, singleton, name, version, version));
    kStatus status = kOK;
    // The first failure ends the loop, skips finalizing and leads to the destroy below, with the
    // caller's pointer left unwritten.
    for (size_t i = 0; i < N && status == kOK; ++i)
    {
        status = xkAssembly_AddDependency(created, dependencies[i]);
    }
    if (status == kOK)
    {
        status = xkAssembly_Finalize(created);
    }
    if (status != kOK)
    {
        kObject_Destroy(created);
        return status;
    }
    *assembly = created;
    return kOK;
}

} // namespace

kFx(kStatus) kHxLib_Construct(kAssembly* assembly)
{
    kFAULT_POINT();
    const kAssemblyConstructFx deps[] = {PlinthLib_Construct};
    return ConstructLibrary(assembly, &hxAssembly, "kHxLib", deps);
}

kFx(kStatus) VvLib_Construct(kAssembly* assembly)
{
    kFAULT_POINT();
    const kAssemblyConstructFx deps[] = {PlinthLib_Construct};
    return ConstructLibrary(assembly, &vvAssembly, "VvLib", deps);
}

kFx(kStatus) VcLib_Construct(kAssembly* assembly)
{
    kFAULT_POINT();
    const kAssemblyConstructFx deps[] = {PlinthLib_Construct, kHxLib_Construct, VvLib_Construct};
    return ConstructLibrary(assembly, &vcAssembly, "VcLib", deps);
}

kFx(kStatus) VxApiLib_Construct(kAssembly* assembly)
{
    kFAULT_POINT();
    const kAssemblyConstructFx deps[] = {PlinthLib_Construct, VcLib_Construct};
    return ConstructLibrary(assembly, &vxApiAssembly, "VxApiLib", deps);
}
