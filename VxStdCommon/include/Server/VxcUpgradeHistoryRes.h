// VxStdCommon server: the REST resource of the node's upgrade history,
// "/internal/platform/upgradeHistory", which also records who starts each attempt.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

// Who sent a request, for the history: its X-Vx-Client header, else its User-Agent, else
// "unknown"; printable ASCII, at most 64 characters.
VxStdCommonExport std::string VxcUpgradeClientOf(const VxApi::RequestInfo& request);

// The history document: one column per field, entry i across the columns, oldest first.
class VxStdCommonExport VxcUpgradeHistoryProps : public Vx::Properties::Structure
{
public:
    VxcUpgradeHistoryProps();

    Vx::Properties::Value<std::vector<std::string>> time;
    Vx::Properties::Value<std::vector<std::string>> fromVersion;
    Vx::Properties::Value<std::vector<std::string>> toVersion;
    Vx::Properties::Value<std::vector<std::string>> startedBy;
    Vx::Properties::Value<std::vector<std::string>> outcome;
    Vx::Properties::Value<std::vector<std::string>> reason;
};

// Serves the history and writes it: a start that the upgrader refuses (Started), and the end of
// every attempt that ran (from the upgrader's stop event). The history is the upgrader's when it
// has one (the trial writes its rollbacks there), else the resource's own in the node's storage.
class VxStdCommonExport VxcUpgradeHistoryRes : public VxcUpgradeResourceBase, public VxApi::DocumentResourceBase
{
public:
    // Keeps the history in node's storage; node is borrowed and must outlive the resource.
    VxcUpgradeHistoryRes(VxcUpgrader& nodeUpgrader, kNode node);
    ~VxcUpgradeHistoryRes() override;

    void Document(const VxApi::RequestInfo& request, VxApi::ResponseInfo& response, VxApi::VxDataTree& reply) override;

    // On the thread that calls the upgrader's Start, before it: who starts the attempt that may
    // follow ("fleet" for the fleet client). An attempt started without it is "unknown".
    void Starting(const std::string& startedBy);
    // After Start on the same thread: refused is null when it started, else what it threw (the
    // refusal is recorded). Never throws (a history that cannot be written is logged).
    void Started(const Vx::Exception* refused);
    VxcUpgradeHistory& History() { return history; }
    // Who a start without a client of its own is recorded as started by: the upgrader's holder
    // ("fleet"), else "unknown".
    std::string StarterWithoutClient() const;

private:
    void OnStart();
    void OnStop(bool successful);
    void Record(VxcUpgradeHistoryEntry entry);
    // The version of the firmware the node runs now ("" when it cannot be read).
    std::string RunningVersion() const;

    kNode node;
    std::unique_ptr<VxcUpgradeHistory> ownHistory;
    VxcUpgradeHistory& history;
    std::mutex startedByMutex;
    // Who is starting, per thread calling Start (a refused start never takes a running attempt's
    // place), and who started the attempt that runs.
    std::map<std::thread::id, std::string> starting;
    std::string startedBy;
    std::string startedFrom;
    VxcUpgrader::StartEventType::CallbackId startListener;
    VxcUpgrader::StopEventType::CallbackId stopListener;
    VxcTrial::ChangeEventType::CallbackId trialListener;
};

} // namespace VxStdCommon
