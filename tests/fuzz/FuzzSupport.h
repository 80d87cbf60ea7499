// Fuzz targets: the checks every target makes, written once.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include <kApi/kApi.h>

namespace Fuzz
{

// A failed check ends the run, so that libFuzzer keeps the input.
inline void Require(bool condition, const char* what)
{
    if (!condition)
    {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

// Fails the run when one input leaves runtime allocations behind.
class LeakCheck
{
public:
    LeakCheck() : blocks_(kAlloc_Outstanding(kAlloc_App())) {}
    ~LeakCheck() { Require(kAlloc_Outstanding(kAlloc_App()) == blocks_, "runtime allocations leaked"); }

private:
    kSize blocks_;
};

// A new folder for the run, in memory where there is /dev/shm (targets that write files write
// once per input), removed when the process ends. name: a prefix such as "vxtrialfuzz".
inline std::string ScratchFolder(const std::string& name)
{
    std::string shm = "/dev/shm/" + name + "-XXXXXX";
    std::string tmp = "/tmp/" + name + "-XXXXXX";
    const char* made = ::mkdtemp(shm.data());
    if (made == nullptr)
    {
        made = ::mkdtemp(tmp.data());
    }
    Require(made != nullptr, "mkdtemp");
    return made;
}

inline void RemoveFolder(const std::string& dir)
{
    (void)std::system(("rm -rf '" + dir + "'").c_str());
}

// The run's one scratch folder: made at the first call, removed when the process ends.
inline const std::string& RunFolder(const std::string& name)
{
    struct Folder
    {
        std::string dir;
        ~Folder() { RemoveFolder(dir); }
    };
    static const Folder folder{ScratchFolder(name)};
    return folder.dir;
}

} // namespace Fuzz
