// Base runtime: journals grow by whole lines; a line torn by a crash never runs into the next one.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <kApi/kApi.h>

namespace
{

struct TempDir
{
    std::string path;
    TempDir()
    {
        char name[] = "/tmp/vxjournal.XXXXXX";
        path = mkdtemp(name);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

std::string Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(PlinthJournal, LinesAreAppendedWholeAndATornLastLineIsEndedFirst)
{
    TempDir dir;
    const std::string path = dir.path + "/journal";
    ASSERT_EQ(kJournal_Append(path.c_str(), "{\"n\":1}"), kOK);
    ASSERT_EQ(kJournal_Append(path.c_str(), "{\"n\":2}"), kOK);
    EXPECT_EQ(Read(path), "{\"n\":1}\n{\"n\":2}\n");

    // What a kill in the middle of a write leaves: a prefix of a line without its end.
    std::ofstream(path, std::ios::app) << "{\"n\":3, \"tor";
    ASSERT_EQ(kJournal_Append(path.c_str(), "{\"n\":4}"), kOK);
    EXPECT_EQ(Read(path), "{\"n\":1}\n{\"n\":2}\n{\"n\":3, \"tor\n{\"n\":4}\n");

    EXPECT_EQ(kJournal_Append(path.c_str(), "two\nlines"), kERROR_PARAMETER);
    EXPECT_EQ(kJournal_Append((dir.path + "/missing/journal").c_str(), "x"), kERROR_NOT_FOUND);
}

TEST(PlinthJournal, TrimKeepsTheLastFinishedLines)
{
    TempDir dir;
    const std::string path = dir.path + "/journal";
    EXPECT_EQ(kJournal_Trim(path.c_str(), 2), kERROR_NOT_FOUND);
    for (const char* line : {"a", "b", "c", "d"})
    {
        ASSERT_EQ(kJournal_Append(path.c_str(), line), kOK);
    }
    ASSERT_EQ(kJournal_Trim(path.c_str(), 5), kOK);
    EXPECT_EQ(Read(path), "a\nb\nc\nd\n");
    std::ofstream(path, std::ios::app) << "e-torn";
    ASSERT_EQ(kJournal_Trim(path.c_str(), 2), kOK);
    EXPECT_EQ(Read(path), "c\nd\n");
    ASSERT_EQ(kJournal_Trim(path.c_str(), 0), kOK);
    EXPECT_EQ(Read(path), "");
}

} // namespace
