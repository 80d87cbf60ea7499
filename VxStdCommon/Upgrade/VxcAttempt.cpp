// VxStdCommon upgrade: the attempt's transition table, its record and its change event.
#include <Upgrade/VxcAttempt.h>

#include "VxcUtcTime.h"

#include <ctime>
#include <utility>

#include <Vx/Exception.h>
#include <Vx/Logging.h>
#include <VxHost/VxDataTree.h>

namespace VxStdCommon
{

namespace
{

using Phase = VxcAttemptPhase;
using Event = VxcAttemptEvent;

struct Transition
{
    Phase from;
    Event event;
    Phase to;
};

// Every change an attempt can make, one row each: "from <phase>, on <event>, go to <phase>".
// A new attempt begins only from a phase that has ended (NONE counts as ended).
const Transition TRANSITIONS[] = {
    // a new attempt, after whatever ended before it
    {Phase::NONE, Event::UPLOAD_BEGINS, Phase::RECEIVING},
    {Phase::REFUSED, Event::UPLOAD_BEGINS, Phase::RECEIVING},
    {Phase::FAILED, Event::UPLOAD_BEGINS, Phase::RECEIVING},
    {Phase::CONFIRMED, Event::UPLOAD_BEGINS, Phase::RECEIVING},
    {Phase::ROLLED_BACK, Event::UPLOAD_BEGINS, Phase::RECEIVING},
    {Phase::NONE, Event::START, Phase::CHECKING},
    {Phase::REFUSED, Event::START, Phase::CHECKING},
    {Phase::FAILED, Event::START, Phase::CHECKING},
    {Phase::CONFIRMED, Event::START, Phase::CHECKING},
    {Phase::ROLLED_BACK, Event::START, Phase::CHECKING},
    // a client's request to go back to the fallback of a confirmed firmware is an attempt too
    {Phase::NONE, Event::ROLLBACK, Phase::ROLLING_BACK},
    {Phase::REFUSED, Event::ROLLBACK, Phase::ROLLING_BACK},
    {Phase::FAILED, Event::ROLLBACK, Phase::ROLLING_BACK},
    {Phase::CONFIRMED, Event::ROLLBACK, Phase::ROLLING_BACK},
    {Phase::ROLLED_BACK, Event::ROLLBACK, Phase::ROLLING_BACK},
    // the upload
    {Phase::RECEIVING, Event::START, Phase::CHECKING},
    {Phase::RECEIVING, Event::REFUSE, Phase::REFUSED},
    {Phase::RECEIVING, Event::UPLOAD_CUT, Phase::FAILED},
    // the checks
    {Phase::CHECKING, Event::REFUSE, Phase::REFUSED},
    {Phase::CHECKING, Event::INSTALL_BEGINS, Phase::INSTALLING},
    {Phase::CHECKING, Event::INSTALL_FAILS, Phase::FAILED}, // the node stopped during the checks
    // the install
    {Phase::INSTALLING, Event::INSTALL_FAILS, Phase::FAILED},
    {Phase::INSTALLING, Event::INSTALLED, Phase::RESET_PENDING},
    // the reset; a process killed before it went down goes on from RESET_PENDING at its next start
    {Phase::RESET_PENDING, Event::RESET, Phase::RESTARTING},
    {Phase::RESET_PENDING, Event::TRIAL_BEGINS, Phase::ON_TRIAL},
    {Phase::RESET_PENDING, Event::CONFIRM, Phase::CONFIRMED},
    {Phase::RESET_PENDING, Event::ROLLBACK, Phase::ROLLING_BACK},
    {Phase::RESTARTING, Event::TRIAL_BEGINS, Phase::ON_TRIAL},
    {Phase::RESTARTING, Event::CONFIRM, Phase::CONFIRMED},
    {Phase::RESTARTING, Event::ROLLBACK, Phase::ROLLING_BACK},
    // the trial: each start of the node on trial counts one more
    {Phase::ON_TRIAL, Event::TRIAL_BEGINS, Phase::ON_TRIAL},
    {Phase::ON_TRIAL, Event::CONFIRM, Phase::CONFIRMED},
    {Phase::ON_TRIAL, Event::ROLLBACK, Phase::ROLLING_BACK},
    // the way back: the node resets into the fallback, which finishes the rollback at its start
    {Phase::ROLLING_BACK, Event::RESET, Phase::ROLLING_BACK},
    {Phase::ROLLING_BACK, Event::ROLLED_BACK, Phase::ROLLED_BACK},
};

struct PhaseRow
{
    Phase phase;
    const char* name;
    bool ended;
    VxcAttemptAllows allows; // start, confirm, rollback, reset
};

const PhaseRow PHASES[] = {
    // phase               name            ended  start  confirm rollback reset
    {Phase::NONE,          "none",         true,  {true,  false, true,  false}},
    {Phase::RECEIVING,     "receiving",    false, {false, false, false, false}},
    {Phase::CHECKING,      "checking",     false, {false, false, false, false}},
    {Phase::REFUSED,       "refused",      true,  {true,  false, true,  false}},
    {Phase::INSTALLING,    "installing",   false, {false, false, false, false}},
    {Phase::FAILED,        "failed",       true,  {true,  false, true,  false}},
    {Phase::RESET_PENDING, "resetPending", false, {false, false, false, true}},
    {Phase::RESTARTING,    "restarting",   false, {false, false, false, false}},
    {Phase::ON_TRIAL,      "onTrial",      false, {false, true,  true,  false}},
    {Phase::CONFIRMED,     "confirmed",    true,  {true,  false, true,  false}},
    {Phase::ROLLING_BACK,  "rollingBack",  false, {false, false, false, true}},
    {Phase::ROLLED_BACK,   "rolledBack",   true,  {true,  false, true,  false}},
};

const PhaseRow* RowOf(Phase phase)
{
    for (const PhaseRow& row : PHASES)
    {
        if (row.phase == phase)
        {
            return &row;
        }
    }
    return nullptr;
}

bool PhaseNamed(const std::string& name, Phase* phase)
{
    for (const PhaseRow& row : PHASES)
    {
        if (name == row.name)
        {
            *phase = row.phase;
            return true;
        }
    }
    return false;
}

const char* EVENT_NAMES[] = {"uploadBegins", "start",     "refuse", "uploadCut",   "installBegins", "installFails",
                             "installed",    "reset",     "trialBegins", "confirm", "rollback",   "rolledBack"};

std::string Text(const VxApi::VxDataTree& tree, const char* name)
{
    return tree.HasMember(name) && tree.Member(name).IsString() ? tree.Member(name).GetString() : std::string();
}

k64u Count(const VxApi::VxDataTree& tree, const char* name)
{
    return tree.HasMember(name) && tree.Member(name).IsInteger() ? tree.Member(name).GetUInt() : 0;
}

} // namespace

const char* VxcAttemptPhaseName(VxcAttemptPhase phase)
{
    const PhaseRow* row = RowOf(phase);
    return row != nullptr ? row->name : "none";
}

const char* VxcAttemptEventName(VxcAttemptEvent event)
{
    const auto index = static_cast<size_t>(event);
    return index < sizeof(EVENT_NAMES) / sizeof(EVENT_NAMES[0]) ? EVENT_NAMES[index] : "unknown";
}

const char* VxcAttemptKindName(VxcAttemptKind kind)
{
    return kind == VxcAttemptKind::ROLLBACK ? "rollback" : "upgrade";
}

bool VxcAttemptEnded(VxcAttemptPhase phase)
{
    const PhaseRow* row = RowOf(phase);
    return row != nullptr && row->ended;
}

VxcAttemptPhase VxcAttemptNext(VxcAttemptPhase phase, VxcAttemptEvent event)
{
    for (const Transition& row : TRANSITIONS)
    {
        if (row.from == phase && row.event == event)
        {
            return row.to;
        }
    }
    return Phase::NONE;
}

VxcAttemptAllows VxcAttemptAllowed(VxcAttemptPhase phase)
{
    const PhaseRow* row = RowOf(phase);
    return row != nullptr ? row->allows : VxcAttemptAllows{};
}

VxcAttempts::VxcAttempts(std::string file, k64u first) : path(std::move(file)), firstId(first == 0 ? 1 : first)
{
    Load();
}

VxcAttempt VxcAttempts::Current() const
{
    std::lock_guard<std::mutex> guard(mutex);
    return attempt;
}

VxcAttempt VxcAttempts::Begin(VxcAttemptEvent event, VxcAttemptKind kind, const std::string& startedBy,
                              const std::string& fromVersion, const std::string& toVersion)
{
    VxcAttempt now;
    {
        std::lock_guard<std::mutex> guard(mutex);
        const Phase next = VxcAttemptNext(attempt.phase, event);
        if (!VxcAttemptEnded(attempt.phase) || next == Phase::NONE)
        {
            Vx::Logging::Vx_Log(__LINE__, __FILE__, Vx::Logging::VX_LOG_ERROR, "VxcAttempts",
                                "No new attempt begins with %s while attempt %llu is %s", VxcAttemptEventName(event),
                                static_cast<unsigned long long>(attempt.id), VxcAttemptPhaseName(attempt.phase));
            VxThrow(kERROR_STATE, "%s", "an attempt is under way");
        }
        VxcAttempt begun;
        begun.id = attempt.id >= firstId ? attempt.id + 1 : firstId;
        begun.kind = kind;
        begun.startedBy = startedBy.empty() ? std::string("unknown") : startedBy;
        begun.fromVersion = fromVersion;
        begun.toVersion = toVersion;
        begun.phase = next;
        begun.steps.push_back({next, VxcUtcNow()});
        attempt = std::move(begun);
        SaveLocked();
        now = attempt;
    }
    changeEvent.Notify(now);
    return now;
}

VxcAttempt VxcAttempts::Apply(VxcAttemptEvent event, const VxcAttemptReason& reason)
{
    VxcAttempt now;
    {
        std::lock_guard<std::mutex> guard(mutex);
        const Phase next = VxcAttemptNext(attempt.phase, event);
        if (next == Phase::NONE)
        {
            Vx::Logging::Vx_Log(__LINE__, __FILE__, Vx::Logging::VX_LOG_ERROR, "VxcAttempts",
                                "Attempt %llu: no transition from %s on %s",
                                static_cast<unsigned long long>(attempt.id), VxcAttemptPhaseName(attempt.phase),
                                VxcAttemptEventName(event));
            VxThrow(kERROR_STATE, "%s", "no such transition of the attempt");
        }
        if (next != attempt.phase)
        {
            attempt.percent = 0;
        }
        attempt.phase = next;
        if (!reason.kind.empty())
        {
            attempt.reason = reason;
        }
        attempt.steps.push_back({next, VxcUtcNow()});
        SaveLocked();
        now = attempt;
    }
    changeEvent.Notify(now);
    return now;
}

void VxcAttempts::SetToVersion(const std::string& version)
{
    VxcAttempt now;
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (attempt.toVersion == version)
        {
            return;
        }
        attempt.toVersion = version;
        SaveLocked();
        now = attempt;
    }
    changeEvent.Notify(now);
}

void VxcAttempts::SetReceived(k64u received, k64u expected)
{
    VxcAttempt now;
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (attempt.bytesReceived == received && attempt.bytesExpected == expected)
        {
            return;
        }
        const k32u percent =
            expected > 0 ? static_cast<k32u>(received >= expected ? 100 : (received * 100) / expected) : 0;
        // Announced at each whole percent (and for a length not announced, at none): an upload
        // arrives in thousands of pieces.
        const bool announce = percent != attempt.percent || expected != attempt.bytesExpected;
        attempt.bytesReceived = received;
        attempt.bytesExpected = expected;
        attempt.percent = percent;
        if (!announce)
        {
            return;
        }
        now = attempt;
    }
    changeEvent.Notify(now);
}

void VxcAttempts::Announce()
{
    changeEvent.Notify(Current());
}

void VxcAttempts::SetPercent(k32u percent)
{
    VxcAttempt now;
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (attempt.percent == percent)
        {
            return;
        }
        attempt.percent = percent;
        now = attempt;
    }
    changeEvent.Notify(now);
}

// Under mutex. A record that cannot be written is logged: the attempt goes on, and a restarted node
// resumes from the last record that was.
void VxcAttempts::SaveLocked() const
{
    VxApi::VxDataTree tree;
    tree.AddMember("id").SetUInt(attempt.id);
    tree.AddMember("kind").SetString(VxcAttemptKindName(attempt.kind));
    tree.AddMember("startedBy").SetString(attempt.startedBy);
    tree.AddMember("fromVersion").SetString(attempt.fromVersion);
    tree.AddMember("toVersion").SetString(attempt.toVersion);
    tree.AddMember("phase").SetString(VxcAttemptPhaseName(attempt.phase));
    VxApi::VxDataTree reason = tree.AddMember("reason");
    reason.SetObject();
    reason.AddMember("kind").SetString(attempt.reason.kind);
    VxApi::VxDataTree values = reason.AddMember("values");
    values.SetArray();
    for (const std::string& value : attempt.reason.values)
    {
        values.AddItem().SetString(value);
    }
    reason.AddMember("text").SetString(attempt.reason.text);
    VxApi::VxDataTree steps = tree.AddMember("steps");
    steps.SetArray();
    for (const VxcAttemptStep& step : attempt.steps)
    {
        VxApi::VxDataTree item = steps.AddItem();
        item.SetObject();
        item.AddMember("phase").SetString(VxcAttemptPhaseName(step.phase));
        item.AddMember("time").SetString(step.time);
    }
    const std::string json = tree.ToJson(1) + "\n";
    const kStatus saved = kFile_Save(path.c_str(), json.data(), json.size());
    if (!kSuccess(saved))
    {
        Vx::Logging::Vx_Log(__LINE__, __FILE__, Vx::Logging::VX_LOG_ERROR, "VxcAttempts",
                            "The attempt record %s cannot be written: %s", path.c_str(), kStatus_Text(saved));
    }
}

void VxcAttempts::Load()
{
    void* data = nullptr;
    kSize size = 0;
    const kStatus loaded = kFile_Load(path.c_str(), &data, &size, kAlloc_App());
    if (loaded == kERROR_NOT_FOUND)
    {
        return;
    }
    if (!kSuccess(loaded))
    {
        Vx::Logging::Vx_Log(__LINE__, __FILE__, Vx::Logging::VX_LOG_ERROR, "VxcAttempts",
                            "The attempt record %s cannot be read: %s", path.c_str(), kStatus_Text(loaded));
        return;
    }
    const std::string json(static_cast<const char*>(data), size);
    kAlloc_Free(kAlloc_App(), data);
    VxcAttempt read;
    try
    {
        const VxApi::VxDataTree tree = VxApi::VxDataTree::FromJson(json);
        Phase phase = Phase::NONE;
        if (!tree.IsObject() || !PhaseNamed(Text(tree, "phase"), &phase))
        {
            VxThrow(kERROR_FORMAT, "%s", "no attempt phase");
        }
        read.id = Count(tree, "id");
        read.kind = Text(tree, "kind") == "rollback" ? VxcAttemptKind::ROLLBACK : VxcAttemptKind::UPGRADE;
        read.startedBy = Text(tree, "startedBy");
        read.fromVersion = Text(tree, "fromVersion");
        read.toVersion = Text(tree, "toVersion");
        read.phase = phase;
        if (tree.HasMember("reason") && tree.Member("reason").IsObject())
        {
            const VxApi::VxDataTree reason = tree.Member("reason");
            read.reason.kind = Text(reason, "kind");
            read.reason.text = Text(reason, "text");
            if (reason.HasMember("values") && reason.Member("values").IsArray())
            {
                const VxApi::VxDataTree values = reason.Member("values");
                for (size_t i = 0; i < values.Count(); ++i)
                {
                    read.reason.values.push_back(values.ItemAt(i).IsString() ? values.ItemAt(i).GetString()
                                                                              : std::string());
                }
            }
        }
        if (tree.HasMember("steps") && tree.Member("steps").IsArray())
        {
            const VxApi::VxDataTree steps = tree.Member("steps");
            for (size_t i = 0; i < steps.Count(); ++i)
            {
                VxcAttemptStep step;
                if (steps.ItemAt(i).IsObject() && PhaseNamed(Text(steps.ItemAt(i), "phase"), &step.phase))
                {
                    step.time = Text(steps.ItemAt(i), "time");
                    read.steps.push_back(std::move(step));
                }
            }
        }
    }
    catch (const Vx::Exception& e)
    {
        Vx::Logging::Vx_Log(__LINE__, __FILE__, Vx::Logging::VX_LOG_ERROR, "VxcAttempts",
                            "The attempt record %s cannot be read (%s); it counts as none", path.c_str(),
                            e.Describe().c_str());
        return;
    }
    std::lock_guard<std::mutex> guard(mutex);
    attempt = std::move(read);
}

} // namespace VxStdCommon
