// Vx::Object<void*> and Vx::Locker.
#include <gtest/gtest.h>

#include <kApi/kApi.h>
#include <Vx/Logging.h>
#include <Vx/Object.h>
#include <Vx/Threads/Locker.h>

namespace
{

// Returns a string whose single reference belongs to the caller, normally passed straight to a
// Vx::Object. A failed construction is recorded by EXPECT but does not stop the calling test.
kString NewString(const char* text)
{
    kString str = nullptr;
    EXPECT_EQ(kOK, kString_Construct(&str, text, nullptr));
    return str;
}

// Turns a thrown Vx::Exception into its status so a test can compare it in one line; kOK means f
// returned normally. Other exception types pass through to the test framework.
template <typename F> kStatus StatusOf(F&& f)
{
    try
    {
        f();
        return kOK;
    }
    catch (const Vx::Exception& e)
    {
        return e.Status();
    }
}

} // namespace

TEST(VxObject, CopySharesMoveTransfersDestructionReleases)
{
    // The constructor adopts the reference from NewString without adding one, which is why the
    // count is 2, not 3, once the copy below exists.
    Vx::Object<void*> holder(NewString("a"));
    kString str = holder.Get();
    {
        Vx::Object<void*> copy(holder);
        EXPECT_EQ(str, copy.Get());
        EXPECT_EQ(2, kObject_RefCount(str));
        // Moving hands over the copy's reference, so the count stays at 2 and the source becomes
        // null.
        Vx::Object<void*> moved(std::move(copy));
        EXPECT_EQ(nullptr, copy.Get());
        EXPECT_EQ(2, kObject_RefCount(str));
    }
    // Leaving the block releases one reference, the one in moved; copy is null and has nothing to
    // give back, so 2 drops to 1.
    EXPECT_EQ(1, kObject_RefCount(str));

    Vx::Object<void*> empty;
    Vx::Object<void*> emptyCopy(empty);
    EXPECT_EQ(nullptr, emptyCopy.Get());
}

TEST(VxObject, SelfAssignmentKeepsTheObjectAlive)
{
    Vx::Object<void*> holder(NewString("self"));
    Vx::Object<void*>& alias = holder;
    // With a count of 1, releasing before sharing would destroy the string during the assignment.
    holder = alias;
    ASSERT_TRUE(kObject_IsValid(holder.Get()));
    EXPECT_EQ(1, kObject_RefCount(holder.Get()));
    EXPECT_STREQ("self", kString_Chars(holder.Get()));
}

TEST(VxObject, AssignmentAddsNewReferenceBeforeDroppingOld)
{
    Vx::Object<void*> a(NewString("a"));
    Vx::Object<void*> b(NewString("b"));
    a = b;
    EXPECT_EQ(a.Get(), b.Get());
    EXPECT_EQ(2, kObject_RefCount(b.Get()));
    Vx::Object<void*> c;
    // c takes over a's reference, so the two that remain are held by b and c.
    c = std::move(a);
    EXPECT_EQ(nullptr, a.Get());
    EXPECT_EQ(2, kObject_RefCount(c.Get()));
}

TEST(VxObject, ResetAdoptsOrSharesAndResetToNullReleases)
{
    Vx::Object<void*> holder(NewString("old"));
    kString shared = NewString("shared");
    // Passing true adds a reference: the count goes from 1 to 2, and the local handle keeps its
    // own.
    holder.Reset(shared, true);
    EXPECT_EQ(2, kObject_RefCount(shared));
    holder.Reset(nullptr, true);
    EXPECT_EQ(nullptr, holder.Get());
    EXPECT_EQ(1, kObject_RefCount(shared));
    // Passing false hands the local handle's reference to the holder. The holder's destructor now
    // releases it, so the test must not destroy shared itself.
    holder.Reset(shared, false);
    EXPECT_EQ(1, kObject_RefCount(shared)) << "adopted without a new reference";
}

// Resetting to the object already held shares it before releasing the old reference: the object
// survives and the holder keeps it.
TEST(VxObject, ResetToTheHeldObjectKeepsIt)
{
    Vx::Object<void*> holder(NewString("same"));
    kString str = holder.Get();
    holder.Reset(str, true);
    ASSERT_EQ(str, holder.Get());
    ASSERT_TRUE(kObject_IsValid(str));
    EXPECT_EQ(1, kObject_RefCount(str));
    EXPECT_STREQ("same", kString_Chars(str));

    // A failing share changes nothing.
    kFault_Set("kObject_Share", 1, kERROR_MEMORY);
    // The share comes first, so its failure throws while the old reference is still in place.
    EXPECT_EQ(kERROR_MEMORY, StatusOf([&] { holder.Reset(str, true); }));
    EXPECT_EQ(str, holder.Get());
    EXPECT_EQ(1, kObject_RefCount(str));
}

TEST(VxObject, RuntimeFailuresThrowWithTheOperationName)
{
    Vx::Object<void*> holder(NewString("x"));
    kFault_Set("kObject_Share", 1, kERROR_MEMORY);
    try
    {
        // The fault hits the first share, inside the copy constructor. No copy comes into being,
        // so no destructor runs and the count must still be 1 afterwards.
        Vx::Object<void*> copy(holder);
        FAIL() << "copy did not throw";
    }
    catch (const Vx::Exception& e)
    {
        EXPECT_EQ(kERROR_MEMORY, e.Status());
        EXPECT_STREQ("Object", e.Function());
        EXPECT_FALSE(e.HasMessage());
    }
    EXPECT_EQ(1, kObject_RefCount(holder.Get()));

    Vx::Object<void*> other;
    kFault_Set("kObject_Share", 1, kERROR_MEMORY);
    EXPECT_EQ(kERROR_MEMORY, StatusOf([&] { other = holder; }));

    // A failing destroy in Reset throws and leaves the holder null.
    kString kept = holder.Get();
    // Reset gives up its pointer even when the destroy fails. The injected failure leaves the
    // string alive, so the handle saved in kept is needed to release it at the end.
    kFault_Set("kDestroyRef", 1, kERROR_STATE);
    EXPECT_EQ(kERROR_STATE, StatusOf([&] { holder.Reset(nullptr, false); }));
    EXPECT_EQ(nullptr, holder.Get());
    kDestroyRef(&kept);
}

TEST(VxLocker, HoldsForTheScopeAndTimedEnterFailureThrowsAndLeavesLockFree)
{
    Vx::Object<void*> lock;
    ASSERT_EQ(kOK, kLock_Construct(lock.Ref(), nullptr));
    {
        // An infinite timeout goes through kLock_Enter and a finite one through kLock_EnterEx, so
        // the two faults below name different functions.
        Vx::Locker locker(lock.Get(), kINFINITE);
        // Locks are recursive: the holder's own thread may enter again.
        EXPECT_EQ(kOK, kLock_EnterEx(lock.Get(), 0));
        kLock_Exit(lock.Get());
    }

    kFault_Set("kLock_EnterEx", 1, kERROR_TIMEOUT);
    try
    {
        // When the constructor throws, the destructor does not run, so a lock that was never
        // entered is not exited.
        Vx::Locker locker(lock.Get(), 1000);
        FAIL() << "no exception";
    }
    catch (const Vx::Exception& e)
    {
        EXPECT_EQ(kERROR_TIMEOUT, e.Status());
        EXPECT_STREQ("Locker", e.Function());
    }
    kFault_Set("kLock_Enter", 1, kERROR_STATE);
    EXPECT_EQ(kERROR_STATE, StatusOf([&] { Vx::Locker locker(lock.Get(), kINFINITE); }));
    // The lock is free: a timed enter succeeds at once.
    EXPECT_EQ(kOK, kLock_EnterEx(lock.Get(), 0));
    kLock_Exit(lock.Get());
}

TEST(VxLocker, FailingExitIsLoggedNotThrown)
{
    Vx::Object<void*> lock;
    ASSERT_EQ(kOK, kLock_Construct(lock.Ref(), nullptr));
    // Declared outside the locker's block so that it is still capturing when the destructor logs.
    Vx::Logging::CaptureSink capture;
    {
        Vx::Locker locker(lock.Get(), kINFINITE);
        // Set after the lock is entered, so the first exit it meets is the one in the locker's
        // destructor.
        kFault_Set("kLock_Exit", 1, kERROR_STATE);
    }
    auto entries = capture.Entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ("Exception thrown in destructor", entries[0].message);
    EXPECT_EQ("~Locker", entries[0].tag);
    EXPECT_EQ(Vx::Logging::VX_LOG_ERROR, entries[0].options);
    // The injected failure left the lock held; free it for the release.
    kLock_Exit(lock.Get());
}
