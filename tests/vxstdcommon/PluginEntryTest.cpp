// Plug-in entry points and the library's assembly.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <Vx/Logging.h>
#include <Plugin/VxStdCommon.h>
#include <Plugin/VxStdCommonTypes.h>

namespace
{

// Keeps the assembly's own order, so comparing the result with a list checks the order of the
// dependencies as well as their names.
std::vector<std::string> DependencyNames(kAssembly assembly)
{
    std::vector<std::string> names;
    for (kSize i = 0; i < kAssembly_DependencyCount(assembly); ++i)
    {
        names.push_back(kAssembly_Name(kAssembly_DependencyAt(assembly, i)));
    }
    return names;
}

} // namespace

TEST(PluginEntry, CreatesStandardCommonWithTheLibraryAssembly)
{
    VxPlugin::PluginLib* raw = nullptr;
    ASSERT_EQ(kOK, CreatePluginLib(&raw));
    // The caller owns the record that CreatePluginLib hands out.
    std::unique_ptr<VxPlugin::PluginLib> plugin(raw);
    EXPECT_EQ("Standard Common", plugin->Name());
    EXPECT_EQ(kVersion_Create(1, 0, 0, 0), plugin->Version());
    ASSERT_EQ(1u, plugin->Assemblies().size());

    kAssembly assembly = plugin->Assemblies()[0].Get();
    // The global refers to the same assembly without holding a counted reference, as the count of
    // 1 checked below shows.
    EXPECT_EQ(xxVxStdCommonLib_assembly, assembly);
    EXPECT_STREQ("VxStdCommonLib", kAssembly_Name(assembly));
    EXPECT_EQ(kVersion_Create(1, 0, 0, 0), kAssembly_Version(assembly));
    EXPECT_EQ(kVersion_Create(1, 0, 0, 0), kAssembly_PlatformVersion(assembly));
    EXPECT_EQ((std::vector<std::string>{"kApiLib", "kHxLib", "VvLib", "VcLib", "VxApiLib"}), DependencyNames(assembly));
    // Must stop the test on a mismatch, because the loop below uses the table's count to index the
    // assembly's types.
    ASSERT_EQ(VxStdCommonTypeCount, kAssembly_TypeCount(assembly));
    for (kSize i = 0; i < VxStdCommonTypeCount; ++i)
    {
        EXPECT_STREQ(VxStdCommonTypeTable[i].name, kType_Name(kAssembly_TypeAt(assembly, i)));
    }
    EXPECT_EQ(1, kObject_RefCount(assembly)) << "the record holds the only reference";

    // Releases the last reference, which destroys the assembly, clears the global and lets the
    // dependencies go. The local assembly handle must not be used after this.
    plugin.reset();
    EXPECT_EQ(nullptr, xxVxStdCommonLib_assembly);
    EXPECT_EQ(0u, kAssembly_LiveCount());
}

TEST(PluginEntry, TwoConstructionsShareOneAssemblyDestroyedOnce)
{
    kAssembly first = nullptr;
    kAssembly second = nullptr;
    ASSERT_EQ(kOK, VxStdCommonLib_Construct(&first));
    // Finds the assembly already built and adds a reference, so the dependencies are not loaded a
    // second time.
    ASSERT_EQ(kOK, VxStdCommonLib_Construct(&second));
    EXPECT_EQ(first, second);
    EXPECT_EQ(2, kObject_RefCount(first));
    EXPECT_EQ(1u + 5u, kAssembly_LiveCount()) << "the library's and its five dependencies";

    // The count goes from 2 to 1, so the global must stay set until the second destroy.
    ASSERT_EQ(kOK, kDestroyRef(&first));
    EXPECT_EQ(second, xxVxStdCommonLib_assembly);
    ASSERT_EQ(kOK, kDestroyRef(&second));
    EXPECT_EQ(nullptr, xxVxStdCommonLib_assembly);
    EXPECT_EQ(0u, kAssembly_LiveCount());
}

TEST(PluginEntry, FailureAtAnyStepIsReturnedLoggedAndLeavesNoAssembly)
{
    // Fail the 1st, 2nd, ... runtime call of the whole creation until creation succeeds.
    int failures = 0;
    // If creation makes 30 runtime calls, rounds 1 to 30 each fail one of them and round 31
    // succeeds and ends the loop. The bound of 1000 stops a run in which the fault keeps firing.
    for (k64u n = 1; n < 1000; ++n)
    {
        Vx::Logging::CaptureSink capture;
        kFault_Set("*", n, kERROR_MEMORY);
        VxPlugin::PluginLib* raw = nullptr;
        kStatus status = CreatePluginLib(&raw);
        // Takes ownership before any check, so the record is freed on every way out of the round
        // and the next one starts without it.
        std::unique_ptr<VxPlugin::PluginLib> plugin(raw);
        // The fault did not fire, so creation made fewer than n calls and every step has been
        // failed once.
        if (!kFault_Fired())
        {
            EXPECT_EQ(kOK, status);
            break;
        }
        ++failures;
        SCOPED_TRACE(std::string("fault in ") + kFault_FiredIn());
        EXPECT_EQ(kERROR_MEMORY, status);
        EXPECT_TRUE(capture.Contains("EXCEPTION THROWN: "));
        ASSERT_NE(nullptr, plugin) << "the record is handed out before the assembly is built";
        EXPECT_TRUE(plugin->Assemblies().empty());
        // Checked while the record is still alive, so the cleanup must come from the failed
        // creation itself and not from the record's destructor.
        EXPECT_EQ(nullptr, xxVxStdCommonLib_assembly);
        EXPECT_EQ(0u, kAssembly_LiveCount());
    }
    kFault_Clear();
    // Every registration function makes at least one runtime call beyond the dependencies.
    EXPECT_GE(failures, (int)(8 + VxStdCommonTypeCount));
}

TEST(PluginEntry, SetHostInfoAcceptsAnyRecordAndReturnsSuccess)
{
    VxPlugin::PluginHostInfo info;
    info.hostAppVersion = "9.9.9.9";
    info.hostAppReleaseType = "Beta";
    EXPECT_EQ(kOK, VxStdCommon_SetHostInfo(info));
    // A default-constructed record must be accepted too.
    EXPECT_EQ(kOK, VxStdCommon_SetHostInfo(VxPlugin::PluginHostInfo()));
}
