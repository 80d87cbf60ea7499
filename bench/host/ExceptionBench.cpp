// Cost of making a Vx::Exception: every client error of a resource and every bad member of a
// document makes one, while its back trace is read only when someone logs it.
#include <benchmark/benchmark.h>

#include <kApi/kApiDef.h>
#include <Vx/Exception.h>

namespace
{

__attribute__((noinline)) void Throw(int depth)
{
    if (depth > 0)
    {
        Throw(depth - 1);
        benchmark::ClobberMemory();
        return;
    }
    VxThrow(kERROR_PARAMETER, "Member \"%s\" is out of range.", "exposure");
}

// Building one, with its message and raw frames.
void BM_ExceptionConstruct(benchmark::State& state)
{
    for (auto _ : state)
    {
        Vx::Exception e(__LINE__, __FILE__, kERROR_PARAMETER, "Validate", "Member \"%s\" is out of range.", "exposure");
        benchmark::DoNotOptimize(e);
    }
}
BENCHMARK(BM_ExceptionConstruct);

// Thrown ten frames down and caught, the way validation reports a bad member.
void BM_ExceptionThrowCatch(benchmark::State& state)
{
    for (auto _ : state)
    {
        try
        {
            Throw(10);
        }
        catch (const Vx::Exception& e)
        {
            benchmark::DoNotOptimize(e.Status());
        }
    }
}
BENCHMARK(BM_ExceptionThrowCatch);

// Building one and naming its frames: what building alone cost while the frames were named at
// once, and what reading the back trace costs now.
void BM_ExceptionConstructAndNameFrames(benchmark::State& state)
{
    for (auto _ : state)
    {
        Vx::Exception e(__LINE__, __FILE__, kERROR_PARAMETER, "Validate", "Member \"%s\" is out of range.", "exposure");
        auto frames = e.BackTrace();
        benchmark::DoNotOptimize(frames);
    }
}
BENCHMARK(BM_ExceptionConstructAndNameFrames);

} // namespace

BENCHMARK_MAIN();
