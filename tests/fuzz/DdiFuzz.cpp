// libFuzzer target: any bytes as a document of the fleet server (hawkBit DDI), read as the fleet
// client reads each of its answers: the controller base (polling sleep, the configData,
// deploymentBase and cancelAction links and the action ids in them), a deployment (its handling
// and its one artifact, under the client's default limit and a small one) and a cancel (its stop
// id). Nothing may leak; a sleep is read only from "H:MM:SS" digits; an action id is one path
// segment; an artifact is taken with a link, a SHA-256 of 64 lower-case hexadecimal digits and a
// size within the limit, or refused with kERROR_FORMAT.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <kApi/kApi.h>

#include "FuzzSupport.h"

#include <Vx/Exception.h>
#include <VxHost/VxDataTree.h>
#include <Fleet/VxcFleetDocuments.h>

namespace
{

using namespace VxStdCommon;

using Fuzz::Require;

using Fuzz::LeakCheck;

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Digits, a colon, digits, a colon, digits: the only text a sleep may come from.
bool SleepForm(const std::string& text)
{
    size_t colons = 0;
    bool digitBefore = false;
    for (char c : text)
    {
        if (c == ':')
        {
            if (!digitBefore)
            {
                return false;
            }
            ++colons;
            digitBefore = false;
        }
        else if (IsDigit(c))
        {
            digitBefore = true;
        }
        else
        {
            return false;
        }
    }
    return colons == 2 && digitBefore;
}

void CheckActionId(const std::string& href)
{
    const std::string id = VxcDdiActionId(href);
    Require(id.find_first_of("/?#") == std::string::npos, "an action id is one path segment");
    Require(id.size() <= href.size(), "an action id is part of its link");
}

void CheckArtifact(const VxApi::VxDataTree& answer, k64u maxBytes)
{
    try
    {
        const VxcDdiArtifact artifact = VxcDdiPickArtifact(answer, maxBytes);
        Require(!artifact.url.empty(), "a taken artifact has its link");
        Require(artifact.size > 0 && artifact.size <= maxBytes, "a taken artifact's size is within the limit");
        Require(artifact.sha256.size() == 64, "a SHA-256 has 64 digits");
        for (char c : artifact.sha256)
        {
            Require(IsDigit(c) || (c >= 'a' && c <= 'f'), "a SHA-256 is lower-case hexadecimal");
        }
    }
    catch (const Vx::Exception& e)
    {
        Require(e.Status() == kERROR_FORMAT, "an artifact is refused with kERROR_FORMAT");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    LeakCheck leakCheck;
    VxApi::VxDataTree answer;
    try
    {
        answer = VxApi::VxDataTree::FromJson(std::string(reinterpret_cast<const char*>(data), size));
    }
    catch (const Vx::Exception&)
    {
        return 0;
    }

    const VxcDdiControllerBase base = VxcDdiReadControllerBase(answer);
    const std::string sleepText =
        VxcDdiStringAt(VxcDdiObjectAt(VxcDdiObjectAt(answer, "config"), "polling"), "sleep");
    if (base.sleepSeconds != -1)
    {
        Require(std::isfinite(base.sleepSeconds) && base.sleepSeconds >= 0, "a sleep is a number of seconds");
        Require(SleepForm(sleepText), "a sleep is read only from H:MM:SS digits");
    }
    CheckActionId(base.configData);
    CheckActionId(base.deploymentBase);
    CheckActionId(base.cancelAction);

    const VxcDdiDeployment deployment = VxcDdiReadDeployment(answer);
    (void)deployment;
    // The client's default limit (MaxArtifactBytes), and one that small test artifacts exceed.
    CheckArtifact(answer, 512ull * 1024 * 1024);
    CheckArtifact(answer, 4096);

    const std::string stopId = VxcDdiReadStopId(answer);
    (void)stopId;
    return 0;
}
