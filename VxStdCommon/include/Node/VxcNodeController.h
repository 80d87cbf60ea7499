// VxStdCommon node: one node on the host, its run state, address, connections and self-description.
#pragma once

#include <memory>
#include <string>

#include <kApi/kApi.h>
#include <kApi/kNode.h>

#include <Node/VxcNodeInfo.h>
#include <VxCommon/NodeStorage.h>
#include <Base/VxStdCommonDef.h>
#include <Base/VxcRemoteDef.h>

namespace VxStdCommon
{

// Takes no locks: calls from several threads read only, except token issue (see
// GetConnectionToken).
class VxStdCommonExport VxcNodeController
{
public:
    // One client connection.
    struct ConnectionState
    {
        bool isRemote = false;
        bool connected = false;
        std::string systemId;
        std::string token;
        k32u tokenSeqNum = 0;
        std::string remoteControllerAppId;
        std::string remoteControllerIpAddress;
        k16u remoteControllerCtrlPort = 0;
        k16u remoteControllerWebPort = 0;
    };

    // Borrows node, which must outlive the controller; the node info is left to the subclass.
    VxcNodeController(kNode node, k32u apiPort, std::string version);
    virtual ~VxcNodeController();
    VxcNodeController(const VxcNodeController&) = delete;
    VxcNodeController& operator=(const VxcNodeController&) = delete;

    // The owned node info; throws Vx::Exception (kERROR_STATE) when the subclass made none.
    const VxcNodeInfo& NodeInfo() const;
    // A new self-description; throws Vx::Exception only when the address cannot be formatted.
    std::unique_ptr<VxcRemoteInfo> NodeInfoProps() const;
    ConnectionState GetRemoteConnectionState() const;
    // From the Halvex node state; an inconsistent node is refreshed first. Never throws.
    VxcRunState RunState() const;
    // The node's time counter, in microseconds.
    k64u TimeCounter() const;
    // The node's first network address, or the empty address (version 0) when it has none.
    kIpAddress IpAddress() const;

protected:
    // The next token of the connection ("local-<systemId>-<n>" / "remote-<systemId>-<n>"); not
    // stored. Callers issuing tokens from several threads must serialise the calls.
    std::string GetConnectionToken(ConnectionState& state);
    // The connected connection holding token; throws Vx::Exception kERROR_TOKEN when there is none.
    ConnectionState& GetConnectionState(const std::string& token);

    std::unique_ptr<VxcNodeInfo> nodeInfo;
    VxCommon::NodeStorage storage;
    kNode node;
    ConnectionState localConnection;
    ConnectionState remoteConnection;

private:
    k32u apiPort;
    std::string version;
};

} // namespace VxStdCommon
