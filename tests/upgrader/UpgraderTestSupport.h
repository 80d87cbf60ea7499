// Upgrader tests: temporary node directories copied from the example node, real packages built
// from temporary folders, and small file helpers.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <kApi/kApi.h>

#include <VxPkg/VxPkg.h>

// Runs body in a forked child and kills the child with SIGKILL delayUs after the body called
// ready(); the child exits with body's result. Returns the child's wait status, or -1 when pipe,
// fork or waitpid failed or the child ended without calling ready().
inline int RunKilledAfterReady(int delayUs, const std::function<int(const std::function<void()>& ready)>& body)
{
    int ready[2];
    if (::pipe(ready) != 0)
    {
        return -1;
    }
    pid_t child = ::fork();
    if (child < 0)
    {
        ::close(ready[0]);
        ::close(ready[1]);
        return -1;
    }
    if (child == 0)
    {
        ::close(ready[0]);
        int result = body([&ready] {
            char go = 1;
            (void)!::write(ready[1], &go, 1);
        });
        ::_exit(result);
    }
    ::close(ready[1]);
    char go = 0;
    const bool wasReady = ::read(ready[0], &go, 1) == 1;
    ::close(ready[0]);
    if (wasReady)
    {
        ::usleep(static_cast<useconds_t>(delayUs));
    }
    ::kill(child, SIGKILL);
    int wstatus = 0;
    return ::waitpid(child, &wstatus, 0) == child && wasReady ? wstatus : -1;
}

struct ObjectDeleter
{
    void operator()(void* object) const { kObject_Destroy(object); }
};
using Owned = std::unique_ptr<void, ObjectDeleter>;

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    return data.str();
}

inline void WriteFile(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    ASSERT_TRUE(out.good()) << path;
}

inline bool Exists(const std::string& path)
{
    return std::ifstream(path).good();
}

// Whether pid is a process that runs (a zombie, whose parent has not reaped it yet, has ended).
inline bool ProcessRuns(pid_t pid)
{
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t name = stat.rfind(')');
    return name != std::string::npos && name + 2 < stat.size() && stat[name + 2] != 'Z' && stat[name + 2] != 'X';
}

// Waits until pid has ended, bounded in count and time; whether it has.
inline bool WaitEnded(pid_t pid)
{
    for (int i = 0; i < 3000 && ProcessRuns(pid); ++i)
    {
        ::usleep(10000);
    }
    return !ProcessRuns(pid);
}

// Waits until a file holds a whole line (a process id a check wrote), bounded; 0 when it never did.
inline pid_t WaitPidFile(const std::string& path, int rounds = 3000)
{
    for (int i = 0; i < rounds; ++i)
    {
        const std::string text = ReadFile(path);
        if (!text.empty() && text.back() == '\n')
        {
            return static_cast<pid_t>(std::atol(text.c_str()));
        }
        ::usleep(10000);
    }
    return 0;
}

// A background `sleep` that a check started: killed when the test ends, whatever it found.
class Leftover
{
public:
    explicit Leftover(pid_t pid) : pid_(pid) {}
    ~Leftover()
    {
        if (pid_ > 1 && ProcessRuns(pid_) &&
            ReadFile("/proc/" + std::to_string(pid_) + "/cmdline").compare(0, 6, std::string("sleep\0", 6)) == 0)
        {
            ::kill(pid_, SIGKILL);
        }
    }
    Leftover(const Leftover&) = delete;
    Leftover& operator=(const Leftover&) = delete;

private:
    pid_t pid_;
};

// A temporary folder removed with everything in it when the test ends.
class TempDir
{
public:
    TempDir()
    {
        char pattern[] = "/tmp/vxupg-XXXXXX";
        path_ = ::mkdtemp(pattern) ? pattern : "";
        EXPECT_FALSE(path_.empty());
    }
    ~TempDir()
    {
        if (!path_.empty())
        {
            std::string command = "chmod -R u+w '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
            (void)std::system(command.c_str());
        }
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// A copy of the example node in a temporary folder, with settings of the test's choice.
class NodeDir
{
public:
    explicit NodeDir(const std::string& settings = "")
    {
        path_ = temp_.Path() + "/node";
        std::string command = std::string("cp -r '") + VX_EXAMPLE_NODE + "' '" + path_ + "'";
        EXPECT_EQ(0, std::system(command.c_str()));
        if (!settings.empty())
        {
            WriteFile(path_ + "/NodeSettings.xml", "<NodeSettings>" + settings + "</NodeSettings>\n");
        }
    }
    const std::string& Path() const { return path_; }
    std::string Active() const
    {
        std::string text = ReadFile(path_ + "/Firmware/Active");
        return text.empty() ? "" : text.substr(0, 1);
    }
    std::string SlotVersion(const std::string& slot) const
    {
        std::string text = ReadFile(path_ + "/Firmware/" + slot + "/Slot.xml");
        auto start = text.find("<Version>");
        auto end = text.find("</Version>");
        return start == std::string::npos || end == std::string::npos ? "" : text.substr(start + 9, end - start - 9);
    }

private:
    TempDir temp_;
    std::string path_;
};

// The fit of the example node: model "ZR-4000", controller type 12 ("Krona Vuzi"), firmware tag "1".
inline VxPkg::FitOptions ExampleFit(const std::string& version)
{
    VxPkg::FitOptions fit;
    fit.version = version;
    fit.models = {"ZR-4000"};
    fit.controllers = {"Krona Vuzi"};
    fit.firmwareTag = "1";
    return fit;
}

inline std::vector<VxPkg::Member> Payload(const std::string& tag, size_t files = 3, size_t bytes = 1000)
{
    std::vector<VxPkg::Member> payload;
    for (size_t i = 0; i < files; ++i)
    {
        VxPkg::Member member;
        member.name = (i % 2 ? "bin/app" : "lib/part") + std::to_string(i);
        member.data = std::string(bytes, static_cast<char>('a' + i % 26)) + tag;
        payload.push_back(member);
    }
    return payload;
}

// Reads an archive file through a file stream, as a node reads an upload.
inline Owned ReadArchive(const std::string& path, kStatus* status = nullptr)
{
    kFile file = kNULL;
    kArchive archive = kNULL;
    kStatus result = kFile_Construct(&file, path.c_str(), kFILE_MODE_READ, kNULL);
    if (kSuccess(result))
    {
        result = kArchive_Read(&archive, file, kNULL);
        kObject_Destroy(file);
    }
    if (status)
    {
        *status = result;
    }
    else
    {
        EXPECT_EQ(kOK, result) << path;
    }
    return Owned(archive);
}

inline Owned MakePackage(const std::string& dir, const std::string& name, const std::vector<VxPkg::Member>& members,
                         VxPkg::Format format = VxPkg::Format::TAR_GZ)
{
    std::string path = dir + "/" + name;
    VxPkg::WriteArchive(path, members, format);
    return ReadArchive(path);
}
