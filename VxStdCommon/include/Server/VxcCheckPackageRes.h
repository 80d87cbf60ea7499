// VxStdCommon server: the command that asks the node, before an upload, what it would say of a
// package, "/internal/platform/commands/checkPackage".
#pragma once

#include <Base/VxStdCommonDef.h>
#include <Server/VxcUpgradeRes.h>
#include <Upgrade/VxcUpgrader.h>
#include <VxRouter/Resource.h>

namespace VxStdCommon
{

constexpr const char* CHECK_PACKAGE_PATH = "/internal/platform/commands/checkPackage";

// Takes the package's head ("head": its appinfo, manifest and signature members as an archive of
// their own, a few KiB; "packageBytes": the whole package's size, optional; "skipValidation",
// optional) and answers the node's verdict by the checks a start makes: {"fits", "version",
// "running", "findings": [{"kind", "values", "text", "refuses"}]}. Changes nothing. kERROR_PARAMETER
// (400) without a binary "head", kERROR_STREAM (400) for one that is not an archive.
class VxStdCommonExport VxcCheckPackageCmd : public VxcUpgradeResourceBase, public VxApi::CommandResourceBase
{
public:
    using VxApi::CommandResourceBase::Invoke;
    using VxcUpgradeResourceBase::VxcUpgradeResourceBase;
    VxApi::VxDataTree Invoke(const VxApi::RequestInfo& request, const VxApi::VxDataTree& args) override;
};

} // namespace VxStdCommon
