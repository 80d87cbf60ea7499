// Node tests: a scratch node folder, runtime handles and the fault loop for throwing operations.
#pragma once

#include <clocale>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <kApi/kApi.h>

#include <VxFaultLoop.h>
#include <VxTestLanguage.h>
#include <Vx/Exception.h>

// Owning handle of a runtime object for tests.
struct ObjectDeleter
{
    void operator()(void* object) const { kObject_Destroy(object); }
};
using Owned = std::unique_ptr<void, ObjectDeleter>;

// A fresh folder under /tmp for one test, removed with everything in it at the end.
class TempNodeDir
{
public:
    TempNodeDir()
    {
        char pattern[] = "/tmp/vxnodetest.XXXXXX";
        const char* made = ::mkdtemp(pattern);
        EXPECT_NE(nullptr, made);
        path_ = made ? made : "";
    }

    ~TempNodeDir()
    {
        if (!path_.empty())
        {
            ::nftw(path_.c_str(), &TempNodeDir::RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
        }
    }

    TempNodeDir(const TempNodeDir&) = delete;
    TempNodeDir& operator=(const TempNodeDir&) = delete;

    const std::string& Path() const { return path_; }
    std::string PathOf(const std::string& name) const { return path_ + "/" + name; }

    // Writes text to the relative path name, creating its folders.
    void Write(const std::string& name, const std::string& text) const
    {
        for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
        {
            ::mkdir(PathOf(name.substr(0, slash)).c_str(), 0755);
        }
        std::ofstream out(PathOf(name), std::ios::binary | std::ios::trunc);
        out << text;
        EXPECT_TRUE(out.good()) << name;
    }

    std::string Read(const std::string& name) const
    {
        std::ifstream in(PathOf(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    void Remove(const std::string& name) const { ::unlink(PathOf(name).c_str()); }

    // Number of entries in the folder (files and folders, not . and ..).
    size_t EntryCount() const;

private:
    static int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

    std::string path_;
};

inline size_t TempNodeDir::EntryCount() const
{
    size_t count = 0;
    DIR* dir = ::opendir(path_.c_str());
    if (dir == nullptr)
    {
        return 0;
    }
    while (const dirent* entry = ::readdir(dir))
    {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
        {
            ++count;
        }
    }
    ::closedir(dir);
    return count;
}


// Runs a throwing operation and gives its status: 1 when it returns, the Vx::Exception's status
// when it throws one.
inline kStatus StatusOf(const std::function<void()>& operation)
{
    try
    {
        operation();
        return kOK;
    }
    catch (const Vx::Exception& e)
    {
        return e.Status();
    }
}

// The fault loop of the device-file tests for throwing operations: fails the nth runtime call of
// operation for n = 1, 2, ... until it succeeds without the fault firing. Each run must leave no
// runtime allocation behind, and one in which the fault fired must throw a Vx::Exception with the
// injected status, unless the failing function is one whose failure the operation tolerates.
inline void ExpectEveryFaultThrown(const std::function<void()>& operation, const std::set<std::string>& tolerated = {})
{
    ExpectEveryFaultReported([&] { return StatusOf(operation); }, tolerated);
}
