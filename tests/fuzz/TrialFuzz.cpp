// libFuzzer target: any bytes as a node's trial record "Firmware/Trial.xml" (slot A active), read
// as a node reads it at start: kUpgrader_ReadTrial, then a VxcTrial over the node (which takes a
// start of an open trial, or rolls it back) and its Info. Nothing may leak; a record that does not
// parse is kERROR_FORMAT and reads as no trial; a record read has a known state and slots A, B (or
// no fallback), terminated texts, and reads back the same once written (kUpgrader_WriteTrial); the
// trial's state is one of its four and its starts and seconds left are never negative.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

#include <kApi/kApi.h>

#include "FuzzSupport.h"

#include <Vx/Logging.h>
#include <VxCommon/HalvexSystem.h>
#include <Upgrade/VxcTrial.h>

namespace
{

using namespace VxStdCommon;

using Fuzz::Require;

using Fuzz::LeakCheck;

bool Terminated(const kChar* text, size_t capacity)
{
    return std::memchr(text, '\0', capacity) != nullptr;
}

bool IsSlot(const kChar* slot, bool noneAllowed)
{
    return std::strcmp(slot, "A") == 0 || std::strcmp(slot, "B") == 0 || (noneAllowed && slot[0] == '\0');
}

bool SameRecord(const kUpgTrial& a, const kUpgTrial& b)
{
    return a.state == b.state && std::strcmp(a.trialSlot, b.trialSlot) == 0 &&
           std::strcmp(a.fallbackSlot, b.fallbackSlot) == 0 && std::strcmp(a.trialVersion, b.trialVersion) == 0 &&
           std::strcmp(a.fallbackVersion, b.fallbackVersion) == 0 && a.fallbackWhole == b.fallbackWhole &&
           a.startsLeft == b.startsLeft && a.began == b.began && a.elapsed == b.elapsed && a.deadline == b.deadline &&
           a.recorded == b.recorded && std::strcmp(a.reason, b.reason) == 0;
}

void WriteFile(const std::string& path, const void* data, size_t size)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    Require(file != nullptr, "file opens");
    Require(size == 0 || std::fwrite(data, 1, size, file) == size, "file written");
    Require(std::fclose(file) == 0, "file closed");
}

// A copy of the example node in memory when there is room (every record is written durably),
// with a firmware folder whose slot A is active; the objects stay to the end of the process.
struct Node
{
    std::string dir;
    kNode node = kNULL;
    std::unique_ptr<VxCommon::HalvexSystem> system;

    Node()
    {
        dir = Fuzz::ScratchFolder("vxtrialfuzz");
        Require(std::system(("cp -r '" VX_EXAMPLE_NODE "/.' '" + dir + "' && mkdir -p '" + dir +
                             "/Firmware/A' '" + dir + "/Firmware/B'")
                                .c_str()) == 0,
                "node copied");
        Require(kNode_Construct(&node, dir.c_str(), kNULL) == kOK, "node");
        system = std::make_unique<VxCommon::HalvexSystem>(dir);
    }
    ~Node() { Fuzz::RemoveFolder(dir); }

    static Node& Get()
    {
        static Node node;
        return node;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        Vx::Logging::SetStderrEnabled(false);
        kLog_SetHandler([](void*, const kChar*) {}, nullptr);
        return true;
    }();
    (void)quiet;
    Node& node = Node::Get();
    const std::string firmware = node.dir + "/" kUPG_FIRMWARE_DIR;
    WriteFile(firmware + "/" kUPG_TRIAL_FILE, data, size);
    WriteFile(firmware + "/" kUPG_ACTIVE_NAME, "A\n", 2);

    LeakCheck leakCheck;
    kUpgTrial trial;
    std::memset(&trial, 0x5a, sizeof(trial));
    kStatus status = kUpgrader_ReadTrial(node.node, &trial);
    if (status != kOK)
    {
        Require(status == kERROR_FORMAT, "a record that does not parse is kERROR_FORMAT");
        Require(SameRecord(trial, kUpgTrial{}), "a record that does not parse reads as no trial");
    }
    else
    {
        Require(trial.state >= kUPG_TRIAL_NONE && trial.state <= kUPG_TRIAL_ROLLED_BACK, "a known state");
        Require(Terminated(trial.trialSlot, sizeof(trial.trialSlot)) &&
                    Terminated(trial.fallbackSlot, sizeof(trial.fallbackSlot)) &&
                    Terminated(trial.trialVersion, sizeof(trial.trialVersion)) &&
                    Terminated(trial.fallbackVersion, sizeof(trial.fallbackVersion)) &&
                    Terminated(trial.reason, sizeof(trial.reason)),
                "texts are terminated");
        Require(trial.state == kUPG_TRIAL_NONE || IsSlot(trial.trialSlot, false), "a trial's slot is A or B");
        Require(IsSlot(trial.fallbackSlot, true), "a fallback slot is A, B or none");
        Require(kUpgrader_WriteTrial(node.node, &trial) == kOK, "a record read can be written");
        kUpgTrial again;
        Require(kUpgrader_ReadTrial(node.node, &again) == kOK, "a record written reads");
        Require(SameRecord(trial, again), "a record written and read again is the same");
    }

    {
        VxcTrial reader(*node.system);
        const VxcTrialInfo info = reader.Info();
        Require(info.state == VxcTrialState::NONE || info.state == VxcTrialState::ON_TRIAL ||
                    info.state == VxcTrialState::CONFIRMED || info.state == VxcTrialState::ROLLED_BACK,
                "the trial is in one of its states");
        Require(info.startsLeft >= 0, "the starts left are never negative");
        Require(info.secondsLeft >= 0, "the seconds left are never negative");
        Require(info.state != VxcTrialState::ON_TRIAL || !info.trialVersion.empty() || trial.trialVersion[0] == '\0',
                "a trial names the version the record names");
    }
    return 0;
}
