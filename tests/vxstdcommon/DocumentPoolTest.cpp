// The parameter documents a resource keeps for reuse, as the requests that take them see them: in
// the request's language, never shared by two requests at once, and no more of them held after a
// burst of requests than the pool keeps.
#include <Server/VxcDocumentPool.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <Server/VxcUpgradeRes.h>
#include <VxHost/VxGetText.h>

namespace
{

using StatusPool = VxStdCommon::VxcDocumentPool<VxStdCommon::VxcUpgradeStatusProps>;

// The text the status document gives its "completed" state.
std::string CompletedText(const VxStdCommon::VxcUpgradeStatusProps& props)
{
    for (size_t i = 0; i < props.state.OptionCount(); ++i)
    {
        if (props.state.OptionAt(i) == VxStdCommon::COMPLETED)
        {
            return props.state.OptionTextAt(i);
        }
    }
    return "";
}

// Lets count threads go on only once all of them have arrived.
class Meeting
{
public:
    explicit Meeting(size_t count) : waiting(count) {}
    void ArriveAndWait()
    {
        std::unique_lock<std::mutex> guard(mutex);
        if (--waiting == 0)
        {
            changed.notify_all();
        }
        changed.wait(guard, [this] { return waiting == 0; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    size_t waiting;
};

// A document whose instances are counted.
struct CountedProps
{
    CountedProps() { ++alive; }
    ~CountedProps() { --alive; }
    CountedProps(const CountedProps&) = delete;
    CountedProps& operator=(const CountedProps&) = delete;
    static std::atomic<int> alive;
};
std::atomic<int> CountedProps::alive{0};

// Requests of both languages in turn, each document given back before the next request: a
// document built for one language is never answered to a request of the other.
TEST(DocumentPool, ADocumentSpeaksTheLanguageOfTheRequestThatTakesIt)
{
    StatusPool pool;
    const struct
    {
        const char* language;
        const char* completed;
    } requests[] = {
        {"de", "Aktualisierung abgeschlossen"}, {"en", "Upgrade completed"},
        {"de", "Aktualisierung abgeschlossen"}, {"de", "Aktualisierung abgeschlossen"},
        {"en", "Upgrade completed"},            {"en", "Upgrade completed"},
    };
    for (const auto& request : requests)
    {
        Vx::VxThreadLanguageScope scope(request.language);
        StatusPool::Lease document = pool.Take();
        EXPECT_EQ(CompletedText(*document), request.completed) << request.language;
    }
}

// Requests served at once each fill in and read back a document of their own: every one of them
// has set its values before any reads them, and each reads its own, in the first round and again
// when the documents are ones given back before.
TEST(DocumentPool, RequestsAtOnceNeverShareADocument)
{
    StatusPool pool;
    const unsigned REQUESTS = StatusPool::KEPT_PER_LANGUAGE + 2;
    for (int round = 0; round < 3; ++round)
    {
        SCOPED_TRACE(round);
        Meeting allSet(REQUESTS);
        std::atomic<unsigned> foreign{0};
        std::vector<std::thread> requests;
        for (unsigned i = 0; i < REQUESTS; ++i)
        {
            requests.emplace_back(
                [&, i]
                {
                    Vx::VxThreadLanguageScope scope("en");
                    StatusPool::Lease document = pool.Take();
                    document->percentComplete = i;
                    allSet.ArriveAndWait();
                    if (document->percentComplete.Get() != i)
                    {
                        ++foreign;
                    }
                });
        }
        for (std::thread& request : requests)
        {
            request.join();
        }
        EXPECT_EQ(foreign.load(), 0u);
    }
}

// A burst of requests in two languages: all their documents live while they are out, and once
// they are given back the pool holds no more than it keeps for each language.
TEST(DocumentPool, ABurstLeavesNoMoreDocumentsThanThePoolKeeps)
{
    using Pool = VxStdCommon::VxcDocumentPool<CountedProps>;
    const size_t BURST = Pool::KEPT_PER_LANGUAGE + 3;
    {
        Pool pool;
        for (int round = 0; round < 2; ++round)
        {
            std::vector<std::unique_ptr<Pool::Lease>> out;
            for (const char* language : {"en", "de"})
            {
                Vx::VxThreadLanguageScope scope(language);
                for (size_t i = 0; i < BURST; ++i)
                {
                    out.emplace_back(new Pool::Lease(pool.Take()));
                }
            }
            EXPECT_EQ(CountedProps::alive.load(), static_cast<int>(2 * BURST)) << round;
            out.clear();
            EXPECT_EQ(CountedProps::alive.load(), static_cast<int>(2 * Pool::KEPT_PER_LANGUAGE)) << round;
        }
    }
    EXPECT_EQ(CountedProps::alive.load(), 0);
}

} // namespace
