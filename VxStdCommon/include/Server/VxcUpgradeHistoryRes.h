// VxStdCommon server: the REST resource of the node's upgrade history,
// "/internal/platform/upgradeHistory".
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <kApi/kApi.h>

#include <Base/VxStdCommonDef.h>
#include <Server/VxcUpgradeRes.h>
#include <Upgrade/VxcUpgradeHistory.h>
#include <Upgrade/VxcUpgrader.h>
#include <VxApi/Properties/Nodes/Value.h>
#include <VxRouter/Resource.h>

namespace VxStdCommon
{

constexpr const char* UPGRADE_HISTORY_PATH = "/internal/platform/upgradeHistory";

// The history document: one column per field, entry i across the columns, oldest first.
class VxStdCommonExport VxcUpgradeHistoryProps : public Vx::Properties::Structure
{
public:
    VxcUpgradeHistoryProps();

    Vx::Properties::Value<std::vector<std::string>> time;
    Vx::Properties::Value<std::vector<std::string>> fromVersion;
    Vx::Properties::Value<std::vector<std::string>> toVersion;
    Vx::Properties::Value<std::vector<std::string>> startedBy;
    Vx::Properties::Value<std::vector<std::string>> kind;
    Vx::Properties::Value<std::vector<std::string>> reasonKind;
    Vx::Properties::Value<std::vector<std::string>> outcome;
    Vx::Properties::Value<std::vector<std::string>> reason;
};

// Serves the history that the upgrader writes (one entry per attempt, its outcome told again as
// the attempt goes on), and raises UPDATED when it has changed: at the attempt's changes, and when
// a command tells it that a refused start may have added an entry. The history is the upgrader's
// when it has one, else the resource's own in the node's storage (then nobody writes it).
class VxStdCommonExport VxcUpgradeHistoryRes : public VxcUpgradeResourceBase, public VxApi::DocumentResourceBase
{
public:
    // node is borrowed and must outlive the resource.
    VxcUpgradeHistoryRes(VxcUpgrader& nodeUpgrader, kNode node);
    ~VxcUpgradeHistoryRes() override;

    void Document(const VxApi::RequestInfo& request, VxApi::ResponseInfo& response, VxApi::VxDataTree& reply) override;

    // Raises UPDATED when the history has entries this resource has not announced yet.
    void NotifyIfChanged();
    VxcUpgradeHistory& History() { return history; }

private:
    std::unique_ptr<VxcUpgradeHistory> ownHistory;
    VxcUpgradeHistory& history;
    std::atomic<k64u> announced{0};
    VxcAttempts::ChangeEventType::CallbackId attemptListener;
};

} // namespace VxStdCommon
