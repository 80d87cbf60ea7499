// VxStdCommon: the node's self-description record, its enumerations and its parameter group.
#pragma once

#include <string>

#include <kApi/kApi.h>

#include <VxApi/Params/Params.h>
#include <Base/VxStdCommonDef.h>

namespace VxStdCommon
{

// Product family; the numbers are exchanged with peers, as signed 32-bit integers.
enum class VxcFamily : k32s
{
    UNKNOWN = 0,
    S1 = 1,
    S2 = 2,
    S3 = 3,
    S200 = 4,
    S5 = 5,
    Krona = 6,
    S7 = 7,
    S6 = 102,
    S4 = 105,
    SmartCamera = 200,
};

// Travels as a signed 32-bit integer, as the family does.
enum class VxcRunState : k32s
{
    READY = 0,
    RUNNING = 1,
    ERROR = 2,
};

// A node as a connecting peer sees it: positive normal states, -100 and -99 errors, -200 to -192
// validation refusals.
enum class VxcConnectionState : k32s
{
    HOST = 5,
    INITIALIZING = 4,
    CONNECTING = 3,
    CONNECTABLE = 2,
    CONNECTED = 1,
    ERROR_CONNECTION = -100,
    ERROR_MISSING = -99,
    VALIDATION_ALREADY_CONNECTED = -200,
    VALIDATION_INVALID_STATE = -199,
    VALIDATION_VERSION = -198,
    VALIDATION_MODEL = -197,
    VALIDATION_TOO_MANY = -196,
    VALIDATION_RUNNING_STATE = -193,
    VALIDATION_LOCAL_DUPLICATE = -192,
};

struct VxcRemoteInfo
{
    k32u protocolVersion = 0;
    std::string serialNumber;
    std::string ipAddress;
    k32u apiPort = 0;
    std::string version;
    VxcRunState runState = VxcRunState::READY;
    bool localConnected = false;
    bool remoteConnected = false;
    k64u timeCounter = 0;
    VxcFamily family = VxcFamily::UNKNOWN;
    std::string modelNumber;
    std::string modelDisplayName;
};

// The record as read-only parameters, one per field, in field order.
class VxStdCommonExport VxcRemoteInfoParams : public Vx::Params::Group
{
public:
    VxcRemoteInfoParams();

    // Sets each parameter from its field; only a changed value raises its change event.
    void UpdateFrom(const VxcRemoteInfo& info);
    void UpdateTo(VxcRemoteInfo& info);

    Vx::Params::Value<k32u> protocolVersion;
    Vx::Params::Value<std::string> serialNumber;
    Vx::Params::Value<std::string> ipAddress;
    Vx::Params::Value<k32u> apiPort;
    Vx::Params::Value<std::string> version;
    Vx::Params::Enum<VxcRunState> runState;
    Vx::Params::Value<bool> localConnected;
    Vx::Params::Value<bool> remoteConnected;
    // The property model's 64-bit unsigned type.
    Vx::Params::Value<unsigned long long> timeCounter;
    Vx::Params::Enum<VxcFamily> family;
    Vx::Params::Value<std::string> modelNumber;
    Vx::Params::Value<std::string> modelDisplayName;
};

} // namespace VxStdCommon
