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
#include <VxStdCommon/VxStdCommon.h>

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

// Runs operation with the nth runtime call failing with a status that nothing else produces, for
// n = 1, 2, ... until it succeeds without the fault firing. Every run must leave no runtime
// allocation behind, and one in which the fault fired must return the injected status, unless
// the failing function is one whose failure the operation deliberately tolerates.
inline void ExpectEveryFaultReported(const std::function<kStatus()>& operation,
                                     const std::set<std::string>& tolerated = {})
{
    const kStatus INJECTED = kERROR_HEAP;
    for (k64u n = 1;; ++n)
    {
        ASSERT_LT(n, 100000u) << "the operation never completes";
        kSize blocks = kAlloc_Outstanding(kAlloc_App());
        kFault_Set("*", n, INJECTED);
        kStatus status = operation();
        bool fired = kFault_Fired();
        std::string firedIn = kFault_FiredIn() ? kFault_FiredIn() : "";
        kFault_Clear();
        EXPECT_EQ(blocks, kAlloc_Outstanding(kAlloc_App())) << "leak with call " << n << " (" << firedIn << ") failing";
        if (!fired)
        {
            EXPECT_EQ(kOK, status) << "the operation fails without an injected fault";
            return;
        }
        if (status == kOK)
        {
            EXPECT_TRUE(tolerated.count(firedIn)) << "call " << n << " (" << firedIn << ") failed unnoticed";
        }
        else
        {
            EXPECT_EQ(INJECTED, status) << "call " << n << " (" << firedIn << ")";
        }
    }
}
