// kLog against a simulated handoff area: ring layout, wrap, truncation, timestamps, refusal.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "FakeZynqmpKit.h"

namespace {

// Counter rate behind all expected timestamps; at this rate 33333 ticks are exactly one
// millisecond.
constexpr uint64_t TICKS_PER_SECOND = 33333000;

// Memory handed to the logger: room for the header, followed by 256 entries of 128 bytes each.
struct alignas(64) SimulatedOcm {
    uint8_t header[256];
    kLogEntry entries[256];
};

class Log : public ::testing::Test {
protected:
    void SetUp() override
    {
        FakeZynqmpKit::Reset();
        // The non-zero fill makes untouched memory recognisable: an entry that was never written
        // still has 0xEEEEEEEEEEEEEEEE as its sequence.
        std::memset(&ocm, 0xEE, sizeof(ocm));
    }

    kLogClass* Header() { return reinterpret_cast<kLogClass*>(ocm.header); }

    // A failing ASSERT returns from this helper only, so the calling test would go on without a
    // log.
    void Init(uint64_t entriesSize = sizeof(ocm.entries))
    {
        ASSERT_EQ(1, kLog_InitInstance(ocm.header, sizeof(ocm.header), ocm.entries, entriesSize));
    }

    // Relies on the terminator written by the logger. On a slot that still has the 0xEE fill, the
    // string would run past the end of the entry.
    std::string Text(std::size_t slot) { return std::string(ocm.entries[slot].text); }

    SimulatedOcm ocm;
};

TEST_F(Log, InitFillsTheHeaderAndLeavesEntriesAlone)
{
    Init();
    EXPECT_EQ(kLOG_MAGIC, Header()->magic);
    EXPECT_EQ(1U, Header()->version);
    // The capacity is derived from the size of the area: 32768 bytes / 128 bytes per entry = 256.
    EXPECT_EQ(256U, Header()->capacity);
    EXPECT_EQ(0U, Header()->count);
    EXPECT_EQ(reinterpret_cast<uint64_t>(ocm.entries), Header()->entries);
    EXPECT_EQ(Header(), kLogClass_Instance);
    EXPECT_EQ(0xEEEEEEEEEEEEEEEEULL, ocm.entries[0].sequence);
}

TEST_F(Log, LinesCarrySequenceTimestampAndGoToTheConsoleWithoutIt)
{
    Init();
    // 33333000 * 3 / 2 = 49999500 ticks, which is 1.5 s and shows as 01.500.
    FakeZynqmpKit::ticks = TICKS_PER_SECOND * 3 / 2;
    EXPECT_EQ(1, kLogf("first %d", 1));
    FakeZynqmpKit::ticks = TICKS_PER_SECOND * 2;
    EXPECT_EQ(1, kLogf("second %s", "line"));

    EXPECT_EQ(2U, Header()->count);
    EXPECT_EQ(0U, ocm.entries[0].sequence);
    EXPECT_EQ("[0:00:01.500] first 1", Text(0));
    EXPECT_EQ(1U, ocm.entries[1].sequence);
    EXPECT_EQ("[0:00:02.000] second line", Text(1));
    // This is the last byte of the 128-byte entry. It was 0xEE before, so the logger writes the
    // text field up to its end and not just as far as the short message reaches.
    EXPECT_EQ(0, reinterpret_cast<const char*>(&ocm.entries[1])[127]);
    EXPECT_EQ(0xEEEEEEEEEEEEEEEEULL, ocm.entries[2].sequence);
    EXPECT_EQ("first 1\r\nsecond line\r\n", FakeZynqmpKit::console);
}

struct TimestampCase {
    uint64_t ticks;
    const char* prefix;
};

class LogTimestamp : public Log, public ::testing::WithParamInterface<TimestampCase> {};

TEST_P(LogTimestamp, SecondsAreNotReducedAndMillisecondsAreTruncated)
{
    Init();
    FakeZynqmpKit::ticks = GetParam().ticks;
    kLogf("x");
    EXPECT_EQ(std::string(GetParam().prefix) + " x", Text(0));
}

// 59 s plus 33333 * 999 ticks is 59.999 s, just below a minute. The cases of 75 s and 3600 s show
// that seconds are not carried into the minutes or hours fields.
INSTANTIATE_TEST_SUITE_P(Cases, LogTimestamp,
                         ::testing::Values(TimestampCase{0, "[0:00:00.000]"},
                                           TimestampCase{33332, "[0:00:00.000]"},      // 999.97 us
                                           TimestampCase{33333, "[0:00:00.001]"},      // 1000 us
                                           TimestampCase{TICKS_PER_SECOND * 59 + 33333 * 999, "[0:00:59.999]"},
                                           TimestampCase{TICKS_PER_SECOND * 75 + TICKS_PER_SECOND / 4, "[0:00:75.250]"},
                                           TimestampCase{TICKS_PER_SECOND * 3600, "[0:00:3600.000]"}));

TEST_F(Log, NowConvertsCounterTicksToMicroseconds)
{
    // 3333300 ticks are a tenth of a second, so the sum is 7.1 s or 7100000 us.
    FakeZynqmpKit::ticks = TICKS_PER_SECOND * 7 + 3333300;  // 7.1 s
    EXPECT_EQ(7100000U, kNow());
}

TEST_F(Log, RingWrapsToEntryZeroAfterCapacityLines)
{
    Init();
    for (int i = 0; i < 257; ++i) {
        kLogf("line %d", i);
    }
    EXPECT_EQ(257U, Header()->count);
    EXPECT_EQ(256U, ocm.entries[0].sequence);
    EXPECT_EQ("[0:00:00.000] line 256", Text(0));
    EXPECT_EQ(1U, ocm.entries[1].sequence);
    EXPECT_EQ("[0:00:00.000] line 1", Text(1));
    EXPECT_EQ(255U, ocm.entries[255].sequence);
}

TEST_F(Log, LongMessagesAreCutInTheEntryAndOnTheConsole)
{
    Init();
    std::string message;
    for (int i = 0; i < 200; ++i) {
        message += static_cast<char>('a' + i % 26);
    }
    kLogf("%s", message.c_str());

    const std::string prefix = "[0:00:00.000] ";
    // The text field takes 119 characters and a terminator. The timestamp with its space uses 14
    // of them, which leaves 105 for the message. The console has its own limit of 127 message
    // characters, since it gets no timestamp.
    EXPECT_EQ(prefix + message.substr(0, 119 - prefix.size()), Text(0));
    EXPECT_EQ(119U, Text(0).size());
    EXPECT_EQ(message.substr(0, 127) + "\r\n", FakeZynqmpKit::console);
}

struct RefusalCase {
    uint64_t headerSize;
    uint64_t entriesSize;
};

class LogRefusal : public Log, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(LogRefusal, RefusedInitKeepsTheEarlierLogActive)
{
    Init();
    kLogClass other;
    // Zeroed so that the check on magic below can tell whether a refused call wrote to this
    // header.
    std::memset(&other, 0, sizeof(other));
    kLogEntry otherEntries[2];
    EXPECT_EQ(0, kLog_InitInstance(&other, GetParam().headerSize, otherEntries, GetParam().entriesSize));

    EXPECT_EQ(Header(), kLogClass_Instance);
    EXPECT_EQ(0U, other.magic);
    kLogf("still here");
    EXPECT_EQ(1U, Header()->count);
    EXPECT_EQ("[0:00:00.000] still here", Text(0));
}

// Each case breaks one limit only: the header needs at least 32 bytes, and the area needs room for
// at least one 128-byte entry.
INSTANTIATE_TEST_SUITE_P(Cases, LogRefusal,
                         ::testing::Values(RefusalCase{16, 256}, RefusalCase{31, 256},
                                           RefusalCase{32, 127}, RefusalCase{32, 0}));

TEST_F(Log, SmallestAcceptedHeaderAndAreaMakeAOneEntryRing)
{
    // 255 bytes hold one whole entry, and the remaining 127 bytes are ignored. With a capacity of
    // 1, every line lands in slot 0, so "b" replaces "a" and the second entry keeps its fill.
    ASSERT_EQ(1, kLog_InitInstance(ocm.header, 32, ocm.entries, 128 + 127));
    EXPECT_EQ(1U, Header()->capacity);
    kLogf("a");
    kLogf("b");
    EXPECT_EQ(1U, ocm.entries[0].sequence);
    EXPECT_EQ("[0:00:00.000] b", Text(0));
    EXPECT_EQ(0xEEEEEEEEEEEEEEEEULL, ocm.entries[1].sequence);
}

TEST_F(Log, NothingIsWrittenWithoutAValidLog)
{
    // Reset left no active log, and the call still returns 1, so callers cannot tell from the
    // result that a line was dropped.
    EXPECT_EQ(1, kLogf("before init"));
    Init();
    // The instance pointer stays set here; the logger has to look at the magic on each call to
    // notice that the header is no longer valid.
    Header()->magic = 0;
    EXPECT_EQ(1, kLogf("after the magic was cleared"));

    EXPECT_EQ(0U, Header()->count);
    EXPECT_EQ(0xEEEEEEEEEEEEEEEEULL, ocm.entries[0].sequence);
    EXPECT_EQ("", FakeZynqmpKit::console);
}

}  // namespace
