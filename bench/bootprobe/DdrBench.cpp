// kBootProbe's DDR write and verify loops, built for the host over a 1 GiB buffer, against memset
// and memcmp of the same buffer. The loops move one 64-byte line per step in volatile or streaming
// 128-bit accesses (on x86 the write streams, so that, like memset's string stores, it does not
// read each line before overwriting it), with single words before the first line and after the
// last. Prints one "row" line per loop for scripts/bench; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
#include "kMemoryTest.h"
#include "zynqmp_kit.h"
}

// The platform kit the probe expects: no cache maintenance on the host (the buffer is far larger
// than the caches anyway), a microsecond counter and a console that goes nowhere.
extern "C" {
void Xil_ICacheEnable(void) {}
void Xil_DCacheEnable(void) {}
void Xil_DCacheFlush(void) {}
void Xil_DCacheInvalidateRange(uint64_t, uint64_t) {}
void XTime_GetTime(XTime* time)
{
    *time = static_cast<XTime>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}
void print(const char*) {}
}

namespace
{

template <typename Body>
double BestSeconds(int rounds, Body body)
{
    double best = 1e30;
    for (int i = 0; i < rounds; ++i)
    {
        auto start = std::chrono::steady_clock::now();
        body();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

// The reference verify: memcmp of the buffer, block by block, against one block that holds the
// pattern (the block stays in the caches, so the buffer is read once, as the verify loop reads it).
bool CompareWithBlock(const unsigned char* buffer, size_t size, const unsigned char* block, size_t blockSize)
{
    bool same = true;
    for (size_t at = 0; at < size; at += blockSize)
    {
        same &= std::memcmp(buffer + at, block, std::min(blockSize, size - at)) == 0;
    }
    return same;
}

} // namespace

int main(int argc, char** argv)
{
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const size_t size = mib << 20;
    auto* buffer = static_cast<unsigned char*>(std::aligned_alloc(4096, size));
    if (!buffer)
    {
        std::fprintf(stderr, "DdrBench: cannot allocate %zu MiB\n", mib);
        return 1;
    }
    // Fault every page in first, so that neither side pays for the first touch.
    std::memset(buffer, 0, size);
    const uint64_t address = reinterpret_cast<uintptr_t>(buffer);
    const size_t blockSize = 64 << 10;
    std::vector<unsigned char> block(blockSize, 0x55);

    double write = BestSeconds(rounds, [&] { WriteMemory(address, size, kMEMORY_TEST_PATTERN_FIVES); });
    double fill = BestSeconds(rounds, [&] { std::memset(buffer, 0x55, size); });
    bool verified = true;
    double verify = BestSeconds(rounds, [&] {
        verified &= VerifyMemory(address, size, kMEMORY_TEST_PATTERN_FIVES) == kOK;
    });
    bool compared = true;
    double compare =
        BestSeconds(rounds, [&] { compared &= CompareWithBlock(buffer, size, block.data(), block.size()); });
    // A whole run of the probe's test (three patterns, each written and verified) for the record.
    double run = BestSeconds(1, [&] { verified &= kMemoryTest_Run(address, size) == kOK; });
    std::free(buffer);

    const double gib = static_cast<double>(size) / (1u << 30);
    std::printf("DdrBench: %zu MiB, best of %d; write %.3f s (%.2f GiB/s), memset %.3f s (%.2f GiB/s)\n", mib,
                rounds, write, gib / write, fill, gib / fill);
    std::printf("DdrBench: verify %.3f s (%.2f GiB/s), memcmp %.3f s (%.2f GiB/s); kMemoryTest_Run %.3f s%s\n",
                verify, gib / verify, compare, gib / compare, run, verified && compared ? "" : " (MISMATCH)");
    // row <name> <product> <reference> <product/reference time ratio>
    std::printf("row\tDDR write loop, %zu MiB vs memset\t%.1f ms\t%.1f ms\t%.2f\n", mib, write * 1e3, fill * 1e3,
                write / fill);
    std::printf("row\tDDR verify loop, %zu MiB vs memcmp\t%.1f ms\t%.1f ms\t%.2f\n", mib, verify * 1e3,
                compare * 1e3, verify / compare);
    return verified && compared ? 0 : 1;
}
