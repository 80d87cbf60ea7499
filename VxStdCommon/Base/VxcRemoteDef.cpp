// VxStdCommon: the node's self-description record as parameters.
#include <Base/VxcRemoteDef.h>

#include <VxHost/VxGetText.h>

namespace VxStdCommon
{

namespace
{

// Presents a node's self-description record as a group of read-only parameters. The constructor
// registers the fields, marks them read-only and names the choices for family and run state.
// UpdateFrom then copies a record into the parameters and UpdateTo copies them back into a record.
// A new field needs a line in each of these steps: registration, read-only flag and both copies.
const k32s ORDERING_STEP = 100;

} // namespace

VxcRemoteInfoParams::VxcRemoteInfoParams() : Vx::Params::Group("")
{
    Register("protocolVersion", protocolVersion, "", ORDERING_STEP);
    Register("serialNumber", serialNumber, "", ORDERING_STEP);
    Register("ipAddress", ipAddress, "", ORDERING_STEP);
    Register("apiPort", apiPort, "", ORDERING_STEP);
    Register("version", version, "", ORDERING_STEP);
    Register("runState", runState, "", ORDERING_STEP);
    Register("localConnected", localConnected, "", ORDERING_STEP);
    Register("remoteConnected", remoteConnected, "", ORDERING_STEP);
    Register("timeCounter", timeCounter, "", ORDERING_STEP);
    Register("family", family, "", ORDERING_STEP);
    Register("modelNumber", modelNumber, "", ORDERING_STEP);
    Register("modelDisplayName", modelDisplayName, "", ORDERING_STEP);

    // EnableReadOnly comes first because its result gives access to the flag. UpdateFrom relies on
    // Set still going through on these parameters while the flag is on.
    protocolVersion.EnableReadOnly().readOnly.Set(true);
    serialNumber.EnableReadOnly().readOnly.Set(true);
    ipAddress.EnableReadOnly().readOnly.Set(true);
    apiPort.EnableReadOnly().readOnly.Set(true);
    version.EnableReadOnly().readOnly.Set(true);
    runState.EnableReadOnly().readOnly.Set(true);
    localConnected.EnableReadOnly().readOnly.Set(true);
    remoteConnected.EnableReadOnly().readOnly.Set(true);
    timeCounter.EnableReadOnly().readOnly.Set(true);
    family.EnableReadOnly().readOnly.Set(true);
    modelNumber.EnableReadOnly().readOnly.Set(true);
    modelDisplayName.EnableReadOnly().readOnly.Set(true);

    // The accelerator and the smart camera are not sensor families and get no option.
    family.AddOption(VxcFamily::UNKNOWN, VxTr("Unknown sensor family"));
    family.AddOption(VxcFamily::S1, VxTr("S1 series line profile sensor"));
    family.AddOption(VxcFamily::S2, VxTr("S2 series line profile sensor"));
    family.AddOption(VxcFamily::S3, VxTr("S3 series LED snapshot sensor"));
    family.AddOption(VxcFamily::S200, VxTr("S200 series dual-head profile sensor"));
    family.AddOption(VxcFamily::S4, VxTr("S4 series snapshot sensor"));
    family.AddOption(VxcFamily::S5, VxTr("S5 series high-speed profile sensor"));
    family.AddOption(VxcFamily::S6, VxTr("S6 series confocal line sensor"));
    family.AddOption(VxcFamily::S7, VxTr("S7 series LED structured-light sensor"));

    // A further run state needs its own option here, or it has no display text in this list.
    runState.AddOption(VxcRunState::READY, VxTr("Ready"));
    runState.AddOption(VxcRunState::RUNNING, VxTr("Running"));
    runState.AddOption(VxcRunState::ERROR, VxTr("Error"));
}

// Overwrites all registered fields, whatever they held. The values are not compared with the
// option lists here, so a family without an option is passed on like any other.
void VxcRemoteInfoParams::UpdateFrom(const VxcRemoteInfo& info)
{
    // The parameters change one after another, so code that looks at the group in between sees a
    // mix of the old and the new record.
    protocolVersion.Set(info.protocolVersion);
    serialNumber.Set(info.serialNumber);
    ipAddress.Set(info.ipAddress);
    apiPort.Set(info.apiPort);
    version.Set(info.version);
    runState.Set(info.runState);
    localConnected.Set(info.localConnected);
    remoteConnected.Set(info.remoteConnected);
    timeCounter.Set(info.timeCounter);
    family.Set(info.family);
    modelNumber.Set(info.modelNumber);
    modelDisplayName.Set(info.modelDisplayName);
}

// The reverse of UpdateFrom, field by field. On a group that was never updated it copies the
// initial parameter values over the record.
void VxcRemoteInfoParams::UpdateTo(VxcRemoteInfo& info)
{
    info.protocolVersion = protocolVersion.Get();
    info.serialNumber = serialNumber.Get();
    info.ipAddress = ipAddress.Get();
    info.apiPort = apiPort.Get();
    info.version = version.Get();
    info.runState = runState.Get();
    info.localConnected = localConnected.Get();
    info.remoteConnected = remoteConnected.Get();
    info.timeCounter = timeCounter.Get();
    info.family = family.Get();
    info.modelNumber = modelNumber.Get();
    info.modelDisplayName = modelDisplayName.Get();
}

} // namespace VxStdCommon
