// VxStdCommon node server: what every node server holds, and the process's current one.
#pragma once

#include <memory>
#include <string>

#include <kApi/kApi.h>

#include <Node/VxcNodeController.h>
#include <VxHost/AsyncUdpSocket.h>
#include <Vx/Object.h>
#include <VxCommon/HalvexSystem.h>
#include <Base/VxStdCommonDef.h>
#include <Base/VxcRemoteDef.h>
#include <Upgrade/VxcTrial.h>
#include <Upgrade/VxcUpgrader.h>

namespace VxStdCommon
{

class VxStdCommonExport VxcNodeServer
{
public:
    // The current server, or null. Not to be called while a server is being built or destroyed.
    static VxcNodeServer* GetInstance();

    // The arguments are for subclasses (KronaServer keeps what it needs); the base uses none.
    VxcNodeServer(VxCommon::HalvexSystem& system, k32u apiPort, std::string version);
    virtual ~VxcNodeServer();
    VxcNodeServer(const VxcNodeServer&) = delete;
    VxcNodeServer& operator=(const VxcNodeServer&) = delete;

    // A new record each time; throws what the controller throws.
    std::unique_ptr<VxcRemoteInfo> GetInfo() const;
    // Valid only when IsControllerCreated().
    VxcNodeController& GetController();
    bool IsControllerCreated() const;
    // Valid only when a subclass created the upgrader.
    VxcUpgrader& Upgrader();
    // The trial of the firmware last installed, or null when a subclass made none. The host calls
    // its Watch once the node serves, and its Stop before it takes the server down.
    VxcTrial* Trial() { return trial.get(); }

protected:
    // The node's history of upgrade attempts: the trial, the upgrader and its resources write it.
    std::unique_ptr<VxcUpgradeHistory> history;
    // Made first after the history (its start may switch the firmware back) and destroyed before it.
    std::unique_ptr<VxcTrial> trial;
    std::unique_ptr<VxcNodeController> controller;
    std::unique_ptr<VxcUpgrader> upgrader;
    // For subclasses that run a datagram service; no server of this library opens them.
    Vx::Object<void*> recvBuffer;
    Vx::Object<void*> recvSerializer;
    Vx::Object<void*> sendBuffer;
    Vx::Object<void*> sendSerializer;
    Vx::AsyncUdpSocket udpServer;

    static VxcNodeServer* instance;
};

} // namespace VxStdCommon
