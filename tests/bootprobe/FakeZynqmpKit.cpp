/*
 * Stands in for the board's runtime with plain globals that a test sets and reads directly. Time
 * reads advance a counter, printed text piles up in one string, and cache invalidations are
 * recorded and then handed to a hook. This state outlives a test, so Reset has to run before each
 * one.
 */
#include "FakeZynqmpKit.h"

namespace FakeZynqmpKit {

uint64_t ticks = 0;
uint64_t tickStep = 0;
std::string console;
std::vector<std::pair<uint64_t, uint64_t>> invalidations;
std::function<void(std::size_t)> onInvalidate;

void Reset()
{
    ticks = 0;
    tickStep = 0;
    console.clear();
    invalidations.clear();
    onInvalidate = nullptr;
    // This pointer belongs to the logger; left set, it would still point into the previous test's
    // destroyed fixture.
    kLogClass_Instance = nullptr;
}

}  // namespace FakeZynqmpKit

extern "C" {

void Xil_ICacheEnable(void) {}

void Xil_DCacheEnable(void) {}

void Xil_DCacheFlush(void) {}

void Xil_DCacheInvalidateRange(uint64_t address, uint64_t size)
{
    FakeZynqmpKit::invalidations.emplace_back(address, size);
    if (FakeZynqmpKit::onInvalidate) {
        FakeZynqmpKit::onInvalidate(FakeZynqmpKit::invalidations.size());
    }
}

void XTime_GetTime(XTime* time)
{
    *time = FakeZynqmpKit::ticks;
    FakeZynqmpKit::ticks += FakeZynqmpKit::tickStep;
}

void print(const char* text)
{
    FakeZynqmpKit::console += text;
}
}
