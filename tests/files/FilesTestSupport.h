// Device-file tests: the library's assembly, documents from text, log capture and the fault loop.
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kApi/kApi.h>

#include <VxFaultLoop.h>
#include <Plugin/VxStdCommon.h>

// Owning handle of a runtime object for tests.
struct ObjectDeleter
{
    void operator()(void* object) const
    {
        kObject_Destroy(object);
    }
};
using Owned = std::unique_ptr<void, ObjectDeleter>;

// Holds the library's assembly for a test, so that the file classes are registered.
class FilesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(kOK, VxStdCommonLib_Construct(&assembly_));
        kLog_SetHandler(&FilesTest::Capture, this);
    }

    void TearDown() override
    {
        kLog_SetHandler(nullptr, nullptr);
        kDestroyRef(&assembly_);
    }

    // Parses a document; fails the test when it does not parse.
    static Owned Xml(const std::string& text)
    {
        kXml xml = kNULL;
        EXPECT_EQ(kOK, kXml_LoadBytes(&xml, text.data(), text.size(), kNULL)) << text;
        return Owned(xml);
    }

    static std::string Text(kXml xml)
    {
        void* data = nullptr;
        kSize size = 0;
        EXPECT_EQ(kOK, kXml_SaveBytes(xml, &data, &size, kNULL));
        std::string text(static_cast<const char*>(data), size);
        kAlloc_Free(kAlloc_App(), data);
        return text;
    }

    std::vector<std::string> logs;

private:
    static void Capture(void* receiver, const kChar* message)
    {
        static_cast<FilesTest*>(receiver)->logs.push_back(message);
    }

    kAssembly assembly_ = kNULL;
};

