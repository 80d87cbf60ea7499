// main() of the test programs, with a leak check around every test.
#include <cstdio>

#include <gtest/gtest.h>

#include <kApi/kApi.h>

namespace
{

// Carries a leak from the listener to main. A leak does not fail the test it was found in; it only
// changes the exit code.
bool leaked = false;

// Takes a snapshot before the fixture is created and compares it after the fixture is destroyed,
// so whatever a fixture releases in its destructor is not counted as a leak.
class LeakListener : public ::testing::EmptyTestEventListener
{
public:
    void OnTestStart(const ::testing::TestInfo&) override
    {
        kFault_Clear();
        blocks_ = kAlloc_Outstanding(kAlloc_App());
        bytes_ = kAlloc_OutstandingBytes(kAlloc_App());
        assemblies_ = kAssembly_LiveCount();
    }

    void OnTestEnd(const ::testing::TestInfo& info) override
    {
        // Disarms a fault that a test left set when it ended early.
        kFault_Clear();
        kSize blocks = kAlloc_Outstanding(kAlloc_App());
        kSize bytes = kAlloc_OutstandingBytes(kAlloc_App());
        kSize assemblies = kAssembly_LiveCount();
        if (blocks != blocks_ || bytes != bytes_ || assemblies != assemblies_)
        {
            std::fprintf(stderr, "LEAK in %s.%s: %+ld allocations, %+ld bytes, %+ld assemblies\n",
                         info.test_suite_name(), info.name(), (long)blocks - (long)blocks_,
                         (long)bytes - (long)bytes_, (long)assemblies - (long)assemblies_);
            leaked = true;
        }
    }

private:
    kSize blocks_ = 0;
    kSize bytes_ = 0;
    kSize assemblies_ = 0;
};

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new LeakListener());
    int result = RUN_ALL_TESTS();
    // Makes the program fail even when every test has passed.
    if (leaked)
    {
        std::fprintf(stderr, "FAILED: runtime allocations leaked (see LEAK lines above)\n");
        return 1;
    }
    return result;
}
