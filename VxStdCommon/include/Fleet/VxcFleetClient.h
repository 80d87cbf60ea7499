// VxStdCommon fleet: the node as a client of a fleet-update server's Direct Device Integration
// (DDI) API: it polls its controller resource, installs the deployments it is given through the
// node's upgrader and reports each one until it is closed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <kApi/kApi.h>

#include <Node/VxcNodeInfo.h>
#include <Base/VxStdCommonDef.h>
#include <Upgrade/VxcUpgrader.h>

namespace VxStdCommon
{

// The fleet connection as the node's settings give it (element "Fleet" of "NodeSettings.xml").
struct VxStdCommonExport VxcFleetSettings
{
    bool enabled = false;
    std::string serverUrl;
    std::string tenant = "DEFAULT";
    std::string controllerId;
    // One of the two; sent as "Authorization: TargetToken ..." or "GatewayToken ...", never logged.
    std::string targetToken;
    std::string gatewayToken;
    // Certificate authorities for https (relative to the node's folder or absolute).
    std::string caFile;
    // The server's polling sleep is kept within these bounds (seconds).
    double minPollSeconds = 10;
    double maxPollSeconds = 3600;
    // Waits after a failed request: doubled from the first up to the last, with jitter (seconds).
    double retryMinSeconds = 5;
    double retryMaxSeconds = 300;
    double connectTimeoutSeconds = 10;
    double requestTimeoutSeconds = 30;
    // A transfer that moves no byte for this long is ended.
    double stallSeconds = 20;
    k64u maxArtifactBytes = 512ull * 1024 * 1024;

    // Reads the element from the node's settings; absent: disabled. The controller id defaults to
    // the serial number. Throws Vx::Exception kERROR_FORMAT (naming the element) for a value that
    // does not convert or a connection without server URL.
    static VxcFleetSettings Read(kNode node, k32u serialNumber);

    // The wait between polls for the server's "config.polling.sleep" ("HH:MM:SS"), kept within
    // minPollSeconds..maxPollSeconds; a sleep that is missing or does not convert gives maxPollSeconds.
    double PollSeconds(const std::string& sleep) const;
    // The same for a sleep already converted to seconds (negative: missing or not convertible).
    double PollSeconds(double sleepSeconds) const;
};

// What the node page and "upgradeInfo" show of the connection.
struct VxcFleetStatus
{
    bool enabled = false;
    std::string server;
    std::string controllerId;
    // Seconds since the epoch of the last answered poll, 0 before the first.
    k64u lastPoll = 0;
    std::string lastError;
    std::string action;
    // "idle", "downloading", "downloaded", "installing", "closing", "closed"
    std::string phase = "idle";
};

class VxStdCommonExport VxcFleetClient
{
public:
    // Borrows the upgrader, the node info and the node, which outlive the client. The client
    // follows the upgrader's attempt (its event and its value): success is reported only once the
    // attempt's firmware is confirmed.
    VxcFleetClient(VxcFleetSettings settings, VxcUpgrader& upgrader, const VxcNodeInfo& nodeInfo, kNode node);
    // Stops the thread (a transfer under way ends within a fraction of a second).
    ~VxcFleetClient();
    VxcFleetClient(const VxcFleetClient&) = delete;
    VxcFleetClient& operator=(const VxcFleetClient&) = delete;

    // Starts the client's thread "Vxc.Fleet".
    void Start();
    VxcFleetStatus Status() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace VxStdCommon
