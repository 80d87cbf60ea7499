// VxStdCommon node: one node on the host, its run state, address, connections and self-description.
#include <Node/VxcNodeController.h>

#include <cstring>

#include <Vx/Exception.h>
#include <Vx/Logging.h>
#include <VxHost/VxGetText.h>
#include <VxUtils/VcUtils.h>

namespace VxStdCommon
{

namespace
{

// Answers questions about one node and keeps the state of its local and remote connections. The
// node info is not created here: a derived class loads it and sets nodeInfo, and until then
// NodeInfo and NodeInfoProps throw. Run state, time counter and address are asked of the node on
// each call, so a snapshot from NodeInfoProps holds the values of that moment.
const k32u PROTOCOL_VERSION = 1;

} // namespace

VxcNodeController::VxcNodeController(kNode nodeHandle, k32u port, std::string versionText)
    : storage(nodeHandle), node(nodeHandle), apiPort(port), version(std::move(versionText))
{
    // This flag picks the "local" or "remote" prefix when GetConnectionToken builds a token.
    localConnection.isRemote = false;
    remoteConnection.isRemote = true;
}

VxcNodeController::~VxcNodeController() = default;

const VxcNodeInfo& VxcNodeController::NodeInfo() const
{
    if (!nodeInfo)
    {
        VxThrow(kERROR_STATE, "The controller has no node info.");
    }
    return *nodeInfo;
}

std::unique_ptr<VxcRemoteInfo> VxcNodeController::NodeInfoProps() const
{
    // Fetched first, so a controller without node info throws before any of the snapshot is built.
    const VxcNodeInfo& info = NodeInfo();
    auto props = std::make_unique<VxcRemoteInfo>();
    props->protocolVersion = PROTOCOL_VERSION;
    props->serialNumber = std::to_string(info.SerialNumber());
    kChar address[128];
    VxTest(kIpAddress_Format(IpAddress(), address, sizeof(address)));
    props->ipAddress = address;
    props->apiPort = apiPort;
    props->version = version;
    // This can refresh the node, because RunState tries to repair an inconsistent state before it
    // answers.
    props->runState = RunState();
    props->localConnected = localConnection.connected;
    props->remoteConnected = remoteConnection.connected;
    props->timeCounter = TimeCounter();
    props->family = info.Family();
    props->modelNumber = info.ModelNumberString();
    props->modelDisplayName = info.ModelDisplayName();
    return props;
}

VxcNodeController::ConnectionState VxcNodeController::GetRemoteConnectionState() const
{
    return remoteConnection;
}

VxcRunState VxcNodeController::RunState() const
{
    if (kNode_State(node) == kNODE_STATE_INCONSISTENT)
    {
        Vx::Logging::Vx_Log(__LINE__, __FILE__, Vx::Logging::VX_LOG_ROUTINE, __func__,
                            "Inconsistent node state detected, attempt to fix by refresh.");
        if (kNode_Refresh(node) != kOK)
        {
            return VxcRunState::ERROR;
        }
    }
    // The state is read again because the refresh may have changed it. A node still inconsistent
    // after a successful refresh falls to the default and reports ERROR.
    switch (kNode_State(node))
    {
    case kNODE_STATE_READY: return VxcRunState::READY;
    case kNODE_STATE_RUNNING: return VxcRunState::RUNNING;
    default: return VxcRunState::ERROR;
    }
}

k64u VxcNodeController::TimeCounter() const
{
    return kNode_TimeCounter(node);
}

kIpAddress VxcNodeController::IpAddress() const
{
    kIpAddress address;
    std::memset(&address, 0, sizeof(address));
    if (!VcUtils_GetFirstNetInterfaceAddress(kNode_Net(node), &address))
    {
        // Cleared again in case the failed lookup wrote part of an address. The caller gets an
        // all-zero address, not an exception.
        std::memset(&address, 0, sizeof(address));
    }
    return address;
}

std::string VxcNodeController::GetConnectionToken(ConnectionState& state)
{
    // For a local state with systemId "A" and tokenSeqNum 5 this gives "local-A-5", and the next
    // call gives "local-A-6". The token is only returned: state.token, which GetConnectionState
    // compares, is not set here.
    std::string token = std::string(state.isRemote ? "remote" : "local") + "-" + state.systemId + "-" +
                        std::to_string(state.tokenSeqNum);
    ++state.tokenSeqNum;
    return token;
}

VxcNodeController::ConnectionState& VxcNodeController::GetConnectionState(const std::string& token)
{
    // The connected flag is tested as well, so a token left over from a closed connection is
    // refused. The result refers to the member itself, so changes made through it persist.
    if (localConnection.connected && localConnection.token == token)
    {
        return localConnection;
    }
    if (remoteConnection.connected && remoteConnection.token == token)
    {
        return remoteConnection;
    }
    VxThrow(kERROR_TOKEN, VxTr("Invalid connection token %s."), token.c_str());
}

} // namespace VxStdCommon
