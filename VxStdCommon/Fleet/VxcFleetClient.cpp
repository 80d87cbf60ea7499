// VxStdCommon fleet: the DDI client. One thread ("Vxc.Fleet") polls, downloads, hands the package
// to the upgrader and sends feedback; the REST resources only read its status. What to do and say
// is decided in one place (VxcFleetDecide); this file carries it out. What it has reported for an
// action is on disk ("FleetAction.xml") before and after each step, so a restarted node finishes
// the report it began and never sends a second, different result.
#include <Fleet/VxcFleetClient.h>

#include "VxcFleetDecision.h"
#include "VxcFleetDocuments.h"

#include <pthread.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

#include <Vx/Boundary.h>
#include <Vx/Exception.h>
#include <Vx/Logging.h>
#include <Vx/Text.h>
#include <VxHost/HttpClient.h>
#include <VxHost/VxDataTree.h>
#include <VxHost/VxGetText.h>

namespace VxStdCommon
{

namespace
{

using namespace Vx::Logging;
using VxApi::VxDataTree;

const char* const ACTION_FILE = "FleetAction.xml";
const char* const DOWNLOAD_FILE = "FleetDownload.bin";
// A download is fetched in ranges of this size; a range still under way when the next poll is due
// is cut there (what arrived is kept), so that a cancel is heard within a polling interval.
const k64u DOWNLOAD_PIECE = 4ull * 1024 * 1024;
// Failed ranges in a row after which a download is given up.
const int DOWNLOAD_TRIES = 8;

double ChildSeconds(kXml xml, kXmlItem parent, const char* name, double fallback)
{
    kXmlItem item = kXml_Child(xml, parent, name);
    if (item == kNULL)
    {
        return fallback;
    }
    k64f value = 0;
    // Written as !(value >= 0) so that NaN is refused along with negative numbers, since each
    // comparison with NaN is false. The upper bound of 1e7 seconds is about 115 days.
    if (!kSuccess(kXml_Item64f(xml, item, &value)) || !(value >= 0) || value > 1e7)
    {
        VxThrow(kERROR_FORMAT, "Fleet/%s: not a number of seconds", name);
    }
    return value;
}

// The running version and the package's version both pass through this formatting, which is what
// lets Evaluate compare them as plain text.
std::string VersionText(kVersion version)
{
    kText32 text = "";
    kVersion_Format(version, text, sizeof(text));
    return text;
}

// Writes two lower-case digits per byte, high half first, so the byte 15 becomes "0f". Lower case
// matters because the digest is compared as text with the server's hash, which PickArtifact lowers
// too.
std::string Hex(const k8u* bytes, size_t size)
{
    static const char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i)
    {
        text += DIGITS[bytes[i] >> 4];
        text += DIGITS[bytes[i] & 15];
    }
    return text;
}

using Vx::Lower;

} // namespace

VxcFleetSettings VxcFleetSettings::Read(kNode node, k32u serialNumber)
{
    VxcFleetSettings settings;
    settings.controllerId = std::to_string(serialNumber);
    std::string path = std::string(kNode_StoragePath(node)) + "/" + kNODE_SETTINGS_FILE;
    if (!kFile_Exists(path.c_str()))
    {
        return settings;
    }
    Vx::Object<void*> xml;
    VxTest(kXml_Load(xml.Ref(), path.c_str(), kAlloc_App()));
    kXmlItem fleet = kXml_Child(xml.Get(), kXml_Root(xml.Get()), "Fleet");
    if (fleet == kNULL)
    {
        return settings;
    }
    kXml doc = xml.Get();
    settings.serverUrl = VxcFleetChildText(doc, fleet, "ServerUrl");
    while (!settings.serverUrl.empty() && settings.serverUrl.back() == '/')
    {
        settings.serverUrl.pop_back();
    }
    if (settings.serverUrl.empty())
    {
        VxThrow(kERROR_FORMAT, "Fleet/ServerUrl: a fleet connection needs the server's URL");
    }
    const std::string lowerUrl = Lower(settings.serverUrl);
    if (lowerUrl.rfind("http://", 0) != 0 && lowerUrl.rfind("https://", 0) != 0)
    {
        VxThrow(kERROR_FORMAT, "Fleet/ServerUrl: an http:// or https:// URL is needed");
    }
    std::string tenant = VxcFleetChildText(doc, fleet, "Tenant");
    if (!tenant.empty())
    {
        settings.tenant = tenant;
    }
    std::string controllerId = VxcFleetChildText(doc, fleet, "ControllerId");
    if (!controllerId.empty())
    {
        settings.controllerId = controllerId;
    }
    settings.targetToken = VxcFleetChildText(doc, fleet, "TargetToken");
    settings.gatewayToken = VxcFleetChildText(doc, fleet, "GatewayToken");
    settings.caFile = VxcFleetChildText(doc, fleet, "CaFile");
    if (!settings.caFile.empty() && settings.caFile[0] != '/')
    {
        settings.caFile = std::string(kNode_StoragePath(node)) + "/" + settings.caFile;
    }
    settings.minPollSeconds = ChildSeconds(doc, fleet, "MinPollSeconds", settings.minPollSeconds);
    settings.maxPollSeconds = ChildSeconds(doc, fleet, "MaxPollSeconds", settings.maxPollSeconds);
    settings.retryMinSeconds = ChildSeconds(doc, fleet, "RetryMinSeconds", settings.retryMinSeconds);
    settings.retryMaxSeconds = ChildSeconds(doc, fleet, "RetryMaxSeconds", settings.retryMaxSeconds);
    settings.connectTimeoutSeconds = ChildSeconds(doc, fleet, "ConnectTimeoutSeconds", settings.connectTimeoutSeconds);
    settings.requestTimeoutSeconds = ChildSeconds(doc, fleet, "RequestTimeoutSeconds", settings.requestTimeoutSeconds);
    settings.stallSeconds = ChildSeconds(doc, fleet, "StallSeconds", settings.stallSeconds);
    if (settings.maxPollSeconds < settings.minPollSeconds || settings.retryMaxSeconds < settings.retryMinSeconds)
    {
        VxThrow(kERROR_FORMAT, "Fleet: a maximum below its minimum");
    }
    kXmlItem maxBytes = kXml_Child(doc, fleet, "MaxArtifactBytes");
    if (maxBytes != kNULL && !kSuccess(kXml_Item64u(doc, maxBytes, &settings.maxArtifactBytes)))
    {
        VxThrow(kERROR_FORMAT, "Fleet/MaxArtifactBytes: not a number of bytes");
    }
    settings.enabled = true;
    return settings;
}

double VxcFleetSettings::PollSeconds(const std::string& sleep) const
{
    return PollSeconds(VxcDdiSleepSeconds(sleep));
}

double VxcFleetSettings::PollSeconds(double sleepSeconds) const
{
    return std::min(std::max(sleepSeconds < 0 ? maxPollSeconds : sleepSeconds, minPollSeconds), maxPollSeconds);
}

struct VxcFleetClient::Impl
{
    VxcFleetSettings settings;
    VxcUpgrader& upgrader;
    const VxcNodeInfo& nodeInfo;
    kNode node;
    std::string base;
    std::string storage;

    std::thread thread;
    std::atomic<bool> stopping{false};
    // Ends the range under way: set by the client's stop and when a poll is due.
    std::atomic<bool> cutRange{false};
    std::mutex waitMutex;
    std::condition_variable wake;
    // Set by the upgrader's attempt event: the thread looks at the attempt before its next poll.
    bool attemptChanged = false;
    VxcAttempts::ChangeEventType::CallbackId attemptListener{};

    mutable std::mutex statusMutex;
    VxcFleetStatus status;

    std::unique_ptr<VxHost::HttpClient> http;
    std::mt19937_64 random{std::random_device{}()};
    int failures = 0;
    double pollSeconds = 0;
    std::chrono::steady_clock::time_point nextPoll{};

    VxcFleetActionRecord record;
    // The last progress report the server took in this process (each is sent once).
    VxcFleetReport lastProgress;
    bool holding = false;
    bool resetSignalled = false;
    // Why this process's start of the install threw, for the decision that follows.
    std::string startError;
    // The download's hash, kept until this client writes or removes the file (no one else does).
    std::string downloadHash;

    Impl(VxcFleetSettings s, VxcUpgrader& u, const VxcNodeInfo& info, kNode n)
        : settings(std::move(s)), upgrader(u), nodeInfo(info), node(n)
    {
        base = settings.serverUrl + "/" + settings.tenant + "/controller/v1/" + settings.controllerId;
        storage = kNode_StoragePath(node);
        status.enabled = settings.enabled;
        status.server = settings.serverUrl;
        status.controllerId = settings.controllerId;
        pollSeconds = settings.minPollSeconds;
    }

    // ---- waiting -----------------------------------------------------------------------------

    static std::chrono::steady_clock::time_point After(double seconds)
    {
        return std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    }

    // Waits up to seconds, less when the client stops or the attempt changes; false once it stops.
    bool Sleep(double seconds)
    {
        std::unique_lock<std::mutex> guard(waitMutex);
        wake.wait_for(guard, std::chrono::duration<double>(std::max(0.0, seconds)),
                      [this] { return stopping.load() || attemptChanged; });
        attemptChanged = false;
        return !stopping;
    }

    void AttemptChanged()
    {
        {
            std::lock_guard<std::mutex> guard(waitMutex);
            attemptChanged = true;
        }
        wake.notify_all();
    }

    // The wait after a failed request: doubled per failure in a row, capped, with jitter in its
    // upper half so that a fleet does not come back all at once.
    double Backoff()
    {
        // With a RetryMinSeconds of 10, failures 0, 1 and 2 give 10, 20 and 40 seconds before the
        // cap, and the jitter then picks a value between half and all of that. Limiting the
        // exponent to 30 keeps the power bounded however long the server stays away.
        double wait = settings.retryMinSeconds * std::pow(2.0, std::min(failures, 30));
        wait = std::min(wait, settings.retryMaxSeconds);
        std::uniform_real_distribution<double> jitter(0.5, 1.0);
        ++failures;
        return wait * jitter(random);
    }

    // Returns its argument, so that a caller can log a reason and go on using it. The reference is
    // only as good as the string passed in.
    const std::string& Failed(const std::string& what)
    {
        {
            std::lock_guard<std::mutex> guard(statusMutex);
            status.lastError = what;
        }
        Vx_Log(__LINE__, __FILE__, VX_LOG_WARNING, "VxcFleetClient", "Fleet server: %s", what.c_str());
        return what;
    }

    void SetPhase()
    {
        std::lock_guard<std::mutex> guard(statusMutex);
        status.action = record.phase == VxcFleetPhase::NONE ? std::string() : record.id;
        status.phase = record.phase == VxcFleetPhase::NONE ? "idle" : VxcFleetPhaseName(record.phase);
    }

    // ---- HTTP --------------------------------------------------------------------------------

    std::vector<std::string> Headers(bool json) const
    {
        std::vector<std::string> headers = {"Accept: application/hal+json, application/json"};
        if (json)
        {
            headers.emplace_back("Content-Type: application/json");
        }
        // A target token takes precedence over a gateway token. With neither set, the request
        // carries no Authorization header.
        if (!settings.targetToken.empty())
        {
            headers.emplace_back("Authorization: TargetToken " + settings.targetToken);
        }
        else if (!settings.gatewayToken.empty())
        {
            headers.emplace_back("Authorization: GatewayToken " + settings.gatewayToken);
        }
        return headers;
    }

    // A link the server gave, as followed: to the server's own origin, or "" (the token goes
    // nowhere else).
    std::string ServerLink(const std::string& href) const
    {
        return href.empty() ? std::string() : VxcDdiServerLink(settings.serverUrl, href);
    }

    // GET of a JSON document; throws Vx::Exception kERROR with the reason when there is none.
    VxDataTree GetJson(const std::string& url)
    {
        VxHost::HttpResult result = http->Request("GET", url, Headers(false));
        if (!result.Ok())
        {
            VxThrow(kERROR, "GET %s: %s", url.c_str(),
                    result.error.empty() ? ("HTTP " + std::to_string(result.status)).c_str() : result.error.c_str());
        }
        // The throw for a non-object lies inside the try on purpose: the handler below puts it,
        // like a parse error, into one message that names the URL.
        try
        {
            VxDataTree tree = VxDataTree::FromJson(result.body);
            if (!tree.IsObject())
            {
                VxThrow(kERROR, "not a JSON object");
            }
            return tree;
        }
        catch (const Vx::Exception& e)
        {
            VxThrow(kERROR, "GET %s: the answer is not a DDI document (%s)", url.c_str(), e.what());
        }
    }

    // The HTTP status of the answer (0 when none came).
    long Send(const std::string& method, const std::string& url, const std::string& body)
    {
        VxHost::HttpResult result = http->Request(method, url, Headers(true), body);
        if (!result.Ok())
        {
            Failed(method + " " + url + ": " +
                   (result.error.empty() ? "HTTP " + std::to_string(result.status) : result.error));
        }
        return result.error.empty() ? result.status : 0;
    }

    // ---- the action's record ----------------------------------------------------------------

    std::string StoragePath(const char* name) const { return storage + "/" + name; }

    void LoadRecord()
    {
        if (!VxcFleetActionRecord_Load(StoragePath(ACTION_FILE), record))
        {
            // Written whole through a rename, it is never half there: an unreadable one was not
            // written by this client.
            Failed("FleetAction.xml cannot be read; starting without an action");
        }
    }

    // Durable before the step it announces: temporary, fsync, rename, fsync of the folder.
    void SaveRecord()
    {
        VxcFleetActionRecord_Save(StoragePath(ACTION_FILE), record);
        SetPhase();
    }

    void RemoveDownload()
    {
        std::remove(StoragePath(DOWNLOAD_FILE).c_str());
        downloadHash.clear();
    }

    std::string HashOfDownload()
    {
        if (downloadHash.empty())
        {
            k8u digest[32];
            if (!kSuccess(kFile_Sha256(StoragePath(DOWNLOAD_FILE).c_str(), digest)))
            {
                return "";
            }
            downloadHash = Hex(digest, sizeof(digest));
        }
        return downloadHash;
    }

    // The download's hash once it has the artifact's size.
    std::string CompleteDownloadHash(k64u size)
    {
        return size > 0 && VxHost::HttpFileSize(StoragePath(DOWNLOAD_FILE)) == size ? HashOfDownload() : "";
    }

    void ReleaseHold()
    {
        if (holding)
        {
            upgrader.Release();
            holding = false;
        }
    }

    // Can be called repeatedly: a hold already taken is kept, and false means that the upgrader
    // refused. The reason names the action, and snprintf cuts it if it exceeds 511 characters.
    bool TakeHold()
    {
        if (!holding)
        {
            char reason[512];
            std::snprintf(reason, sizeof(reason),
                          VxTr("A fleet deployment (action %s) is running on this node. Start an upgrade here "
                               "once it has ended."),
                          record.id.c_str());
            holding = upgrader.Hold(reason, "fleet");
        }
        return holding;
    }

    std::string RunningVersion() const
    {
        kNodeInfo info{};
        if (!kSuccess(kNode_Info(node, &info)))
        {
            return "";
        }
        return VersionText(info.appVersion);
    }

    // What the node says of itself for a decision.
    VxcFleetNodeSays NodeSays()
    {
        VxcFleetNodeSays says;
        says.attempt = upgrader.Attempt();
        says.runningVersion = RunningVersion();
        says.downloadSha256 = CompleteDownloadHash(record.size);
        says.startError = startError;
        if (!holding)
        {
            try
            {
                upgrader.CheckStartAllowed();
            }
            catch (const Vx::Exception& e)
            {
                says.busy = e.what();
            }
        }
        return says;
    }

    // ---- carrying out a decision -------------------------------------------------------------

    // What the server said in a round, with the deployment's document when it was read.
    struct Seen
    {
        VxcFleetServerSays says;
        VxDataTree deployment;
        bool haveDeployment = false;
    };

    // Sends the report; a progress report the server took already in this process is not sent
    // again. Returns the answer's HTTP status (200 for one not sent again, 0 for no answer).
    long Report(const VxcFleetReport& report)
    {
        const bool progress = report.execution == "proceeding";
        if (progress && report == lastProgress)
        {
            return 200;
        }
        const std::string url = (report.channel == VxcFleetChannel::CANCEL ? base + "/cancelAction/" : FeedbackBase()) +
                                report.actionId + "/feedback";
        const long answer =
            Send("POST", url, VxcFleetReportJson(report, static_cast<k64u>(std::time(nullptr)) * 1000));
        if (progress && answer >= 200 && answer < 300)
        {
            lastProgress = report;
        }
        return answer;
    }

    std::string FeedbackBase() const { return base + "/deploymentBase/"; }

    // A new action from its deployment document: its record, and the download kept when it is
    // already this artifact (a download-only action's, for the assignment that follows).
    void Begin(const Seen& seen)
    {
        ReleaseHold();
        record = VxcFleetActionRecord{};
        record.id = seen.says.deploymentId;
        lastProgress = VxcFleetReport{};
        startError.clear();
        resetSignalled = false;
        VxcDdiArtifact artifact;
        try
        {
            artifact = VxcDdiPickArtifact(seen.deployment, settings.maxArtifactBytes);
        }
        catch (const Vx::Exception& e)
        {
            RemoveDownload();
            record.phase = VxcFleetPhase::CLOSING;
            record.execution = "closed";
            record.finished = "failure";
            record.details = e.what();
            SaveRecord();
            return;
        }
        if (CompleteDownloadHash(artifact.size) != artifact.sha256)
        {
            RemoveDownload();
        }
        record.sha256 = artifact.sha256;
        record.size = artifact.size;
        record.phase = VxcFleetPhase::DOWNLOADING;
        SaveRecord();
    }

    // Carries out a decision: the hold and the download first, the record durable before the report,
    // then the report and what its answer leads to (a decision that follows is carried out in turn,
    // a few deep at most).
    void Carry(const VxcFleetDecision& decision, const Seen& seen, int depth = 0)
    {
        if (depth > 4)
        {
            return;
        }
        if (decision.step == VxcFleetStep::BEGIN)
        {
            if (!seen.haveDeployment)
            {
                return;
            }
            Begin(seen);
            Carry(VxcFleetDecide(record, seen.says, NodeSays()), seen, depth + 1);
            return;
        }
        if (decision.release)
        {
            ReleaseHold();
        }
        if (decision.removeDownload)
        {
            RemoveDownload();
        }
        const VxcFleetActionRecord before = record;
        if (decision.phase == VxcFleetPhase::NONE && decision.step == VxcFleetStep::DROP)
        {
            Vx_Log(__LINE__, __FILE__, VX_LOG_ROUTINE, "VxcFleetClient", "Fleet action %s: ended by the server",
                   record.id.c_str());
            record = VxcFleetActionRecord{};
        }
        record.phase = decision.phase;
        if (decision.result)
        {
            record.execution = decision.report.execution;
            record.finished = decision.report.finished;
            record.details = decision.report.details;
            Vx_Log(__LINE__, __FILE__, VX_LOG_ROUTINE, "VxcFleetClient", "Fleet action %s: %s/%s %s",
                   record.id.c_str(), record.execution.c_str(), record.finished.c_str(), record.details.c_str());
        }
        if (decision.step == VxcFleetStep::INSTALL)
        {
            Install(seen);
            return;
        }
        if (!(record == before))
        {
            SaveRecord();
        }
        if (decision.step == VxcFleetStep::DOWNLOAD)
        {
            if (!TakeHold())
            {
                Report(Waiting(0));
                return;
            }
            if (seen.haveDeployment && Download(seen))
            {
                Seen after = seen;
                Carry(VxcFleetDecide(record, after.says, NodeSays()), after, depth + 1);
            }
            return;
        }
        if (decision.report.channel == VxcFleetChannel::NONE)
        {
            return;
        }
        // Holding on while waiting for the window: no other start meanwhile.
        if (record.phase == VxcFleetPhase::DOWNLOADED)
        {
            TakeHold();
        }
        const long answer = Report(decision.report);
        if (answer >= 200 && answer < 300)
        {
            if (record.phase != decision.phaseOnceHeard)
            {
                record.phase = decision.phaseOnceHeard;
                SaveRecord();
            }
            if (decision.step == VxcFleetStep::RESET && !resetSignalled)
            {
                Reset();
            }
        }
        else if ((answer == 410 || answer == 404) && decision.report.channel == VxcFleetChannel::DEPLOYMENT &&
                 decision.report.actionId == record.id)
        {
            // The server has ended the action (a force-quit, an expired window, a deleted rollout).
            VxcFleetServerSays gone;
            gone.actionGone = true;
            Carry(VxcFleetDecide(record, gone, NodeSays()), seen, depth + 1);
        }
        else if (decision.step == VxcFleetStep::RESET && !resetSignalled)
        {
            // The server did not hear it; the node restarts all the same, and says it after.
            Reset();
        }
    }

    VxcFleetReport Waiting(k32u progress)
    {
        std::string why = "an upgrade runs";
        try
        {
            upgrader.CheckStartAllowed();
        }
        catch (const Vx::Exception& e)
        {
            why = e.what();
        }
        return {VxcFleetChannel::DEPLOYMENT, record.id, "proceeding", "none", static_cast<k32s>(progress),
                "waiting: the node takes no upgrade now (" + why + ")"};
    }

    // The firmware is switched: the server has heard it, so the host need not wait for a client of
    // the page to fetch the status before its reset.
    void Reset()
    {
        for (int i = 0; i < 100 && upgrader.State() != VxcUpgraderState::RESET_PENDING && !stopping; ++i)
        {
            Sleep(0.05);
        }
        if (upgrader.State() == VxcUpgraderState::RESET_PENDING)
        {
            resetSignalled = true;
            upgrader.SignalStatusSent();
        }
    }

    // ---- install -----------------------------------------------------------------------------

    // The package's "ProductionVersion", or "" when it names none.
    static std::string PackageVersion(kArchive archive)
    {
        kSize index = 0;
        if (!kSuccess(kArchive_FindSuffix(archive, kUPG_APPINFO_SUFFIX, &index)))
        {
            return "";
        }
        Vx::Object<void*> xml;
        if (!kSuccess(kXml_LoadBytes(xml.Ref(), kArchive_FileData(archive, index), kArchive_FileSize(archive, index),
                                     kAlloc_App())))
        {
            return "";
        }
        kText256 text = "";
        kXmlItem item = kXml_Child(xml.Get(), kXml_Root(xml.Get()), "ProductionVersion");
        if (item == kNULL || !kSuccess(kXml_ItemText(xml.Get(), item, text, sizeof(text))))
        {
            return "";
        }
        kVersion version = 0;
        // Parsing and formatting again brings the version into the same form as RunningVersion.
        // Text that does not parse is returned unchanged.
        return kSuccess(kVersion_Parse(&version, text)) ? VersionText(version) : std::string(text);
    }

    // Hands the verified download to the upgrader, the same one an upload reaches: every check
    // (signature included) applies. Its attempt reports from here on; a start that throws before
    // an attempt began is decided at once.
    void Install(const Seen& seen)
    {
        if (!TakeHold())
        {
            record.phase = VxcFleetPhase::DOWNLOADED;
            Report(Waiting(VXC_FLEET_DOWNLOAD_SHARE));
            return;
        }
        startError.clear();
        try
        {
            Vx::Object<void*> file;
            VxTest(kFile_Construct(file.Ref(), StoragePath(DOWNLOAD_FILE).c_str(), kFILE_MODE_READ, kAlloc_App()));
            Vx::Object<void*> archive;
            kStatus read = kArchive_Read(archive.Ref(), file.Get(), kAlloc_App());
            file.Reset(nullptr, false);
            if (!kSuccess(read))
            {
                VxThrow(kERROR_STREAM, "%s", VxTr("The downloaded artifact is not an upgrade package"));
            }
            record.targetVersion = PackageVersion(archive.Get());
            record.phase = VxcFleetPhase::INSTALLING;
            record.priorAttempt = upgrader.Attempt().id;
            ++record.installs;
            SaveRecord();
            upgrader.StartHeld(archive);
        }
        catch (const std::exception& e)
        {
            startError = e.what();
            record.phase = VxcFleetPhase::INSTALLING;
        }
        Carry(VxcFleetDecide(record, VxcFleetServerSays{}, NodeSays()), seen, 1);
    }

    // ---- download ----------------------------------------------------------------------------

    // Downloads in ranges, resuming what is on disk; true once the file has the artifact's size.
    // When a poll is due between ranges the server is asked again: a decision other than going on
    // (a cancel, the action gone, another action) is carried out and ends the download with false.
    bool Download(const Seen& seen)
    {
        VxcDdiArtifact artifact;
        try
        {
            artifact = VxcDdiPickArtifact(seen.deployment, settings.maxArtifactBytes);
        }
        catch (const Vx::Exception&)
        {
            return false;
        }
        const std::string path = StoragePath(DOWNLOAD_FILE);
        const std::string own = ServerLink(artifact.url);
        const std::string url = own.empty() ? artifact.url : own;
        const std::vector<std::string> headers = own.empty() ? std::vector<std::string>{} : Headers(false);
        int tries = 0;
        while (!stopping)
        {
            k64u have = VxHost::HttpFileSize(path);
            if (have > artifact.size)
            {
                // More than the artifact is not the artifact.
                RemoveDownload();
                have = 0;
            }
            Report({VxcFleetChannel::DEPLOYMENT, record.id, "proceeding", "none",
                    static_cast<k32s>(VXC_FLEET_DOWNLOAD_SHARE * have / artifact.size), "downloading"});
            if (have == artifact.size)
            {
                return true;
            }
            const k64u piece = std::min(DOWNLOAD_PIECE, artifact.size - have);
            const long timeout = static_cast<long>(1000 * (settings.requestTimeoutSeconds + piece / 65536.0));
            cutRange = stopping.load();
            const auto due = nextPoll;
            const auto pollDue = [this, due](k64u) {
                if (stopping || std::chrono::steady_clock::now() >= due)
                {
                    cutRange = true;
                }
            };
            VxHost::HttpResult result = http->Download(url, headers, path, piece, timeout, &cutRange, pollDue);
            downloadHash.clear();
            if (stopping)
            {
                return false;
            }
            // A range that moved bytes is progress, whatever ended it (the poll's cut, a timeout on a
            // slow link): the next one goes on from what arrived.
            if (result.written > 0)
            {
                tries = 0;
                failures = 0;
            }
            else if (!(cutRange.load() && result.error == "stopped"))
            {
                const std::string reason = Failed(
                    "download: " + (result.error.empty() ? "HTTP " + std::to_string(result.status) : result.error));
                if (++tries >= DOWNLOAD_TRIES)
                {
                    Carry(VxcFleetDecision{VxcFleetStep::NONE, VxcFleetPhase::CLOSING, VxcFleetPhase::CLOSED,
                                           {VxcFleetChannel::DEPLOYMENT, record.id, "closed", "failure", 100, reason},
                                           true, true, true},
                          seen, 1);
                    return false;
                }
                if (!Sleep(Backoff()))
                {
                    return false;
                }
            }
            if (std::chrono::steady_clock::now() >= nextPoll)
            {
                Seen again;
                if (!Observe(again))
                {
                    continue;
                }
                const VxcFleetDecision decision = VxcFleetDecide(record, again.says, NodeSays());
                if (decision.step != VxcFleetStep::DOWNLOAD)
                {
                    Carry(decision, again, 1);
                    return false;
                }
            }
        }
        return false;
    }

    // ---- polling -----------------------------------------------------------------------------

    void SendConfigData(const std::string& url)
    {
        VxDataTree body;
        body.AddMember("mode").SetString("merge");
        VxDataTree data = body.AddMember("data");
        data.SetObject();
        data.AddMember("serialNumber").SetString(std::to_string(nodeInfo.SerialNumber()));
        data.AddMember("model").SetString(nodeInfo.ModelName());
        data.AddMember("firmwareVersion").SetString(RunningVersion());
        Vx::Object<void*> list = nodeInfo.GetPropertyList();
        const kChar* revision = list.Get() ? kPropertyList_Text(list.Get(), "HardwareRevision") : nullptr;
        data.AddMember("hardwareRevision").SetString(revision ? revision : "");
        data.AddMember("family").SetString(std::to_string(static_cast<k32s>(nodeInfo.Family())));
        Send("PUT", url, body.ToJson());
    }

    // GET of the controller resource; false (with the failure counted) when it did not answer.
    bool PollBase(VxcDdiControllerBase& answer)
    {
        nextPoll = After(pollSeconds);
        try
        {
            answer = VxcDdiReadControllerBase(GetJson(base));
        }
        catch (const Vx::Exception& e)
        {
            Failed(e.what());
            return false;
        }
        pollSeconds = settings.PollSeconds(answer.sleepSeconds);
        nextPoll = After(pollSeconds);
        failures = 0;
        std::lock_guard<std::mutex> guard(statusMutex);
        status.lastPoll = static_cast<k64u>(std::time(nullptr));
        status.lastError.clear();
        return true;
    }

    // A poll and what it names: the cancel's stop id, the deployment's id and (unless the action
    // is past its download) its document. False when the server gave no usable answer.
    bool Observe(Seen& seen)
    {
        VxcDdiControllerBase answer;
        if (!PollBase(answer))
        {
            return false;
        }
        try
        {
            const std::string config = ServerLink(answer.configData);
            if (!config.empty())
            {
                SendConfigData(config);
            }
            const std::string cancel = ServerLink(answer.cancelAction);
            const std::string deployment = ServerLink(answer.deploymentBase);
            if (!answer.deploymentBase.empty() && deployment.empty())
            {
                Failed("the deployment link leads to another server; ignored");
            }
            if (!cancel.empty())
            {
                seen.says.cancelId = VxcDdiReadStopId(GetJson(cancel));
                if (seen.says.cancelId.empty())
                {
                    // A cancel that names no action leaves the round undecided.
                    return false;
                }
            }
            else if (!deployment.empty())
            {
                seen.says.deploymentId = VxcDdiActionId(deployment);
                const bool known = seen.says.deploymentId == record.id &&
                                   (record.phase == VxcFleetPhase::INSTALLING || record.phase == VxcFleetPhase::CLOSING ||
                                    record.phase == VxcFleetPhase::CLOSED);
                if (!known)
                {
                    seen.deployment = GetJson(deployment);
                    seen.haveDeployment = true;
                    seen.says.deployment = VxcDdiReadDeployment(seen.deployment);
                }
            }
            else if (!answer.cancelAction.empty())
            {
                Failed("the cancel link leads to another server; ignored");
                return false;
            }
        }
        catch (const Vx::Exception& e)
        {
            Failed(e.what());
            return false;
        }
        seen.says.polled = true;
        return true;
    }

    // One round: what the node itself moved (its attempt, a result to send), then the server's
    // view when a poll is due. Returns the wait before the next round.
    double Round()
    {
        Carry(VxcFleetDecide(record, VxcFleetServerSays{}, NodeSays()), Seen{});
        const auto now = std::chrono::steady_clock::now();
        if (now < nextPoll)
        {
            return std::chrono::duration<double>(nextPoll - now).count();
        }
        Seen seen;
        if (!Observe(seen))
        {
            const double wait = Backoff();
            nextPoll = After(wait);
            return wait;
        }
        Carry(VxcFleetDecide(record, seen.says, NodeSays()), seen);
        return std::chrono::duration<double>(nextPoll - std::chrono::steady_clock::now()).count();
    }

    void Run()
    {
        pthread_setname_np(pthread_self(), "Vxc.Fleet");
        try
        {
            LoadRecord();
            SetPhase();
        }
        catch (const std::exception& e)
        {
            Failed(e.what());
        }
        while (!stopping)
        {
            double wait = 1;
            try
            {
                wait = Round();
            }
            catch (const std::exception& e)
            {
                Vx::LogThrown("VxcFleetClient", e);
                wait = Backoff();
            }
            if (!Sleep(wait))
            {
                break;
            }
        }
    }
};

VxcFleetClient::VxcFleetClient(VxcFleetSettings settings, VxcUpgrader& upgrader, const VxcNodeInfo& nodeInfo,
                               kNode node)
    : impl(std::make_unique<Impl>(std::move(settings), upgrader, nodeInfo, node))
{
    VxHost::HttpClientOptions options;
    options.caFile = impl->settings.caFile;
    options.connectTimeoutMs = static_cast<long>(impl->settings.connectTimeoutSeconds * 1000);
    options.requestTimeoutMs = static_cast<long>(impl->settings.requestTimeoutSeconds * 1000);
    options.stallSeconds = std::max(1L, static_cast<long>(impl->settings.stallSeconds));
    options.maxBodyBytes = 256 * 1024;
    options.stop = &impl->stopping;
    impl->http = std::make_unique<VxHost::HttpClient>(options);
    Impl* self = impl.get();
    // The attempt is the one thing the client listens to: it only wakes the thread, which reads
    // the attempt itself.
    impl->attemptListener = upgrader.AttemptEvent().AddListener([self](const VxcAttempt&) { self->AttemptChanged(); });
}

VxcFleetClient::~VxcFleetClient()
{
    {
        std::lock_guard<std::mutex> guard(impl->waitMutex);
        impl->stopping = true;
        impl->cutRange = true;
    }
    impl->wake.notify_all();
    if (impl->thread.joinable())
    {
        impl->thread.join();
    }
    impl->upgrader.AttemptEvent().RemoveListener(impl->attemptListener);
    impl->ReleaseHold();
}

void VxcFleetClient::Start()
{
    // Does nothing for disabled settings or when the thread already exists, so a second call is
    // harmless.
    if (!impl->settings.enabled || impl->thread.joinable())
    {
        return;
    }
    Vx_Log(__LINE__, __FILE__, VX_LOG_ROUTINE, "VxcFleetClient", "Fleet server %s, tenant %s, controller %s",
           impl->settings.serverUrl.c_str(), impl->settings.tenant.c_str(), impl->settings.controllerId.c_str());
    impl->thread = std::thread([this] { impl->Run(); });
}

VxcFleetStatus VxcFleetClient::Status() const
{
    // Returns a copy made under the lock, so the caller gets a consistent snapshot that later
    // rounds do not change.
    std::lock_guard<std::mutex> guard(impl->statusMutex);
    return impl->status;
}

} // namespace VxStdCommon
