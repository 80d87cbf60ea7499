// vxhost: the node page and the node's messages on the event stream.
#include "VxHostApp.h"

#include <cstring>
#include <string>

#include <Vx/Logging.h>
#include <VxRouter/ResourceRouter.h>
#include <VxHost/VxDataTree.h>
#include <VxHost/VxGetText.h>
#include <VxHost/Properties/VxDataTreeSerializer.h>
#include <Server/VxcUpgradeRes.h>
#include <Upgrade/VxcLogText.h>

namespace VxHost
{

struct EmbeddedFile
{
    const char* name;
    const unsigned char* bytes;
    std::size_t size;
};
extern const EmbeddedFile EMBEDDED_FILES[];

namespace
{

const char* ContentType(const std::string& name)
{
    const std::string extension = name.substr(name.find_last_of('.') + 1);
    if (extension == "html")
    {
        return "text/html; charset=utf-8";
    }
    if (extension == "js")
    {
        return "text/javascript; charset=utf-8";
    }
    if (extension == "css")
    {
        return "text/css; charset=utf-8";
    }
    return "application/octet-stream";
}

} // namespace

void ServeWebPage(VxApi::ResourceRouter& router)
{
    for (const EmbeddedFile* file = EMBEDDED_FILES; file->name != nullptr; ++file)
    {
        std::string content(reinterpret_cast<const char*>(file->bytes), file->size);
        if (std::strcmp(file->name, "index.html") == 0)
        {
            router.ServeFile("/", ContentType(file->name), content);
        }
        router.ServeFile(std::string("/") + file->name, ContentType(file->name), std::move(content));
    }
    // The languages of the catalogues this node has, read once at start: the page uses one of them.
    VxApi::VxDataTree languages;
    VxApi::VxDataTree list = languages.AddMember("languages");
    list.SetArray();
    for (const std::string& language : Vx::VxGetText::GetInstance().Languages("BE"))
    {
        list.AddItem().SetString(language);
    }
    router.ServeFile("/languages.json", "application/json", languages.ToJson());
}

namespace
{

// text in each language the node has, as member name of data, where it is of a known form: the
// event stream cannot be asked in a language, so every reader picks its own.
void AddTexts(VxApi::VxDataTree data, const std::string& name, const std::string& text)
{
    const auto texts = VxStdCommon::VxcLogTexts(text);
    if (texts.empty())
    {
        return;
    }
    VxApi::VxDataTree byLanguage = data.AddMember(name);
    byLanguage.SetObject();
    for (const auto& [language, translated] : texts)
    {
        byLanguage.AddMember(language).SetString(translated);
    }
}

} // namespace

NodeMessages::NodeMessages(VxApi::ResourceRouter& router)
{
    // Runs on the thread that logs, outside the logger's lock; publishing only queues the event.
    sink = Vx::Logging::AddSink(
        [&router](const Vx::Logging::LogEntry& entry)
        {
            const bool report = (entry.options & ~Vx::Logging::VX_LOG_USER) == Vx::Logging::VX_LOG_UPGRADE_REPORT;
            if (!report && !Vx::Logging::IsUserEntry(entry.options))
            {
                return;
            }
            VxApi::VxDataTree data;
            data.AddMember("time").SetUInt(entry.time);
            data.AddMember("level").SetString(Vx::Logging::LevelName(entry.options));
            data.AddMember("user").SetBool(Vx::Logging::IsUserEntry(entry.options));
            data.AddMember("tag").SetString(entry.tag);
            data.AddMember("message").SetString(entry.message);
            AddTexts(data, "texts", entry.message);
            router.PublishEvent("log", data.ToJson(), true);
        });
}

NodeMessages::~NodeMessages()
{
    Vx::Logging::RemoveSink(sink);
}

namespace
{

std::string RecordJson(const VxStdCommon::VxcUpgradeRecord& record)
{
    VxApi::VxDataTree data;
    data.AddMember("outcome").SetString(VxStdCommon::VxcUpgradeOutcomeName(record.outcome));
    data.AddMember("statusMessage").SetString(record.statusMessage);
    AddTexts(data, "statusTexts", record.statusMessage);
    data.AddMember("currentVersion").SetString(record.currentVersion);
    data.AddMember("upgradeVersion").SetString(record.upgradeVersion);
    data.AddMember("rebootRequired").SetBool(record.rebootRequired);
    data.AddMember("reason").SetString(record.reason);
    return data.ToJson();
}

// The same object as the status document's "trial".
std::string TrialJson(const VxStdCommon::VxcTrialInfo& trial)
{
    VxStdCommon::VxcTrialProps props;
    props.Set(trial);
    VxApi::VxDataTree data;
    Vx::Properties::VxDataTreeSerializer::Serialize(props, data);
    return data.ToJson();
}

// The same object as the status document's "attempt".
std::string AttemptJson(const VxStdCommon::VxcAttempt& attempt)
{
    VxStdCommon::VxcAttemptProps props;
    props.Set(attempt);
    VxApi::VxDataTree data;
    Vx::Properties::VxDataTreeSerializer::Serialize(props, data);
    return data.ToJson();
}

} // namespace

UpgradeOutcomes::UpgradeOutcomes(VxApi::ResourceRouter& router, VxStdCommon::VxcUpgrader& nodeUpgrader)
    : upgrader(nodeUpgrader)
{
    using VxStdCommon::VxcAttemptPhase;
    router.PublishEvent("previousUpgrade", RecordJson(upgrader.PreviousUpgrade()), true);
    VxStdCommon::VxcTrial* trial = upgrader.Trial();
    if (trial != nullptr)
    {
        // The trial as this start found it, then each change; all kept for later streams, so that
        // a client that reconnects after a reset learns how the trial went.
        lastTrial = TrialJson(trial->Info());
        router.PublishEvent("trial", lastTrial, true);
    }
    // The attempt as this start found it, then at each change of its phase or progress; only the
    // latest is kept for streams that open later.
    const VxStdCommon::VxcAttempt now = upgrader.Attempt();
    lastPhase = now.phase;
    router.PublishState("attempt", AttemptJson(now));
    attemptListener = upgrader.AttemptEvent().AddListener(
        [&router, this, trial](const VxStdCommon::VxcAttempt& attempt)
        {
            router.PublishState("attempt", AttemptJson(attempt));
            std::string trialJson;
            bool stopped = false;
            {
                std::lock_guard<std::mutex> guard(mutex);
                // An attempt that ran ends installed or failed: the end of its run, as the upgrader's
                // stop tells it.
                stopped = (lastPhase == VxcAttemptPhase::CHECKING || lastPhase == VxcAttemptPhase::INSTALLING) &&
                          (attempt.phase == VxcAttemptPhase::RESET_PENDING || attempt.phase == VxcAttemptPhase::FAILED);
                lastPhase = attempt.phase;
                if (trial != nullptr)
                {
                    // Every change of the trial moves or announces the attempt.
                    trialJson = TrialJson(trial->Info());
                    if (trialJson == lastTrial)
                    {
                        trialJson.clear();
                    }
                    else
                    {
                        lastTrial = trialJson;
                    }
                }
            }
            if (!trialJson.empty())
            {
                router.PublishEvent("trial", trialJson, true);
            }
            if (stopped)
            {
                router.PublishEvent("upgradeStopped", RecordJson(upgrader.LastAttempt()), false);
            }
        });
}

UpgradeOutcomes::~UpgradeOutcomes()
{
    upgrader.AttemptEvent().RemoveListener(attemptListener);
}

} // namespace VxHost
