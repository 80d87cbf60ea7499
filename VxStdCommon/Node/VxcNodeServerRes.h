// VxStdCommon node server: the platform REST resources under "/internal/platform/".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <kApi/kApi.h>

#include <Node/VxcNodeController.h>
#include <VxApi/Object.h>
#include <VxApi/Params/Params.h>
#include <VxApi/Properties/Nodes/Value.h>
#include <VxApi/Resource.h>
#include <VxApi/ResourceRouter.h>
#include <VxStdCommon/VxStdCommonDef.h>
#include <VxStdCommon/VxcUpgrader.h>

namespace VxStdCommon
{

enum VxcUpgradeState : k32s
{
    FAILED = -1,
    COMPLETED = 0,
    RUNNING = 1,
};

class VxStdCommonExport VxcUpgradeStatusProps : public Vx::Params::Group
{
public:
    VxcUpgradeStatusProps();

    Vx::Params::Enum<VxcUpgradeState> state;
    Vx::Params::Value<unsigned int> percentComplete;
};

class VxStdCommonExport VxcUpgradeLogProps : public Vx::Properties::Structure
{
public:
    VxcUpgradeLogProps();

    Vx::Properties::Value<std::vector<std::string>> entries;
};

class VxStdCommonExport VxcUpgradeInfoProps : public Vx::Properties::Structure
{
public:
    VxcUpgradeInfoProps();

    Vx::Properties::Value<std::string> extendedId;
};

class VxStdCommonExport VxcStartUpgradeCmdArgs : public Vx::Properties::Structure
{
public:
    VxcStartUpgradeCmdArgs();

    Vx::Properties::Value<bool> skipValidation;
};

class VxStdCommonExport VxcControllerResourceBase
{
public:
    explicit VxcControllerResourceBase(VxcNodeController& nodeController) : controller(nodeController) {}

protected:
    VxcNodeController& controller;
};

class VxStdCommonExport VxcUpgradeResourceBase
{
public:
    explicit VxcUpgradeResourceBase(VxcUpgrader& nodeUpgrader) : upgrader(nodeUpgrader) {}

protected:
    VxcUpgrader& upgrader;
};

class VxStdCommonExport VxcUpgradeInfoRes : public VxcControllerResourceBase, public VxApi::DocumentResourceBase
{
public:
    using VxcControllerResourceBase::VxcControllerResourceBase;
    void Document(const VxApi::RequestInfo& request, VxApi::ResponseInfo& response, VxApi::VxDataTree& reply) override;
};

class VxStdCommonExport VxcStartUpgradeCmd : public VxcUpgradeResourceBase, public VxApi::CommandResourceBase
{
public:
    using VxApi::CommandResourceBase::Invoke;
    using VxcUpgradeResourceBase::VxcUpgradeResourceBase;
    // Starts an upgrade with the "package" bytes; -984 for a missing, non-binary or unreadable
    // package, -997 for a "skipValidation" that is not a Boolean, else what VxcUpgrader::Start throws.
    VxApi::VxDataTree Invoke(const VxApi::RequestInfo& request, const VxApi::VxDataTree& args) override;

    // An archive read from the array's own bytes (not copied); throws the runtime's status.
    static Vx::Object<void*> GetArchive(const Vx::Properties::ByteVector& binary);
};

class VxStdCommonExport VxcUpgradeStatusRes : public VxcUpgradeResourceBase, public VxApi::DocumentResourceBase
{
public:
    explicit VxcUpgradeStatusRes(VxcUpgrader& nodeUpgrader);
    ~VxcUpgradeStatusRes() override;
    void Document(const VxApi::RequestInfo& request, VxApi::ResponseInfo& response, VxApi::VxDataTree& reply) override;

private:
    void OnUpgradeStatusUpdatedEvent();

    VxcUpgrader::StartEventType::CallbackId upgradeStartStatusUpdatedEventCbId;
    VxcUpgrader::StopEventType::CallbackId upgradeStopStatusUpdatedEventCbId;
};

class VxStdCommonExport VxcUpgradeLogRes : public VxcUpgradeResourceBase, public VxApi::DocumentResourceBase
{
public:
    using VxcUpgradeResourceBase::VxcUpgradeResourceBase;
    void Document(const VxApi::RequestInfo& request, VxApi::ResponseInfo& response, VxApi::VxDataTree& reply) override;
};

class VxStdCommonExport VxcNodeServerInfoRes : public VxcControllerResourceBase, public VxApi::DocumentResourceBase
{
public:
    using VxcControllerResourceBase::VxcControllerResourceBase;
    void Document(const VxApi::RequestInfo& request, VxApi::ResponseInfo& response, VxApi::VxDataTree& reply) override;
};

class VxStdCommonExport VxcNodeServerResources
{
public:
    // Builds the five resources and registers them on router; throws what a construction or a
    // registration throws, after destroying what was built.
    VxcNodeServerResources(VxApi::ResourceRouter& router, VxcNodeController& controller, k32u apiPort,
                           VxcUpgrader& upgrader);
    // Does not unregister: the router must no longer reach the resources.
    ~VxcNodeServerResources() = default;
    VxcNodeServerResources(const VxcNodeServerResources&) = delete;
    VxcNodeServerResources& operator=(const VxcNodeServerResources&) = delete;

private:
    VxcUpgradeInfoRes upgradeInfo;
    VxcStartUpgradeCmd startUpgradeCmd;
    VxcUpgradeStatusRes upgradeProgress;
    VxcUpgradeLogRes upgradeLogs;
    VxcNodeServerInfoRes nodeInfo;
};

} // namespace VxStdCommon
