// Fake ZynqMP platform kit for host tests: a settable system counter, a captured console and
// recorded cache maintenance with a hook that can corrupt simulated memory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include "kLog.h"
#include "kMemoryTest.h"
#include "kUtils.h"
#include "zynqmp_kit.h"
}

namespace FakeZynqmpKit {

// Counter value returned by the next XTime_GetTime; advanced by tickStep after each read.
extern uint64_t ticks;
extern uint64_t tickStep;
// Everything print() received.
extern std::string console;
// (address, size) of every Xil_DCacheInvalidateRange call, and a hook run after each one
// with the 1-based call number.
extern std::vector<std::pair<uint64_t, uint64_t>> invalidations;
extern std::function<void(std::size_t call)> onInvalidate;

// Restores the initial state, including "no active log".
void Reset();

}  // namespace FakeZynqmpKit
