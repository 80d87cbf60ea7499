// Host framework: plug-in record and host information.
#pragma once

#include <string>
#include <vector>

#include <kApi/kObject.h>

#include <Vx/Object.h>

#include <Vx/VxHostDef.h>

namespace VxPlugin
{

struct PluginHostInfo
{
    std::string hostAppVersion;
    std::string hostAppReleaseType;
};

class VxHostExport PluginLib
{
public:
    // New record; the caller owns it and deletes it. Throws Vx::Exception on failure.
    static PluginLib* Create(const char* name, kVersion version);
    ~PluginLib();
    PluginLib(const PluginLib&) = delete;
    PluginLib& operator=(const PluginLib&) = delete;

    const std::string& Name() const { return name_; }
    kVersion Version() const { return version_; }
    // Takes over the holder's reference to the assembly; released with the record.
    void AddAssembly(Vx::Object<void*> assembly);
    const std::vector<Vx::Object<void*>>& Assemblies() const { return assemblies_; }

private:
    PluginLib(const char* name, kVersion version);
    std::string name_;
    kVersion version_;
    std::vector<Vx::Object<void*>> assemblies_;
};

} // namespace VxPlugin
