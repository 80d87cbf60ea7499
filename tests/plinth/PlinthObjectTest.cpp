// Object model, assemblies, allocator, statuses, versions, fault injection, threads.
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kApi/kApi.h>

namespace
{

// A small class and value type registered the way product classes are.
struct Widget
{
    // Must remain the first member: a Widget pointer is passed to the runtime as a kObject, which
    // expects the object header at the start.
    kObjectClass base;
    k32u value;
};

// Registration fills these type handles through their addresses, and releasing the assembly sets
// them back to null. They are usable only while the assembly is alive.
kType xxWidget_type = nullptr;
kType xxWidgetChild_type = nullptr;
kType xxWidgetPoint_type = nullptr;
// Null means that the library is not loaded. The runtime gets the address of this variable during
// construction and clears it on the last release.
kAssembly testAssembly = nullptr;
// Widget adds 1 and WidgetChild adds 10, so the total tells which release functions ran and how
// often.
int releases = 0;

kStatus Widget_VRelease(kObject object)
{
    ++releases;
    return kObject_VRelease(object);
}

kStatus WidgetChild_VRelease(kObject object)
{
    releases += 10;
    // Continues with the parent's release, which in turn calls the base one. Releasing a child
    // therefore adds 10 + 1 = 11; leaving out the chained call would skip the parent's part of the
    // clean-up.
    return Widget_VRelease(object);
}

kStatus Widget_Register(kAssembly assembly, const kChar* name)
{
    kCheck(xkAssembly_AddClass(assembly, &xxWidget_type, name, xxkObject_type, "kObject", sizeof(Widget)));
    kCheck(xkType_AddFlags(xxWidget_type, kTYPE_FLAGS_CLASS));
    // Slot 0 is the release entry, so the runtime calls Widget_VRelease when the last reference
    // goes.
    return xkType_AddVMethod(xxWidget_type, 0, (kFunction)Widget_VRelease, "VRelease");
}

kStatus WidgetChild_Register(kAssembly assembly, const kChar* name)
{
    // The base is given by name with a null type, so Widget must already be registered in the
    // assembly. The size is that of Widget because the child adds no fields, which lets
    // Widget_Construct build either type.
    kCheck(xkAssembly_AddClass(assembly, &xxWidgetChild_type, name, nullptr, "Widget", sizeof(Widget)));
    return xkType_AddVMethod(xxWidgetChild_type, 0, (kFunction)WidgetChild_VRelease, "VRelease");
}

kStatus WidgetPoint_Register(kAssembly assembly, const kChar* name)
{
    // A value type the size of two k32s; unlike the classes above it registers no virtual method.
    return xkAssembly_AddValue(assembly, &xxWidgetPoint_type, name, xxkValue_type, "kValue", 2 * sizeof(k32s),
                               kTYPE_FLAGS_VALUE);
}

// Builds the assembly on first use and shares it afterwards. Each successful call gives the caller
// one reference to destroy.
kStatus TestLib_Construct(kAssembly* assembly)
{
    if (testAssembly != nullptr)
    {
        kCheck(kObject_Share(testAssembly));
        *assembly = testAssembly;
        return kOK;
    }
    kAssembly created = nullptr;
    kStatus status = xkAssembly_ConstructInternal(&created, &testAssembly, "TestLib", kVersion_Create(2, 1, 0, 3),
                                                  kVersion_Create(1, 0, 0, 0));
    // Each step runs only if the ones before it succeeded, so the first error status is kept to
    // the end. The order matters for Widget, which has to precede WidgetChild because the child
    // looks up its base by name.
    if (status == kOK) status = xkAssembly_AddDependency(created, PlinthLib_Construct);
    if (status == kOK) status = xkAssembly_AddType(created, Widget_Register, "Widget");
    if (status == kOK) status = xkAssembly_AddType(created, WidgetChild_Register, "WidgetChild");
    if (status == kOK) status = xkAssembly_AddType(created, WidgetPoint_Register, "WidgetPoint");
    if (status == kOK) status = xkAssembly_Finalize(created);
    if (status != kOK)
    {
        // Still null when the very first step failed; otherwise the partly built assembly is
        // released, so that the singleton and the type handles return to null.
        if (created != nullptr)
        {
            xkAssembly_VRelease(created);
        }
        return status;
    }
    *assembly = created;
    return kOK;
}

// The type decides what is built, so the tests use this for both Widget and WidgetChild. If
// initialisation fails, the memory is given back and the error is returned.
kStatus Widget_Construct(Widget** widget, kType type)
{
    kCheck(kAlloc_GetObject(kAlloc_App(), type, widget));
    kStatus status = kObject_Init(*widget, type, kAlloc_App());
    if (status != kOK)
    {
        kAlloc_FreeRef(kAlloc_App(), widget);
    }
    return status;
}

std::string castFile;
int castLine = 0;

// Copies the position into variables outside the test, since the handler has no context argument
// to carry them.
void RecordCast(const kChar*, kObject, const kChar* file, k32s line)
{
    castFile = file;
    castLine = line;
}

} // namespace

TEST(PlinthStatus, NamesAndTextsComeFromOneTable)
{
    kText64 text;
    EXPECT_STREQ("-997 (parameter error)", kStatus_Format(kERROR_PARAMETER, text, sizeof(text)));
    EXPECT_STREQ("kERROR_INCOMPLETE", kStatus_Name(-992));
    EXPECT_STREQ("package checksum refused", kStatus_Text(-10001));
    EXPECT_STREQ("unknown error", kStatus_Text(-12345));
}

TEST(PlinthVersion, ParseFormatRoundTripAndRefusals)
{
    kVersion version = 0;
    ASSERT_EQ(kOK, kVersion_Parse(&version, "1.2.3.255"));
    // Each part takes one byte, the first in the highest: 1, 2, 3 and 255 become 01, 02, 03 and
    // FF.
    EXPECT_EQ(0x010203FFu, version);
    kText32 text;
    ASSERT_EQ(kOK, kVersion_Format(version, text, sizeof(text)));
    EXPECT_STREQ("1.2.3.255", text);

    // Refused are too few or too many parts, a part above 255, an empty part, letters, a trailing
    // blank and a sign.
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "1.2.3.256", "1..3.4", "a.b.c.d", "1.2.3.4 ", "-1.2.3.4"})
    {
        // An arbitrary start value that shows whether a refused text still wrote to the output.
        kVersion untouched = 7;
        EXPECT_EQ(kERROR_FORMAT, kVersion_Parse(&untouched, bad)) << bad;
        EXPECT_EQ(7u, untouched) << bad;
    }
    // Room for five characters and the terminator, while the full text needs nine. The call
    // reports the shortage but still leaves a terminated text of five characters.
    kChar small[6];
    EXPECT_EQ(kERROR_INCOMPLETE, kVersion_Format(version, small, sizeof(small)));
    EXPECT_EQ(5u, std::strlen(small));
}

TEST(PlinthAssembly, ListsDependenciesAndTypesAndClearsSingletonOnRelease)
{
    kAssembly first = nullptr;
    kAssembly second = nullptr;
    ASSERT_EQ(kOK, TestLib_Construct(&first));
    ASSERT_EQ(kOK, TestLib_Construct(&second));
    EXPECT_EQ(first, second);
    // The second call built nothing: both handles are the same object, now with two references.
    EXPECT_EQ(2, kObject_RefCount(first));

    EXPECT_STREQ("TestLib", kAssembly_Name(first));
    ASSERT_EQ(1u, kAssembly_DependencyCount(first));
    EXPECT_STREQ("kApiLib", kAssembly_Name(kAssembly_DependencyAt(first, 0)));
    ASSERT_EQ(3u, kAssembly_TypeCount(first));
    EXPECT_STREQ("Widget", kType_Name(kAssembly_TypeAt(first, 0)));
    EXPECT_STREQ("WidgetChild", kType_Name(kAssembly_TypeAt(first, 1)));
    EXPECT_EQ(xxWidget_type, kType_Base(xxWidgetChild_type));
    EXPECT_TRUE(kType_IsValue(xxWidgetPoint_type));
    EXPECT_TRUE(kType_IsReference(xxWidgetChild_type));
    EXPECT_STREQ("VRelease", kType_VMethodName(xxWidgetChild_type, 0));

    ASSERT_EQ(kOK, kDestroyRef(&second));
    // Destroying one of two references leaves the singleton in place; only the second destroy
    // clears it together with the type handles.
    EXPECT_EQ(testAssembly, first);
    ASSERT_EQ(kOK, kDestroyRef(&first));
    EXPECT_EQ(nullptr, testAssembly);
    EXPECT_EQ(nullptr, xxWidget_type);
    EXPECT_EQ(nullptr, xxWidgetChild_type);

    // A new construction builds a new assembly.
    ASSERT_EQ(kOK, TestLib_Construct(&first));
    EXPECT_NE(nullptr, xxWidget_type);
    ASSERT_EQ(kOK, kDestroyRef(&first));
}

TEST(PlinthAssembly, FailureAtEachStepReturnsItsStatusAndLeavesNothing)
{
    for (const char* step : {"xkAssembly_ConstructInternal", "xkAssembly_AddDependency", "PlinthLib_Construct",
                             "xkAssembly_AddType", "xkAssembly_AddClass", "xkType_AddFlags", "xkType_AddVMethod",
                             "xkAssembly_AddValue", "xkAssembly_Finalize"})
    {
        // Fails the first call of the named function. For xkAssembly_AddType that is the
        // registration of Widget, before the other types are added.
        kFault_Set(step, 1, kERROR_MEMORY);
        kAssembly assembly = nullptr;
        EXPECT_EQ(kERROR_MEMORY, TestLib_Construct(&assembly)) << step;
        // Confirms that the named step was really reached, so a misspelt or unused name in the
        // list cannot pass unnoticed.
        EXPECT_TRUE(kFault_Fired()) << step;
        EXPECT_EQ(nullptr, assembly) << step;
        EXPECT_EQ(nullptr, testAssembly) << step;
        EXPECT_EQ(nullptr, xxWidget_type) << step;
        // Also covers the dependency: the runtime's own assembly must be gone too, not just
        // TestLib.
        EXPECT_EQ(0u, kAssembly_LiveCount()) << step;
    }
}

TEST(PlinthObject, VirtualReleaseRunsOnceOnLastReferenceThroughTheSubclassTable)
{
    kAssembly assembly = nullptr;
    ASSERT_EQ(kOK, TestLib_Construct(&assembly));
    Widget* child = nullptr;
    ASSERT_EQ(kOK, Widget_Construct(&child, xxWidgetChild_type));
    EXPECT_TRUE(kObject_Is(child, xxWidget_type));
    EXPECT_FALSE(kObject_Is(child, xxkString_type));

    releases = 0;
    // With a second reference, the first destroy only lowers the count and no release function
    // runs. The next one drops the last reference.
    ASSERT_EQ(kOK, kObject_Share(child));
    ASSERT_EQ(kOK, kObject_Destroy(child));
    EXPECT_EQ(0, releases);
    ASSERT_EQ(kOK, kDestroyRef(&child));
    // 10 from the child plus 1 from the parent: each release ran exactly once, although the
    // variable is declared as a Widget pointer.
    EXPECT_EQ(11, releases);
    EXPECT_EQ(nullptr, child);
    EXPECT_EQ(kOK, kDestroyRef(&child)) << "destroying null is allowed";
    // Comes after the object, because the object's type belongs to this assembly.
    ASSERT_EQ(kOK, kDestroyRef(&assembly));
}

TEST(PlinthObject, CheckedCastReportsCallerPosition)
{
    kAssembly assembly = nullptr;
    ASSERT_EQ(kOK, TestLib_Construct(&assembly));
    Widget* widget = nullptr;
    ASSERT_EQ(kOK, Widget_Construct(&widget, xxWidget_type));

    kCast_SetFailHandler(RecordCast);
    EXPECT_EQ(widget, xkObject_Cast(widget, xxWidget_type, "Widget", "a.cpp", 1));
    // A Widget is not a WidgetChild, so the cast gives null and passes the file and line it was
    // given to the handler.
    EXPECT_EQ(nullptr, xkObject_Cast(widget, xxWidgetChild_type, "WidgetChild", "caller.cpp", 42));
    kCast_SetFailHandler(nullptr);
    EXPECT_EQ("caller.cpp", castFile);
    EXPECT_EQ(42, castLine);

    ASSERT_EQ(kOK, kDestroyRef(&widget));
    ASSERT_EQ(kOK, kDestroyRef(&assembly));
}

TEST(PlinthObjectDeathTest, DefaultCastFailureNamesFileAndLineAndAborts)
{
    kString text = nullptr;
    ASSERT_EQ(kOK, kString_Construct(&text, "x", nullptr));
    // The statement runs in a child process, so the abort does not end the test and the string
    // still has to be destroyed here. The parentheses are escaped because the expected message is
    // a regular expression.
    EXPECT_DEATH(xkObject_Cast(text, xxkLock_type, "kLock", "the_caller.cpp", 77),
                 "expected kLock, found kString \\(the_caller.cpp:77\\)");
    kDestroyRef(&text);
}

TEST(PlinthAlloc, CountsOutstandingBlocksAndBytes)
{
    kSize blocks = kAlloc_Outstanding(kAlloc_App());
    kSize bytes = kAlloc_OutstandingBytes(kAlloc_App());
    void* mem = nullptr;
    ASSERT_EQ(kOK, kAlloc_Get(kAlloc_App(), 100, &mem));
    EXPECT_EQ(blocks + 1, kAlloc_Outstanding(kAlloc_App()));
    // The byte count rises by exactly the 100 requested, with nothing added for bookkeeping.
    EXPECT_EQ(bytes + 100, kAlloc_OutstandingBytes(kAlloc_App()));
    ASSERT_EQ(kOK, kAlloc_FreeRef(kAlloc_App(), &mem));
    EXPECT_EQ(nullptr, mem);
    EXPECT_EQ(blocks, kAlloc_Outstanding(kAlloc_App()));
}

TEST(PlinthFault, FiresOnTheNthCallOfTheNamedFunctionOnce)
{
    // The first allocation passes, the second fails and the third passes again, because a fault
    // fires once and is then spent.
    kFault_Set("kAlloc_Get", 2, kERROR_MEMORY);
    void* a = nullptr;
    void* b = nullptr;
    void* c = nullptr;
    EXPECT_EQ(kOK, kAlloc_Get(nullptr, 8, &a));
    EXPECT_EQ(kERROR_MEMORY, kAlloc_Get(nullptr, 8, &b));
    EXPECT_STREQ("kAlloc_Get", kFault_FiredIn());
    EXPECT_EQ(kOK, kAlloc_Get(nullptr, 8, &c));
    EXPECT_EQ(nullptr, b);
    kAlloc_FreeRef(nullptr, &a);
    kAlloc_FreeRef(nullptr, &c);

    // "*" counts any runtime function but never a release.
    kFault_Set("*", 1, kERROR_STATE);
    // This comes first while the fault waits for call 1. Since a release is not counted, the fault
    // is still there for the allocation that follows.
    EXPECT_EQ(kOK, kDestroyRef(&a));
    EXPECT_EQ(kERROR_STATE, kAlloc_Get(nullptr, 8, &a));
}

namespace
{

kStatus CountTo(void* context)
{
    auto* counter = static_cast<std::atomic<int>*>(context);
    for (int i = 0; i < 1000; ++i)
    {
        ++*counter;
    }
    // An arbitrary exit code that the test expects to get back from the join.
    return 5;
}

// Shared by the test and its worker thread. The worker writes the status before it posts the
// semaphore and the test reads it after the wait, so the two never touch it at once.
struct Held
{
    kLock lock;
    kSemaphore done;
    kStatus status;
};

kStatus TryLockElsewhere(void* context)
{
    auto* held = static_cast<Held*>(context);
    held->status = kLock_EnterEx(held->lock, 20000);
    // Leaves the lock only if it was obtained; after a time-out it belongs to the other thread.
    if (held->status == kOK)
    {
        kLock_Exit(held->lock);
    }
    // Posted whatever the outcome, because the test waits for it without a time limit.
    return kSemaphore_Post(held->done);
}

// The receiver is the vector to fill and the argument is a text, so a handler is registered
// together with its own target.
kStatus Append(void* receiver, void* sender, void* args)
{
    static_cast<std::vector<std::string>*>(receiver)->push_back(static_cast<const char*>(args));
    (void)sender;
    return kOK;
}

kStatus Fail(void*, void*, void*) { return kERROR_STATE; }

} // namespace

TEST(PlinthThread, RunsNamedAndReleaseJoins)
{
    std::atomic<int> counter{0};
    kThread thread = nullptr;
    ASSERT_EQ(kOK, kThread_Construct(&thread, nullptr));
    ASSERT_EQ(kOK, kThread_Start(thread, CountTo, &counter, "Test.Counter"));
    EXPECT_STREQ("Test.Counter", kThread_Name(thread));
    kStatus exitCode = 0;
    ASSERT_EQ(kOK, kThread_Join(thread, kINFINITE, &exitCode));
    EXPECT_EQ(5, exitCode);
    EXPECT_EQ(1000, counter.load());

    // The same thread object can be started again after a join. This time there is no join:
    // destroying the object has to wait for the worker, which brings the counter to 2000.
    ASSERT_EQ(kOK, kThread_Start(thread, CountTo, &counter, "Test.Counter2"));
    ASSERT_EQ(kOK, kDestroyRef(&thread));
    EXPECT_EQ(2000, counter.load()) << "release joins the thread";
}

TEST(PlinthLock, TimedEnterTimesOutWhileHeldElsewhereAndSucceedsWhenFree)
{
    Held held = {};
    ASSERT_EQ(kOK, kLock_Construct(&held.lock, nullptr));
    ASSERT_EQ(kOK, kSemaphore_Construct(&held.done, 0, nullptr));
    kThread thread = nullptr;
    ASSERT_EQ(kOK, kThread_Construct(&thread, nullptr));

    // Held by the test thread until the worker has reported, so the worker's timed attempt cannot
    // succeed.
    ASSERT_EQ(kOK, kLock_Enter(held.lock));
    ASSERT_EQ(kOK, kThread_Start(thread, TryLockElsewhere, &held, "Test.Lock"));
    ASSERT_EQ(kOK, kSemaphore_Wait(held.done, kINFINITE));
    EXPECT_EQ(kERROR_TIMEOUT, held.status);
    ASSERT_EQ(kOK, kLock_Exit(held.lock));
    // The first run has to be over before the same thread object is started again below.
    ASSERT_EQ(kOK, kThread_Join(thread, kINFINITE, nullptr));

    ASSERT_EQ(kOK, kThread_Start(thread, TryLockElsewhere, &held, "Test.Lock"));
    ASSERT_EQ(kOK, kSemaphore_Wait(held.done, kINFINITE));
    EXPECT_EQ(kOK, held.status);
    // The worker posted once and that post was used up by the wait above, so a second wait times
    // out.
    EXPECT_EQ(kERROR_TIMEOUT, kSemaphore_Wait(held.done, 1000));
    EXPECT_EQ(kERROR_STATE, kLock_Exit(held.lock)) << "exit without holding the lock";

    // Goes first because its release joins the worker, which uses the semaphore and the lock
    // destroyed after it.
    kDestroyRef(&thread);
    kDestroyRef(&held.done);
    kDestroyRef(&held.lock);
}

TEST(PlinthEvent, NotifiesInOrderAndReportsFirstFailureAfterAllRan)
{
    std::vector<std::string> first;
    std::vector<std::string> second;
    kEvent event = nullptr;
    ASSERT_EQ(kOK, kEvent_Construct(&event, nullptr));
    ASSERT_EQ(kOK, kEvent_Add(event, Append, &first));
    ASSERT_EQ(kOK, kEvent_Add(event, Fail, nullptr));
    ASSERT_EQ(kOK, kEvent_Add(event, Append, &second));
    // The failing handler sits between two others. Its status is returned, yet the last handler
    // has still received "a".
    EXPECT_EQ(kERROR_STATE, kEvent_Notify(event, nullptr, (void*)"a"));
    EXPECT_EQ(std::vector<std::string>{"a"}, first);
    EXPECT_EQ(std::vector<std::string>{"a"}, second);
    // An entry is found by its function and receiver together. Once it is gone, a second removal
    // finds nothing and the next notification succeeds.
    EXPECT_EQ(kOK, kEvent_Remove(event, Fail, nullptr));
    EXPECT_EQ(kERROR_NOT_FOUND, kEvent_Remove(event, Fail, nullptr));
    EXPECT_EQ(kOK, kEvent_Notify(event, nullptr, (void*)"b"));
    kDestroyRef(&event);
}
