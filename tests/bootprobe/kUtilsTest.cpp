// kUtils helpers: CRC-32 against its check value, little-endian byte streams.
#include <gtest/gtest.h>

#include <cstring>

#include "FakeZynqmpKit.h"

namespace {

TEST(Utils, Crc32MatchesTheStandardCheckValueInOneOrTwoSteps)
{
    const char* text = "123456789";
    EXPECT_EQ(0xCBF43926U, kUtils_Crc32(0, text, 9));
    // The result of the first 4 bytes is passed on unchanged as the start value for the other 5,
    // so callers can checksum data in pieces, starting from 0.
    EXPECT_EQ(0xCBF43926U, kUtils_Crc32(kUtils_Crc32(0, text, 4), text + 4, 5));
    k32u table[256];
    kUtils_Crc32Table(table);
    EXPECT_EQ(0x77073096U, table[1]);
}

TEST(Utils, ByteStreamsAreLittleEndianAtAnyAlignment)
{
    uint8_t bytes[16];
    std::memset(bytes, 0, sizeof(bytes));
    // The two writes cover bytes 1 to 8 and 10 to 13. Their addresses are 9 apart, so at least one
    // of them is always misaligned.
    kUtils_Write64uLe(bytes + 1, 0x0102030405060708ULL);
    kUtils_Write32uLe(bytes + 10, 0xA1B2C3D4U);
    EXPECT_EQ(0x08, bytes[1]);
    EXPECT_EQ(0x01, bytes[8]);
    EXPECT_EQ(0xD4, bytes[10]);
    EXPECT_EQ(0x0102030405060708ULL, kUtils_Read64uLe(bytes + 1));
    EXPECT_EQ(0xA1B2C3D4U, kUtils_Read32uLe(bytes + 10));
}

}  // namespace
