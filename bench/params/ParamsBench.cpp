// Documents per second: a twelve-member read-only group serialised to JSON text.
#include <string>

#include <benchmark/benchmark.h>

#include <VxHost/Properties/VxDataTreeSerializer.h>
#include <VxApi/Params/Params.h>
#include <VxHost/VxDataTree.h>

namespace
{

// Times turning one fixed document into a data tree and then into JSON text, with the schema and
// with values alone. The document's constructor registers its members under their JSON names, adds
// options and units, marks them read-only and fills in sample values. It is built once before the
// timing loop, so its setup is not measured. Both variants share one function and differ only in a
// flag.
enum BenchFamily : k32s
{
    FAMILY_SENSOR = 0,
    FAMILY_ACCELERATOR = 1,
};

enum BenchRunState : k32s
{
    RUN_STATE_STOPPED = 0,
    RUN_STATE_RUNNING = 1,
};

class InfoDocument : public Vx::Params::Group
{
public:
    InfoDocument() : Vx::Params::Group("")
    {
        Register("id", id, "", 100);
        Register("family", family, "", 100);
        Register("model", model, "", 100);
        Register("serial", serial, "", 100);
        Register("firmwareVersion", firmwareVersion, "", 100);
        Register("hostVersion", hostVersion, "", 100);
        Register("releaseType", releaseType, "", 100);
        Register("ipAddress", ipAddress, "", 100);
        Register("runState", runState, "", 100);
        Register("apiPort", apiPort, "", 100);
        Register("storageCapacity", storageCapacity, "", 100);
        Register("storageFree", storageFree, "", 100);
        family.AddOption(FAMILY_SENSOR, "Sensor");
        family.AddOption(FAMILY_ACCELERATOR, "Accelerator");
        runState.AddOption(RUN_STATE_STOPPED, "Stopped");
        runState.AddOption(RUN_STATE_RUNNING, "Running");
        storageCapacity.EnableUnits(true).SetUnits("bytes");
        storageFree.EnableUnits(true).SetUnits("bytes");
        // Takes the full list of registered members; one added to the class has to be added here
        // too to stay read-only.
        MakeReadOnly(id, family, model, serial, firmwareVersion, hostVersion, releaseType, ipAddress, runState, apiPort,
                     storageCapacity, storageFree);

        id = 41257;
        family = FAMILY_ACCELERATOR;
        model = "Krona-2000";
        serial = 41257;
        firmwareVersion = "6.2.14.3";
        hostVersion = "6.2.14.3";
        releaseType = "Production";
        ipAddress = "192.168.1.10";
        runState = RUN_STATE_RUNNING;
        apiPort = 3190;
        // 14 GiB, with 9 GiB free below: both exceed 32 bits, so the 64-bit path is exercised.
        storageCapacity = 15032385536ull;
        storageFree = 9663676416ull;
    }

    Vx::Params::Value<unsigned int> id;
    Vx::Params::Enum<BenchFamily> family;
    Vx::Params::Value<std::string> model;
    Vx::Params::Value<unsigned int> serial;
    Vx::Params::Value<std::string> firmwareVersion;
    Vx::Params::Value<std::string> hostVersion;
    Vx::Params::Value<std::string> releaseType;
    Vx::Params::Value<std::string> ipAddress;
    Vx::Params::Enum<BenchRunState> runState;
    Vx::Params::Value<unsigned int> apiPort;
    Vx::Params::Value<unsigned long long> storageCapacity;
    Vx::Params::Value<unsigned long long> storageFree;

private:
    // The comma fold applies both steps to each argument from left to right; every argument has
    // its own type, so Value and Enum members mix in one call.
    template <typename... P>
    static void MakeReadOnly(P&... params)
    {
        ((params.EnableReadOnly(), params.readOnly = true), ...);
    }
};

// The node's info document as a reply: values with the schema, or values alone.
void Serialise(benchmark::State& state, bool withSchema)
{
    InfoDocument document;
    size_t bytes = 0;
    for (auto _ : state)
    {
        // A fresh tree for each pass, so no members carry over from the previous one; its
        // construction and destruction are part of the measured time.
        VxApi::VxDataTree reply;
        Vx::Properties::VxDataTreeSerializer::SerializeDocument(document, reply, withSchema);
        std::string text = reply.ToJson();
        bytes = text.size();
        // Makes the text count as used, so the optimiser cannot drop the work that produced it.
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(state.iterations());
    // kIsRate divides the count by the measured time: 50000 passes in 0.5 s show as 100000
    // documents/s.
    state.counters["documents/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // The size from the last pass; the document does not change between passes.
    state.counters["bytes/document"] = static_cast<double>(bytes);
}
BENCHMARK_CAPTURE(Serialise, WithSchema, true);
BENCHMARK_CAPTURE(Serialise, ValuesOnly, false);

} // namespace

BENCHMARK_MAIN();
