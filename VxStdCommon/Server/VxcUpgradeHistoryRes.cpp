// VxStdCommon server: the upgrade history's resource.
#include <Server/VxcUpgradeHistoryRes.h>

#include <Upgrade/VxcLogText.h>

#include <utility>

#include <Vx/Exception.h>
#include <Vx/Logging.h>

namespace VxStdCommon
{

VxcUpgradeHistoryProps::VxcUpgradeHistoryProps() : Vx::Properties::Structure(true)
{
    Register("time", time);
    Register("fromVersion", fromVersion);
    Register("toVersion", toVersion);
    Register("startedBy", startedBy);
    Register("kind", kind);
    Register("reasonKind", reasonKind);
    Register("outcome", outcome);
    Register("reason", reason);
}

VxcUpgradeHistoryRes::VxcUpgradeHistoryRes(VxcUpgrader& nodeUpgrader, kNode localNode)
    : VxcUpgradeResourceBase(nodeUpgrader),
      ownHistory(nodeUpgrader.History() != nullptr
                     ? std::unique_ptr<VxcUpgradeHistory>()
                     : std::make_unique<VxcUpgradeHistory>(std::string(kNode_StoragePath(localNode)) + "/" +
                                                           UPGRADE_HISTORY_FILE)),
      history(nodeUpgrader.History() != nullptr ? *nodeUpgrader.History() : *ownHistory)
{
    announced = history.Revision();
    // The upgrader tells the history before any other listener hears of the change.
    attemptListener = upgrader.AttemptEvent().AddListener([this](const VxcAttempt&) { NotifyIfChanged(); });
}

VxcUpgradeHistoryRes::~VxcUpgradeHistoryRes()
{
    upgrader.AttemptEvent().RemoveListener(attemptListener);
}

void VxcUpgradeHistoryRes::NotifyIfChanged()
{
    const k64u now = history.Revision();
    if (announced.exchange(now) != now)
    {
        notificationEvent.Notify(*this, VxApi::EventType::UPDATED, UPGRADE_HISTORY_PATH);
    }
}

void VxcUpgradeHistoryRes::Document(const VxApi::RequestInfo& request, VxApi::ResponseInfo&, VxApi::VxDataTree& reply)
{
    VxcUpgradeHistoryProps props;
    std::vector<std::string> columns[8];
    for (const VxcUpgradeHistoryEntry& entry : history.Entries())
    {
        columns[0].push_back(entry.time);
        columns[1].push_back(entry.fromVersion);
        columns[2].push_back(entry.toVersion);
        columns[3].push_back(entry.startedBy);
        columns[4].push_back(entry.outcome);
        // Kept as written (a rollback's reason, an outcome in English); read in the request's language.
        columns[5].push_back(VxcLogText(entry.reason));
        columns[6].push_back(entry.kind);
        // The reason as a code ("validation", "healthExit", "requested", ...), for clients that decide.
        columns[7].push_back(entry.reasonKind);
    }
    props.time = columns[0];
    props.fromVersion = columns[1];
    props.toVersion = columns[2];
    props.startedBy = columns[3];
    props.outcome = columns[4];
    props.reason = columns[5];
    props.kind = columns[6];
    props.reasonKind = columns[7];
    VxApi::VxDataTree tree = reply;
    NodeToVxDataTree(props, request, tree, true);
}

} // namespace VxStdCommon
