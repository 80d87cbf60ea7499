// VxStdCommon server: the node's verdict on a package from its head.
#include <Server/VxcCheckPackageRes.h>

#include <cstdlib>
#include <string>

#include <Vx/Exception.h>
#include <VxHost/VxGetText.h>

namespace VxStdCommon
{

namespace
{

// A size sent as a number, or as the digits of a form field; 0 when absent or not a size.
k64u SizeOf(const VxApi::VxDataTree& args, const char* name)
{
    if (!args.HasMember(name))
    {
        return 0;
    }
    const VxApi::VxDataTree value = args.Member(name);
    if (value.IsInteger())
    {
        return value.GetInt() > 0 ? value.GetUInt() : 0;
    }
    if (value.IsString() && !value.GetString().empty() && value.GetString().size() < 20 &&
        value.GetString().find_first_not_of("0123456789") == std::string::npos)
    {
        return std::strtoull(value.GetString().c_str(), nullptr, 10);
    }
    return 0;
}

} // namespace

VxApi::VxDataTree VxcCheckPackageCmd::Invoke(const VxApi::RequestInfo&, const VxApi::VxDataTree& args)
{
    if (!args.HasMember("head") || !args.Member("head").IsBinary())
    {
        VxThrow(kERROR_PARAMETER, "%s", VxTr("The package's head is missing."));
    }
    Vx::Object<void*> head;
    try
    {
        head = VxcStartUpgradeCmd::GetArchive(args.Member("head").GetBinary());
    }
    catch (const Vx::Exception&)
    {
        VxThrow(kERROR_STREAM, nullptr);
    }
    const bool skip = args.HasMember("skipValidation") && args.Member("skipValidation").IsBool() &&
                      args.Member("skipValidation").GetBool();
    const VxcPackageVerdict verdict = upgrader.Verdict(head, SizeOf(args, "packageBytes"), skip);

    VxApi::VxDataTree reply;
    bool fits = true;
    VxApi::VxDataTree findings = reply.AddMember("findings");
    findings.SetArray();
    for (const VxcPackageFinding& finding : verdict.findings)
    {
        VxApi::VxDataTree item = findings.AddItem();
        item.AddMember("kind").SetString(finding.kind);
        VxApi::VxDataTree values = item.AddMember("values");
        values.SetArray();
        for (const std::string& value : finding.values)
        {
            values.AddItem().SetString(value);
        }
        item.AddMember("text").SetString(finding.text);
        item.AddMember("refuses").SetBool(finding.refuses);
        fits = fits && !finding.refuses;
    }
    reply.AddMember("fits").SetBool(fits);
    reply.AddMember("version").SetString(verdict.version);
    reply.AddMember("running").SetString(verdict.running);
    return reply;
}

} // namespace VxStdCommon
