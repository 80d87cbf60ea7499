// Host framework: plug-in record.
#include <VxPlugin/PluginLib.h>

#include <utility>

namespace VxPlugin
{

// A null name becomes an empty string, since std::string cannot be built from a null pointer;
// Create refuses null before it gets here.
PluginLib::PluginLib(const char* name, kVersion version) : name_(name ? name : ""), version_(version) {}

PluginLib::~PluginLib() = default;

PluginLib* PluginLib::Create(const char* name, kVersion version)
{
    if (name == nullptr)
    {
        VxThrow(kERROR_PARAMETER, nullptr);
    }
    return new PluginLib(name, version);
}

void PluginLib::AddAssembly(Vx::Object<void*> assembly)
{
    // The type is checked first, so a refused object never reaches assemblies_.
    if (!kObject_Is(assembly.Get(), xxkAssembly_type))
    {
        VxThrow(kERROR_PARAMETER, nullptr);
    }
    assemblies_.push_back(std::move(assembly));
}

} // namespace VxPlugin
