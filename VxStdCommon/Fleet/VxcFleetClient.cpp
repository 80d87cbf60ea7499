// VxStdCommon fleet: the DDI client. One thread ("Vxc.Fleet") polls, downloads, hands the package
// to the upgrader and sends feedback; the REST resources only read its status. What it has reported
// for an action is on disk ("FleetAction.xml") before and after each step, so a restarted node
// finishes the report it began and never sends a second, different result.
#include <Fleet/VxcFleetClient.h>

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
// Interrupted installs of one action after which it is reported as failed.
const k32u INSTALL_TRIES = 3;
// Progress of an action as {cnt, of}: download, install and trial each take a share.
const k32u PROGRESS_OF = 100;
const k32u DOWNLOAD_SHARE = 60;
const k32u INSTALL_END = 90;
const k32u TRIAL_AT = 95;

double ChildSeconds(kXml xml, kXmlItem parent, const char* name, double fallback)
{
    kXmlItem item = kXml_Child(xml, parent, name);
    if (item == kNULL)
    {
        return fallback;
    }
    k64f value = 0;
    if (!kSuccess(kXml_Item64f(xml, item, &value)) || !(value >= 0) || value > 1e7)
    {
        VxThrow(kERROR_FORMAT, "Fleet/%s: not a number of seconds", name);
    }
    return value;
}

std::string VersionText(kVersion version)
{
    kText32 text = "";
    kVersion_Format(version, text, sizeof(text));
    return text;
}

// "scheme://host[:port]" of a URL, lower case, without the path.
std::string Origin(const std::string& url)
{
    size_t scheme = url.find("://");
    if (scheme == std::string::npos)
    {
        return "";
    }
    size_t end = url.find_first_of("/?#", scheme + 3);
    std::string origin = url.substr(0, end);
    for (char& c : origin)
    {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return origin;
}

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
    VxcFleetTrialReader trial;
    std::string base;
    std::string storage;

    std::thread thread;
    std::atomic<bool> stopping{false};
    // Ends the range under way: set by the client's stop and when a poll is due.
    std::atomic<bool> cutRange{false};
    std::mutex waitMutex;
    std::condition_variable wake;

    mutable std::mutex statusMutex;
    VxcFleetStatus status;

    std::unique_ptr<VxHost::HttpClient> http;
    std::mt19937_64 random{std::random_device{}()};
    int failures = 0;
    double pollSeconds = 0;

    VxcFleetActionRecord record;
    // Feedback already sent for the action in this process (a proceeding state is sent once).
    std::string lastProceeding;
    bool holding = false;
    bool configSent = false;
    // Set by the upgrader's stop event while this process's install of the action runs.
    std::atomic<int> installEnd{0}; // 0 running or none, 1 succeeded, 2 failed
    std::atomic<bool> installRunning{false};
    VxcUpgrader::StopEventType::CallbackId stopListener{};

    Impl(VxcFleetSettings s, VxcUpgrader& u, const VxcNodeInfo& info, kNode n, VxcFleetTrialReader t)
        : settings(std::move(s)), upgrader(u), nodeInfo(info), node(n), trial(std::move(t))
    {
        base = settings.serverUrl + "/" + settings.tenant + "/controller/v1/" + settings.controllerId;
        storage = kNode_StoragePath(node);
        status.enabled = settings.enabled;
        status.server = settings.serverUrl;
        status.controllerId = settings.controllerId;
        pollSeconds = settings.minPollSeconds;
    }

    // ---- waiting -----------------------------------------------------------------------------

    // Waits up to seconds, or less when the client stops; false once it stops.
    bool Sleep(double seconds)
    {
        std::unique_lock<std::mutex> guard(waitMutex);
        wake.wait_for(guard, std::chrono::duration<double>(seconds), [this] { return stopping.load(); });
        return !stopping;
    }

    // The wait after a failed request: doubled per failure in a row, capped, with jitter in its
    // upper half so that a fleet does not come back all at once.
    double Backoff()
    {
        double wait = settings.retryMinSeconds * std::pow(2.0, std::min(failures, 30));
        wait = std::min(wait, settings.retryMaxSeconds);
        std::uniform_real_distribution<double> jitter(0.5, 1.0);
        ++failures;
        return wait * jitter(random);
    }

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
        status.action = record.id;
        status.phase = record.phase.empty() ? "idle" : record.phase;
    }

    // ---- HTTP --------------------------------------------------------------------------------

    std::vector<std::string> Headers(bool json) const
    {
        std::vector<std::string> headers = {"Accept: application/hal+json, application/json"};
        if (json)
        {
            headers.emplace_back("Content-Type: application/json");
        }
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

    // A link the server gave must lead back to the server: the token goes nowhere else.
    bool OwnLink(const std::string& href) const
    {
        return !href.empty() && Origin(href) == Origin(settings.serverUrl);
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

    bool Send(const std::string& method, const std::string& url, const std::string& body)
    {
        VxHost::HttpResult result = http->Request(method, url, Headers(true), body);
        if (!result.Ok())
        {
            Failed(method + " " + url + ": " +
                   (result.error.empty() ? "HTTP " + std::to_string(result.status) : result.error));
            return false;
        }
        return true;
    }

    static std::string Feedback(const std::string& execution, const std::string& finished, k32u cnt, bool progress,
                                const std::string& details)
    {
        VxDataTree tree;
        tree.AddMember("timestamp").SetUInt(static_cast<k64u>(std::time(nullptr)) * 1000);
        VxDataTree statusNode = tree.AddMember("status");
        statusNode.AddMember("execution").SetString(execution);
        VxDataTree result = statusNode.AddMember("result");
        result.AddMember("finished").SetString(finished);
        if (progress)
        {
            VxDataTree p = result.AddMember("progress");
            p.AddMember("cnt").SetUInt(cnt);
            p.AddMember("of").SetUInt(PROGRESS_OF);
        }
        VxDataTree list = statusNode.AddMember("details");
        list.SetArray();
        if (!details.empty())
        {
            list.AddItem().SetString(details);
        }
        return tree.ToJson();
    }

    std::string FeedbackUrl() const { return base + "/deploymentBase/" + record.id + "/feedback"; }

    // Sends a "proceeding" state once per distinct state in this process; failures are only
    // logged: the final feedback is the one that must arrive.
    void Proceeding(k32u cnt, const std::string& details)
    {
        std::string key = std::to_string(cnt) + details;
        if (key == lastProceeding)
        {
            return;
        }
        if (Send("POST", FeedbackUrl(), Feedback("proceeding", "none", cnt, true, details)))
        {
            lastProceeding = key;
        }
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

    void RemoveDownload() { std::remove(StoragePath(DOWNLOAD_FILE).c_str()); }

    // Fixes the action's result: from here on only this feedback is sent for it.
    void Close(const std::string& execution, const std::string& finished, const std::string& details)
    {
        record.phase = "closing";
        record.execution = execution;
        record.finished = finished;
        record.details = details;
        SaveRecord();
        ReleaseHold();
        RemoveDownload();
        Vx_Log(__LINE__, __FILE__, VX_LOG_ROUTINE, "VxcFleetClient", "Fleet action %s: %s/%s %s", record.id.c_str(),
               execution.c_str(), finished.c_str(), details.c_str());
        SendFinal();
    }

    void SendFinal()
    {
        if (record.phase != "closing")
        {
            return;
        }
        const bool done = record.finished != "none";
        if (Send("POST", FeedbackUrl(),
                 Feedback(record.execution, record.finished, done ? PROGRESS_OF : 0, done, record.details)))
        {
            record.phase = "closed";
            SaveRecord();
        }
    }

    void ReleaseHold()
    {
        if (holding)
        {
            upgrader.Release();
            holding = false;
        }
    }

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

    // ---- install and its outcome -------------------------------------------------------------

    std::string RunningVersion() const
    {
        kNodeInfo info{};
        if (!kSuccess(kNode_Info(node, &info)))
        {
            return "";
        }
        return VersionText(info.appVersion);
    }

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
        return kSuccess(kVersion_Parse(&version, text)) ? VersionText(version) : std::string(text);
    }

    // Hands the verified download to the upgrader, the same one an upload reaches: every check
    // (signature included) applies. Returns once the install has ended in this process, or throws
    // what the start threw.
    void Install()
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
        record.phase = "installing";
        ++record.installs;
        SaveRecord();
        installEnd = 0;
        installRunning = true;
        upgrader.StartHeld(archive);
    }

    // The install of this process has ended (the stop event came): a failure closes the action;
    // a success is followed by the node's reset, after which the new process reads the outcome.
    void AfterInstall()
    {
        const int end = installEnd.load();
        if (end == 0)
        {
            const VxcUpgradeStatusInfo info = upgrader.GetStatusInfo();
            Proceeding(DOWNLOAD_SHARE + (INSTALL_END - DOWNLOAD_SHARE) * info.percentComplete / 100,
                       "installing " + record.targetVersion);
            return;
        }
        installRunning = false;
        if (end == 2)
        {
            Close("closed", "failure", "install failed: " + upgrader.LastAttempt().statusMessage);
            return;
        }
        // Installed: the reset that follows starts the new firmware. The server hears it, then the
        // host may reset at once rather than wait for a client of the page.
        Proceeding(INSTALL_END, "installed " + record.targetVersion + "; the node restarts");
        for (int i = 0; i < 100 && upgrader.State() != VxcUpgraderState::RESET_PENDING && !stopping; ++i)
        {
            Sleep(0.05);
        }
        upgrader.SignalStatusSent();
    }

    // After a restart during the install, or the reset that ended it: what runs now decides.
    void Evaluate()
    {
        const VxcFleetTrial t = trial ? trial() : VxcFleetTrial{};
        const std::string running = RunningVersion();
        if (!record.targetVersion.empty() && running == record.targetVersion)
        {
            if (t.state == VxcFleetTrialState::ON_TRIAL)
            {
                Proceeding(TRIAL_AT, "firmware " + running + " on trial");
                return;
            }
            if (t.state == VxcFleetTrialState::ROLLED_BACK)
            {
                Close("closed", "failure", "rolled back from " + running + ": " + t.reason);
                return;
            }
            Close("closed", "success", "firmware " + running + " installed and confirmed");
            return;
        }
        if (t.state == VxcFleetTrialState::ROLLED_BACK &&
            (t.trialVersion.empty() || t.trialVersion == record.targetVersion))
        {
            Close("closed", "failure", "rolled back to " + running + ": " + t.reason);
            return;
        }
        // This action's attempt ended without the switch: refused, or failed in its install. One that
        // the node's stop cut ("interrupted") is tried again below.
        const VxcAttempt attempt = upgrader.Attempt();
        if (attempt.startedBy == "fleet" && attempt.toVersion == record.targetVersion &&
            (attempt.phase == VxcAttemptPhase::REFUSED ||
             (attempt.phase == VxcAttemptPhase::FAILED && attempt.reason.kind != "interrupted")))
        {
            const std::string why =
                attempt.reason.text.empty() ? upgrader.PreviousUpgrade().statusMessage : attempt.reason.text;
            Close("closed", "failure", "install failed: " + why);
            return;
        }
        // The install was cut (a restart before it ended): again, from the verified download.
        if (record.installs >= INSTALL_TRIES || HashOfDownload() != record.sha256)
        {
            Close("closed", "failure", "the install was interrupted " + std::to_string(record.installs) + " times");
            return;
        }
        if (!TakeHold())
        {
            return;
        }
        StartInstall();
    }

    void StartInstall()
    {
        try
        {
            Install();
        }
        catch (const std::exception& e)
        {
            installRunning = false;
            Close("closed", "failure", e.what());
        }
    }

    std::string HashOfDownload() const
    {
        k8u digest[32];
        if (!kSuccess(kFile_Sha256(StoragePath(DOWNLOAD_FILE).c_str(), digest)))
        {
            return "";
        }
        return Hex(digest, sizeof(digest));
    }

    // ---- deployment --------------------------------------------------------------------------

    // Downloads in ranges, resuming what is on disk; true once the file has the artifact's size.
    // A cancel polled in between, a stop or too many failures end it with false.
    bool Download(const VxcDdiArtifact& artifact)
    {
        const std::string path = StoragePath(DOWNLOAD_FILE);
        const std::vector<std::string> headers = OwnLink(artifact.url) ? Headers(false) : std::vector<std::string>{};
        int tries = 0;
        auto nextPoll = std::chrono::steady_clock::now() + std::chrono::duration<double>(pollSeconds);
        while (!stopping)
        {
            k64u have = VxHost::HttpFileSize(path);
            if (have > artifact.size)
            {
                // More than the artifact is not the artifact.
                RemoveDownload();
                have = 0;
            }
            Proceeding(static_cast<k32u>(DOWNLOAD_SHARE * have / artifact.size), "downloading");
            if (have == artifact.size)
            {
                return true;
            }
            const k64u piece = std::min(DOWNLOAD_PIECE, artifact.size - have);
            const long timeout = static_cast<long>(1000 * (settings.requestTimeoutSeconds + piece / 65536.0));
            cutRange = stopping.load();
            const auto pollDue = [this, nextPoll](k64u) {
                if (stopping || std::chrono::steady_clock::now() >= nextPoll)
                {
                    cutRange = true;
                }
            };
            VxHost::HttpResult result = http->Download(artifact.url, headers, path, piece, timeout, &cutRange, pollDue);
            if (stopping)
            {
                return false;
            }
            // Cut for the poll: no failure, the next range goes on from what arrived.
            const bool cutForPoll = cutRange.load() && result.error == "stopped";
            if (cutForPoll)
            {
                tries = 0;
            }
            else if (result.Ok() && result.written > 0)
            {
                tries = 0;
                failures = 0;
            }
            else
            {
                const std::string reason =
                    Failed("download: " + (result.error.empty() ? "HTTP " + std::to_string(result.status) : result.error));
                if (++tries >= DOWNLOAD_TRIES)
                {
                    Close("closed", "failure", reason);
                    return false;
                }
                if (!Sleep(Backoff()))
                {
                    return false;
                }
            }
            if (std::chrono::steady_clock::now() >= nextPoll)
            {
                nextPoll = std::chrono::steady_clock::now() + std::chrono::duration<double>(pollSeconds);
                VxcDdiControllerBase answer;
                if (PollBase(answer) && HandleCancel(answer.cancelAction))
                {
                    return false;
                }
            }
        }
        return false;
    }

    void HandleDeployment(const std::string& href)
    {
        const std::string id = VxcDdiActionId(href);
        if (id.empty())
        {
            return;
        }
        if (record.id == id && (record.phase == "closing" || record.phase == "closed"))
        {
            // Offered again after its result was sent: the same result again, never another.
            if (record.phase == "closed")
            {
                record.phase = "closing";
            }
            SendFinal();
            return;
        }
        if (record.id == id && record.phase == "installing")
        {
            return;
        }
        VxDataTree answer = GetJson(href);
        const VxcDdiDeployment deployment = VxcDdiReadDeployment(answer);
        const std::string& download = deployment.download;
        const std::string& update = deployment.update;
        const std::string& window = deployment.maintenanceWindow;
        if (record.id != id)
        {
            // A new action; an unfinished other one was withdrawn by the server.
            ReleaseHold();
            RemoveDownload();
            record = VxcFleetActionRecord{};
            record.id = id;
            lastProceeding.clear();
            VxcDdiArtifact artifact;
            try
            {
                artifact = VxcDdiPickArtifact(answer, settings.maxArtifactBytes);
            }
            catch (const Vx::Exception& e)
            {
                Close("closed", "failure", e.what());
                return;
            }
            record.sha256 = artifact.sha256;
            record.size = artifact.size;
            record.phase = "downloading";
            SaveRecord();
        }
        if (download == "skip")
        {
            return;
        }
        if (!TakeHold())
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
            Proceeding(0, "waiting: the node takes no upgrade now (" + why + ")");
            return;
        }
        if (record.phase == "downloading")
        {
            VxcDdiArtifact artifact;
            try
            {
                artifact = VxcDdiPickArtifact(answer, settings.maxArtifactBytes);
            }
            catch (const Vx::Exception& e)
            {
                Close("closed", "failure", e.what());
                return;
            }
            if (!Download(artifact))
            {
                return;
            }
            const std::string hash = HashOfDownload();
            if (hash != record.sha256)
            {
                Close("closed", "failure",
                      "SHA-256 of the download (" + hash + ") does not match the deployment's (" + record.sha256 +
                          "); nothing was installed");
                return;
            }
            record.phase = "downloaded";
            SaveRecord();
        }
        if (update == "skip")
        {
            Close("downloaded", "success", "downloaded; the deployment asks for no install");
            return;
        }
        if (window == "unavailable")
        {
            Proceeding(DOWNLOAD_SHARE, "downloaded; waiting for the maintenance window");
            return;
        }
        if (record.phase == "downloaded")
        {
            StartInstall();
        }
    }

    // True when the action this client works on was canceled.
    bool HandleCancel(const std::string& href)
    {
        if (href.empty() || !OwnLink(href))
        {
            return false;
        }
        VxDataTree answer = GetJson(href);
        const std::string stopId = VxcDdiReadStopId(answer);
        const std::string url = href.substr(0, href.find_first_of("?#")) + "/feedback";
        const bool ours = !stopId.empty() && stopId == record.id;
        const bool started = ours && (record.phase == "installing" || record.phase == "closing" ||
                                      record.phase == "closed" || installRunning);
        if (started)
        {
            // The install has begun: it ends (or rolls back) as it would, and reports so.
            Send("POST", url, Feedback("rejected", "none", 0, false, "the install has started; it cannot be canceled"));
            return false;
        }
        if (!Send("POST", url, Feedback("canceled", "success", 0, false, "canceled before the install")))
        {
            return false;
        }
        if (ours)
        {
            ReleaseHold();
            RemoveDownload();
            record.phase = "closed";
            record.execution = "canceled";
            record.finished = "success";
            record.details = "canceled before the install";
            SaveRecord();
            return true;
        }
        return false;
    }

    void SendConfigData()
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
        configSent = Send("PUT", base + "/configData", body.ToJson());
    }

    // GET of the controller resource; false (with the failure counted) when it did not answer.
    bool PollBase(VxcDdiControllerBase& answer)
    {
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
        failures = 0;
        std::lock_guard<std::mutex> guard(statusMutex);
        status.lastPoll = static_cast<k64u>(std::time(nullptr));
        status.lastError.clear();
        return true;
    }

    // One round: finish what is pending, poll, act on what the server asks. Returns the wait
    // before the next round.
    double Round()
    {
        if (record.phase == "closing")
        {
            SendFinal();
        }
        if (installRunning)
        {
            AfterInstall();
            if (installRunning)
            {
                return 0.5;
            }
        }
        else if (record.phase == "installing")
        {
            Evaluate();
        }
        VxcDdiControllerBase answer;
        if (!PollBase(answer))
        {
            return Backoff();
        }
        try
        {
            const std::string& config = answer.configData;
            if (!config.empty() && OwnLink(config))
            {
                SendConfigData();
            }
            if (HandleCancel(answer.cancelAction))
            {
                return pollSeconds;
            }
            const std::string& deployment = answer.deploymentBase;
            if (!deployment.empty())
            {
                if (!OwnLink(deployment))
                {
                    Failed("the deployment link leads to another server; ignored");
                }
                else
                {
                    HandleDeployment(deployment);
                }
            }
        }
        catch (const Vx::Exception& e)
        {
            Failed(e.what());
            return Backoff();
        }
        return installRunning ? 0.5 : pollSeconds;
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
                               kNode node, VxcFleetTrialReader trial)
    : impl(std::make_unique<Impl>(std::move(settings), upgrader, nodeInfo, node, std::move(trial)))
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
    impl->stopListener = upgrader.StopEvent().AddListener([self](bool successful) {
        if (self->installRunning)
        {
            self->installEnd = successful ? 1 : 2;
            self->wake.notify_all();
        }
    });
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
    impl->upgrader.StopEvent().RemoveListener(impl->stopListener);
    impl->ReleaseHold();
}

void VxcFleetClient::Start()
{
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
    std::lock_guard<std::mutex> guard(impl->statusMutex);
    return impl->status;
}

} // namespace VxStdCommon
