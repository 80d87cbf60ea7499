// kMemoryTest over simulated DDR: pattern order, log lines, early stop on a flipped bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "FakeZynqmpKit.h"

namespace {

constexpr uint64_t REGION_WORDS = 8192;  // 64 KiB
// Extra words behind the region that show whether a pass writes beyond its end.
constexpr uint64_t GUARD_WORDS = 4;
constexpr uint64_t GUARD = 0x0123456789ABCDEFULL;
// Values of patterns 1 and 2, indexed by pattern - 1. Pattern 3 has no fixed value: it stores each
// word's byte offset from the start of the region.
constexpr uint64_t PATTERN_VALUES[] = {0x5555555555555555ULL, 0xAAAAAAAAAAAAAAAAULL};
const std::string WRITE_LINE = "kMemoryTest: DDR write result:  ";
const std::string VERIFY_LINE = "kMemoryTest: DDR verify result: ";

class MemoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FakeZynqmpKit::Reset();
        memory.assign(REGION_WORDS + GUARD_WORDS, GUARD);
        std::memset(&ocm, 0, sizeof(ocm));
        ASSERT_EQ(1, kLog_InitInstance(&ocm.header, sizeof(ocm.header), ocm.entries, sizeof(ocm.entries)));
    }

    // The address stays valid for the whole test because the vector is sized in SetUp and not
    // resized afterwards.
    uint64_t Address() { return reinterpret_cast<uint64_t>(memory.data()); }

    // Messages of the log, without their timestamps.
    std::vector<std::string> Messages()
    {
        std::vector<std::string> out;
        // Reads from slot 0 upwards, which gives the right order only while the 16-entry ring has
        // not wrapped. A full run logs six lines, two for each of three patterns.
        for (uint64_t i = 0; i < ocm.header.count; ++i) {
            std::string text = ocm.entries[i].text;
            out.push_back(text.substr(text.find("] ") + 2));
        }
        return out;
    }

    std::vector<uint64_t> memory;
    struct {
        kLogClass header;
        kLogEntry entries[16];
    } ocm;
};

TEST_F(MemoryTest, FaultFreeRegionPassesWithAWriteAndAVerifyLinePerPattern)
{
    // Every counter read advances 10 ms, so each pass measures exactly 10000 us.
    FakeZynqmpKit::tickStep = 333330;
    uint64_t size = REGION_WORDS * 8 + 5;  // the 5-byte tail is not tested

    EXPECT_EQ(1, kMemoryTest_Run(Address(), size));

    std::vector<std::string> expected;
    for (int pattern = 1; pattern <= 3; ++pattern) {
        // 64 KiB in 10000 us is about 6.5 bytes per microsecond, and the fraction is cut off to
        // give 6.
        expected.push_back(WRITE_LINE + "10000 [us] (~6 MB/s).");
        expected.push_back(VERIFY_LINE + "10000 [us] (~6 MB/s).");
    }
    EXPECT_EQ(expected, Messages());

    // Each pattern invalidates twice, once after its write loop and once before its verify loop,
    // so three patterns make six calls. The size passed is the full one, including the 5-byte
    // tail.
    ASSERT_EQ(6U, FakeZynqmpKit::invalidations.size());
    for (const auto& call : FakeZynqmpKit::invalidations) {
        EXPECT_EQ(Address(), call.first);
        EXPECT_EQ(size, call.second);
    }
    for (uint64_t i = 0; i < REGION_WORDS; ++i) {
        // Pattern 3 runs last, so its offsets are what remains in memory: word 512 holds 512 * 8 =
        // 0x1000.
        ASSERT_EQ(i * 8, memory[i]) << "word " << i;
    }
    EXPECT_EQ(0x1000U, memory[0x1000 / 8]);
    // The 5-byte tail lies in the first guard word, so an intact guard also shows that the tail
    // was not written.
    for (uint64_t i = REGION_WORDS; i < memory.size(); ++i) {
        EXPECT_EQ(GUARD, memory[i]);
    }
}

TEST_F(MemoryTest, PassFasterThanAMicrosecondHasRateZero)
{
    // With tickStep at 0 both counter reads of a pass are equal. The elapsed time is then 0, and
    // the rate has to come out as 0 instead of dividing by it.
    EXPECT_EQ(1, kMemoryTest_Run(Address(), REGION_WORDS * 8));
    EXPECT_EQ(WRITE_LINE + "0 [us] (~0 MB/s).", Messages()[0]);
    EXPECT_EQ(VERIFY_LINE + "0 [us] (~0 MB/s).", Messages()[1]);
}

struct FlipCase {
    uint32_t pattern;
    bool beforeWriteMaintenance;  // corrupt right after the write loop, else between write and verify
    uint64_t word;
    int bit;
};

class MemoryTestFlip : public MemoryTest, public ::testing::WithParamInterface<FlipCase> {};

TEST_P(MemoryTestFlip, FlippedBitFailsThePatternAfterItsVerifyLineAndStops)
{
    const FlipCase c = GetParam();
    // Pattern p makes calls 2p - 1 and 2p. For pattern 2, call 3 comes right after the write loop
    // and call 4 between write and verify.
    const std::size_t flipCall = 2 * c.pattern - (c.beforeWriteMaintenance ? 1 : 0);
    FakeZynqmpKit::onInvalidate = [&](std::size_t call) {
        if (call == flipCall) {
            // XOR changes the bit whatever its value is, so the same hook works for every pattern.
            memory[c.word] ^= 1ULL << c.bit;
        }
    };

    EXPECT_EQ(0, kMemoryTest_Run(Address(), REGION_WORDS * 8));

    std::vector<std::string> messages = Messages();
    // The failing pattern still logs both of its lines: a fault in pattern 2 leaves 4 messages and
    // 4 invalidations, and pattern 3 adds none.
    ASSERT_EQ(2 * c.pattern, messages.size());
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(0U, messages.back().rfind(VERIFY_LINE, 0));
    EXPECT_EQ(2 * c.pattern, FakeZynqmpKit::invalidations.size());
    // Later patterns were never written: the failing pattern's values are still in place.
    for (uint64_t i = 0; i < REGION_WORDS; ++i) {
        uint64_t expected = (c.pattern == 3) ? i * 8 : PATTERN_VALUES[c.pattern - 1];
        if (i == c.word) {
            expected ^= 1ULL << c.bit;
        }
        ASSERT_EQ(expected, memory[i]) << "word " << i;
    }
}

// The cases include the lowest bit of the first word and the highest bit of the last word, so
// neither end of the region can be skipped unnoticed.
INSTANTIATE_TEST_SUITE_P(Cases, MemoryTestFlip,
                         ::testing::Values(FlipCase{1, false, 0, 0}, FlipCase{2, false, 0x1000 / 8, 17},
                                           FlipCase{2, true, REGION_WORDS - 1, 63},
                                           FlipCase{3, false, 12, 5}));

TEST_F(MemoryTest, UnknownPatternWritesNothingAndVerifies)
{
    // The values just outside the range 1 to 3, and the largest one. Both functions report success
    // for them without touching memory.
    for (uint32_t pattern : {0U, 4U, 0xFFFFFFFFU}) {
        EXPECT_EQ(1, WriteMemory(Address(), REGION_WORDS * 8, pattern));
        EXPECT_EQ(1, VerifyMemory(Address(), REGION_WORDS * 8, pattern));
    }
    for (uint64_t word : memory) {
        ASSERT_EQ(GUARD, word);
    }
}

TEST_F(MemoryTest, VerifyRejectsAMismatchInTheLastWord)
{
    ASSERT_EQ(1, WriteMemory(Address(), REGION_WORDS * 8, 2));
    EXPECT_EQ(1, VerifyMemory(Address(), REGION_WORDS * 8, 2));
    // Differs from pattern 2 in bit 0 only.
    memory[REGION_WORDS - 1] = 0xAAAAAAAAAAAAAAABULL;
    EXPECT_EQ(0, VerifyMemory(Address(), REGION_WORDS * 8, 2));
    // 8191 * 8 + 7 bytes round down to 8191 whole words, so the damaged last word is outside the
    // range and the check passes.
    EXPECT_EQ(1, VerifyMemory(Address(), (REGION_WORDS - 1) * 8 + 7, 2));
}

// Regions that start anywhere in a 64-byte line and end anywhere in one: the single words before
// the first line, the whole lines and the words after the last all get the pattern's value, nothing
// outside the region is touched, and a bit flipped in any one word, in any lane of a line, fails
// the verify.
TEST(MemoryTestShapes, EveryWordWrittenAndEveryFlipFoundWhereverTheRegionLies)
{
    constexpr uint64_t SLACK = 16;
    for (uint64_t startWord = 0; startWord < 8; ++startWord) {
        for (uint64_t words : {0, 1, 2, 7, 8, 9, 15, 16, 17, 31, 40, 67}) {
            std::vector<uint64_t> storage(words + 2 * SLACK + 8, GUARD);
            // The region's first word lies startWord words after a 64-byte boundary.
            uint64_t base = reinterpret_cast<uint64_t>(storage.data());
            uint64_t lineStart = (base + SLACK * 8 + 63) / 64 * 64;
            uint64_t address = lineStart + startWord * 8;
            uint64_t first = (address - base) / 8;
            for (uint32_t pattern = 1; pattern <= 3; ++pattern) {
                SCOPED_TRACE(::testing::Message() << "start word " << startWord << ", " << words
                                                  << " words, pattern " << pattern);
                std::fill(storage.begin(), storage.end(), GUARD);
                ASSERT_EQ(1, WriteMemory(address, words * 8 + 3, pattern));
                for (uint64_t i = 0; i < storage.size(); ++i) {
                    uint64_t expected = GUARD;
                    if (i >= first && i < first + words) {
                        uint64_t n = i - first;
                        expected = (pattern == 3) ? n * 8 : PATTERN_VALUES[pattern - 1];
                    }
                    ASSERT_EQ(expected, storage[i]) << "word " << i;
                }
                ASSERT_EQ(1, VerifyMemory(address, words * 8 + 3, pattern));
                for (uint64_t n = 0; n < words; ++n) {
                    int bit = static_cast<int>((n * 13 + pattern) % 64);
                    storage[first + n] ^= 1ULL << bit;
                    ASSERT_EQ(0, VerifyMemory(address, words * 8, pattern)) << "flip in word " << n;
                    storage[first + n] ^= 1ULL << bit;
                }
                // A word just outside the region is not the region's concern.
                storage[first - 1] ^= 1;
                storage[first + words] ^= 1;
                ASSERT_EQ(1, VerifyMemory(address, words * 8, pattern));
            }
        }
    }
}

}  // namespace
