// Vx::Event: order, ids, and listeners that change the list while being notified.
#include <Vx/Event.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

// Ids reset themselves on removal: RemoveListener invalidates the id passed to it, so a repeated
// call with the same variable finds an invalid id and must change nothing.
TEST(Event, ListenersRunInOrderAndIdsGuardRemoval)
{
    Vx::Event<int> event;
    std::vector<std::string> calls;
    auto first = event.AddListener([&](int v) { calls.push_back("first " + std::to_string(v)); });
    auto second = event.AddListener([&](int v) { calls.push_back("second " + std::to_string(v)); });
    // A default-constructed callback is not registered. The id that comes back is invalid and
    // Count stays at 2.
    auto empty = event.AddListener(Vx::Event<int>::CallbackType());

    EXPECT_TRUE(first.Valid());
    EXPECT_FALSE(empty.Valid());
    EXPECT_EQ(event.Count(), 2u);

    event.Notify(7);
    EXPECT_EQ(calls, (std::vector<std::string>{"first 7", "second 7"}));

    event.RemoveListener(empty);
    event.RemoveListener(first);
    EXPECT_FALSE(first.Valid());
    event.RemoveListener(first);
    EXPECT_EQ(event.Count(), 1u);

    calls.clear();
    event.Notify(8);
    EXPECT_EQ(calls, (std::vector<std::string>{"second 8"}));
    (void)second;
}

// Ids are values: removing through a second copy, also while a notification runs, is a no-op
// and leaves the other listeners alone.
TEST(Event, RemovingThroughTwoCopiesOfAnIdRemovesOnce)
{
    Vx::Event<> event;
    std::vector<std::string> calls;
    auto first = event.AddListener([&] { calls.push_back("first"); });
    // Taken while the listener is still registered, so the copy keeps naming it after the removal
    // through first. Using it must neither lower the count again nor hit second.
    auto copy = first;
    auto second = event.AddListener([&] { calls.push_back("second"); });

    event.RemoveListener(first);
    event.RemoveListener(copy);
    EXPECT_FALSE(copy.Valid());
    EXPECT_EQ(event.Count(), 1u);
    event.Notify();
    EXPECT_EQ(calls, (std::vector<std::string>{"second"}));

    auto third = event.AddListener([&] { calls.push_back("third"); });
    auto thirdCopy = third;
    // Registered after third, so in the first pass third has already run when it is removed. In
    // the second pass both ids are used up and the removals do nothing.
    event.AddListener(
        [&]
        {
            event.RemoveListener(third);
            event.RemoveListener(thirdCopy);
        });
    calls.clear();
    event.Notify();
    event.Notify();
    // The first pass gives "second" and "third", the next one "second" alone. The two listeners
    // counted below are second and the remover itself.
    EXPECT_EQ(calls, (std::vector<std::string>{"second", "third", "second"}));
    EXPECT_EQ(event.Count(), 2u);
    (void)second;
}

TEST(Event, ListenersMayChangeTheListWhileNotified)
{
    Vx::Event<> event;
    std::vector<std::string> calls;
    // Declared ahead of the listeners because the lambdas capture them by reference and an id is
    // only assigned once AddListener has returned.
    Vx::Event<>::CallbackId self, victim, late;
    self = event.AddListener(
        [&]()
        {
            calls.push_back("self");
            event.RemoveListener(self);
        });
    event.AddListener(
        [&]()
        {
            calls.push_back("remover");
            event.RemoveListener(victim);
            // Without this check each further notification would add another "late" listener.
            if (!late.Valid())
            {
                late = event.AddListener([&]() { calls.push_back("late"); });
            }
        });
    victim = event.AddListener([&]() { calls.push_back("victim"); });

    event.Notify();
    // The victim is removed before its turn and is skipped, while "late", added during the pass,
    // has to wait for the next Notify. That leaves the remover and "late" registered.
    EXPECT_EQ(calls, (std::vector<std::string>{"self", "remover"}));
    EXPECT_EQ(event.Count(), 2u);

    calls.clear();
    event.Notify();
    EXPECT_EQ(calls, (std::vector<std::string>{"remover", "late"}));
}

TEST(Event, ThrowingListenerAndClearLeaveTheListConsistent)
{
    Vx::Event<> event;
    int calls = 0;
    Vx::Event<>::CallbackId thrower;
    thrower = event.AddListener(
        [&]()
        {
            // The removal comes before the throw and must hold although the exception cuts the
            // pass short. The counter behind it is not reached, so calls is still 0 until the
            // second Notify.
            event.RemoveListener(thrower);
            throw std::runtime_error("listener failed");
        });
    auto counter = event.AddListener([&]() { ++calls; });

    EXPECT_THROW(event.Notify(), std::runtime_error);
    EXPECT_EQ(event.Count(), 1u);
    event.Notify();
    EXPECT_EQ(calls, 1);

    // An id from before ClearListeners refers to nothing, even once new listeners exist.
    event.ClearListeners();
    auto fresh = event.AddListener([&]() { calls += 10; });
    event.RemoveListener(counter);
    event.Notify();
    // 1 from the counter plus 10 from the fresh listener. A stale id that removed the fresh
    // listener would leave 1, and a counter that survived the clearing would give 12.
    EXPECT_EQ(calls, 11);
    EXPECT_TRUE(fresh.Valid());
}

} // namespace
