// VxStdCommon server: the upgrade history's resource.
#include <Server/VxcUpgradeHistoryRes.h>

#include <Upgrade/VxcLogText.h>

#include <utility>

#include <Vx/Exception.h>
#include <Vx/Logging.h>

namespace VxStdCommon
{

namespace
{

const size_t CLIENT_TEXT_LIMIT = 64;

std::string Printable(const std::string& text, size_t limit)
{
    std::string kept;
    for (unsigned char c : text)
    {
        if (kept.size() == limit)
        {
            break;
        }
        kept += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    }
    return kept;
}

} // namespace

std::string VxcUpgradeClientOf(const VxApi::RequestInfo& request)
{
    for (const char* header : {"x-vx-client", "user-agent"})
    {
        auto found = request.headers.find(header);
        if (found != request.headers.end() && !found->second.empty())
        {
            return Printable(found->second, CLIENT_TEXT_LIMIT);
        }
    }
    return "unknown";
}

VxcUpgradeHistoryProps::VxcUpgradeHistoryProps() : Vx::Properties::Structure(true)
{
    Register("time", time);
    Register("fromVersion", fromVersion);
    Register("toVersion", toVersion);
    Register("startedBy", startedBy);
    Register("outcome", outcome);
    Register("reason", reason);
}

VxcUpgradeHistoryRes::VxcUpgradeHistoryRes(VxcUpgrader& nodeUpgrader, kNode localNode)
    : VxcUpgradeResourceBase(nodeUpgrader), node(localNode),
      ownHistory(nodeUpgrader.History() != nullptr
                     ? std::unique_ptr<VxcUpgradeHistory>()
                     : std::make_unique<VxcUpgradeHistory>(std::string(kNode_StoragePath(localNode)) + "/" +
                                                           UPGRADE_HISTORY_FILE)),
      history(nodeUpgrader.History() != nullptr ? *nodeUpgrader.History() : *ownHistory)
{
    startListener = upgrader.StartEvent().AddListener([this] { OnStart(); });
    stopListener = upgrader.StopEvent().AddListener([this](bool successful) { OnStop(successful); });
    // A rollback is written by the trial; its clients hear of it here.
    if (upgrader.Trial() != nullptr)
    {
        trialListener = upgrader.Trial()->ChangeEvent().AddListener(
            [this] { notificationEvent.Notify(*this, VxApi::EventType::UPDATED, UPGRADE_HISTORY_PATH); });
    }
}

VxcUpgradeHistoryRes::~VxcUpgradeHistoryRes()
{
    upgrader.StartEvent().RemoveListener(startListener);
    upgrader.StopEvent().RemoveListener(stopListener);
    if (upgrader.Trial() != nullptr)
    {
        upgrader.Trial()->ChangeEvent().RemoveListener(trialListener);
    }
}

void VxcUpgradeHistoryRes::Document(const VxApi::RequestInfo& request, VxApi::ResponseInfo&, VxApi::VxDataTree& reply)
{
    VxcUpgradeHistoryProps props;
    std::vector<std::string> columns[6];
    for (const VxcUpgradeHistoryEntry& entry : history.Entries())
    {
        columns[0].push_back(entry.time);
        columns[1].push_back(entry.fromVersion);
        columns[2].push_back(entry.toVersion);
        columns[3].push_back(entry.startedBy);
        columns[4].push_back(entry.outcome);
        // Kept as written (a rollback's reason, an outcome in English); read in the request's language.
        columns[5].push_back(VxcLogText(entry.reason));
    }
    props.time = columns[0];
    props.fromVersion = columns[1];
    props.toVersion = columns[2];
    props.startedBy = columns[3];
    props.outcome = columns[4];
    props.reason = columns[5];
    VxApi::VxDataTree tree = reply;
    NodeToVxDataTree(props, request, tree, true);
}

void VxcUpgradeHistoryRes::Starting(const std::string& client)
{
    std::lock_guard<std::mutex> guard(startedByMutex);
    starting[std::this_thread::get_id()] = client;
}

// Inside the upgrader's Start, on the thread that called it, once the attempt is sure to run.
void VxcUpgradeHistoryRes::OnStart()
{
    // Before the install: once it switches, the node runs the new version.
    std::string from = RunningVersion();
    // A start that no request announced is the holder's (the fleet client).
    const std::string holder = StarterWithoutClient();
    std::lock_guard<std::mutex> guard(startedByMutex);
    startedFrom = std::move(from);
    auto found = starting.find(std::this_thread::get_id());
    startedBy = found != starting.end() ? found->second : holder;
}

std::string VxcUpgradeHistoryRes::StarterWithoutClient() const
{
    const std::string holder = upgrader.Holder();
    return holder.empty() ? "unknown" : holder;
}

void VxcUpgradeHistoryRes::Started(const Vx::Exception* refused)
{
    std::string client;
    {
        std::lock_guard<std::mutex> guard(startedByMutex);
        auto found = starting.find(std::this_thread::get_id());
        if (found != starting.end())
        {
            client = std::move(found->second);
            starting.erase(found);
        }
    }
    if (refused == nullptr)
    {
        return;
    }
    VxcUpgradeRecord attempt = upgrader.LastAttempt();
    VxcUpgradeHistoryEntry entry;
    entry.fromVersion = RunningVersion();
    // Refused for the state alone, the package was never looked at.
    entry.toVersion = refused->Status() == kERROR_STATE ? std::string() : attempt.upgradeVersion;
    entry.startedBy = client.empty() ? "unknown" : client;
    entry.outcome = HISTORY_REFUSED;
    // The refusal is worded in the refused client's language; the history keeps it in English, in
    // which every reader's language is made from it.
    entry.reason =
        refused->HasMessage() ? VxcLogTextIn(refused->Message(), "en") : std::string(kStatus_Text(refused->Status()));
    Record(std::move(entry));
}

// On the upgrader's runner thread, before the node reset that follows a success is asked for.
void VxcUpgradeHistoryRes::OnStop(bool successful)
{
    VxcUpgradeRecord attempt = upgrader.LastAttempt();
    VxcUpgradeHistoryEntry entry;
    entry.toVersion = attempt.upgradeVersion;
    {
        std::lock_guard<std::mutex> guard(startedByMutex);
        entry.fromVersion = startedFrom;
        entry.startedBy = startedBy.empty() ? "unknown" : startedBy;
        startedBy.clear();
    }
    entry.outcome = successful ? HISTORY_SUCCEEDED : HISTORY_FAILED;
    entry.reason = successful ? std::string() : attempt.statusMessage;
    Record(std::move(entry));
}

std::string VxcUpgradeHistoryRes::RunningVersion() const
{
    kNodeInfo info{};
    kText32 text = "";
    if (!kSuccess(kNode_Info(node, &info)) || !kSuccess(kVersion_Format(info.appVersion, text, sizeof(text))))
    {
        return std::string();
    }
    return text;
}

void VxcUpgradeHistoryRes::Record(VxcUpgradeHistoryEntry entry)
{
    try
    {
        history.Append(std::move(entry));
    }
    catch (const Vx::Exception& e)
    {
        Vx::Logging::Vx_Log(__LINE__, __FILE__, Vx::Logging::VX_LOG_ERROR, "UpgradeHistory",
                            "The upgrade history cannot be written: %s", e.Describe().c_str());
        return;
    }
    notificationEvent.Notify(*this, VxApi::EventType::UPDATED, UPGRADE_HISTORY_PATH);
}

} // namespace VxStdCommon
