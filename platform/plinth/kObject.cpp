// Plinth base runtime: types, assemblies, objects and checked casts. The counting allocator is
// kAlloc.cpp, the log handler and fault injection kFault.cpp.
#include <kApi/kObject.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "kPlinthInternal.h"
#include "kNodeInternal.h"
#include "kThreadInternal.h"

// Implements the runtime's object model: type records with inherited function tables, assemblies
// that own registered types, and reference-counted objects whose header points to their type.
// DefineRootTypes builds the runtime's types at load time; other types are registered through an
// assembly. xkObject_Construct allocates an instance and runs its initializer, and dropping the
// last reference calls the release function in the type's table, which for a derived class ends in
// kObject_VRelease. A type copies its base's table when it is created, so a base must be complete
// before others derive from it. Casts walk the base chain and report mismatches to a replaceable
// handler.
struct kTypeStruct
{
    std::string name;
    kType base = nullptr;
    k32u flags = 0;
    kSize size = 0;
    // Runs parallel to methodNames: both have the same length, and whoever grows one must grow the
    // other. A null entry is a slot without an implementation.
    std::vector<kFunction> vtable;
    std::vector<std::string> methodNames;
    // Stays null for types the runtime defines itself, which belong to no assembly.
    kAssembly assembly = nullptr;
    // The global variable through which code refers to this type; releasing the assembly sets it
    // back to null.
    kType* handle = nullptr;
};

namespace
{

// ---- types ------------------------------------------------------------------------------------


std::vector<kFunction> RootVTable()
{
    // Table positions must follow the member order of kObjectVTable, because Release views the
    // array as that struct. Slots not set here stay null until a class fills them.
    std::vector<kFunction> table(kOBJECT_VTABLE_SLOTS, nullptr);
    table[0] = reinterpret_cast<kFunction>(&kObject_VRelease);
    table[1] = reinterpret_cast<kFunction>(&kObject_VDisposeItems);
    return table;
}

// Copies the base's table and method names as they are now; later changes to the base do not reach
// the new type. Without a base, as for kObject and kValue, the root table is used with empty
// names.
kType NewType(const kChar* name, kType base, k32u flags, kSize size)
{
    kType type = new kTypeStruct();
    type->name = name;
    type->base = base;
    type->flags = flags;
    type->size = size;
    type->vtable = base ? base->vtable : RootVTable();
    type->methodNames.resize(type->vtable.size());
    if (base != nullptr)
    {
        type->methodNames = base->methodNames;
    }
    return type;
}

// ---- assemblies -------------------------------------------------------------------------------

struct AssemblyData
{
    std::string name;
    kVersion version = 0;
    kVersion platformVersion = 0;
    // The caller's variable that caches this assembly, or null; it is cleared on release so the
    // next construct call builds a new one.
    kAssembly* singleton = nullptr;
    // Each entry holds one reference, which is given back when this assembly is released.
    std::vector<kAssembly> dependencies;
    // Owned records, in order of registration. A type found by its base's name is therefore listed
    // after a base from the same assembly.
    std::vector<kType> types;
    bool finalized = false;
};

struct AssemblyClass
{
    kObjectClass base;
    AssemblyData* data;
};

// Raised after a successful construction and lowered on release, so a value above zero at exit
// points to assemblies still held.
std::atomic<kSize> liveAssemblies{0};

AssemblyData* DataOf(kAssembly assembly)
{
    return static_cast<AssemblyClass*>(assembly)->data;
}

// Searches depth first: this assembly's own types, then each dependency with its own dependencies,
// and the first match wins. No visited set is kept, so a shared dependency may be searched twice
// and the dependencies must not form a cycle.
kType FindTypeIn(kAssembly assembly, const std::string& name)
{
    if (assembly == nullptr)
    {
        return nullptr;
    }
    AssemblyData* data = DataOf(assembly);
    for (kType type : data->types)
    {
        if (type->name == name)
        {
            return type;
        }
    }
    for (kAssembly dependency : data->dependencies)
    {
        if (kType type = FindTypeIn(dependency, name))
        {
            return type;
        }
    }
    return nullptr;
}

// Null selects the default reaction of xkCastFailed, which logs and aborts.
kCastFailHandler castFailHandler = nullptr;

} // namespace

// ---- the runtime's own types ------------------------------------------------------------------

kType xxkObject_type = nullptr;
// These handles start as compile-time nulls, so no later static initialization overwrites what
// DefineRootTypes stores in them.
kType xxkValue_type = nullptr;
kType xxkAssembly_type = nullptr;
kType xxkBool_type = nullptr;
kType xxk8u_type = nullptr;
kType xxk16u_type = nullptr;
kType xxk32s_type = nullptr;
kType xxk32u_type = nullptr;
kType xxk64s_type = nullptr;
kType xxk64u_type = nullptr;
kType xxk64f_type = nullptr;
kType xxkSize_type = nullptr;
kType xxkPointer_type = nullptr;
kType xxkVersion_type = nullptr;
kType xxkText64_type = nullptr;
kType xxkText256_type = nullptr;
kType xxkString_type = nullptr;
kType xxkArrayList_type = nullptr;
kType xxkPropertyList_type = nullptr;
kType xxkXml_type = nullptr;
kType xxkStream_type = nullptr;
kType xxkMemory_type = nullptr;
kType xxkFile_type = nullptr;
kType xxkThread_type = nullptr;
kType xxkLock_type = nullptr;
kType xxkSemaphore_type = nullptr;
kType xxkEvent_type = nullptr;

static void SetSlot(kType type, kSize index, kFunction function, const kChar* name)
{
    // Writing beyond the end grows both arrays and leaves the gap null and unnamed: setting slot 9
    // in a table of 7 adds slots 7, 8 and 9.
    if (index >= type->vtable.size())
    {
        type->vtable.resize(index + 1, nullptr);
        type->methodNames.resize(index + 1);
    }
    type->vtable[index] = function;
    type->methodNames[index] = name;
}

// Records made here belong to no assembly, so no assembly release deletes them and their handles
// stay set.
static kType xkType_DefineStatic(kType* handle, const kChar* name, kType base, k32u flags, kSize size)
{
    kType type = NewType(name, base, flags, size);
    type->handle = handle;
    *handle = type;
    return type;
}

// Root types exist before any other library's constructors run.
__attribute__((constructor(101))) static void DefineRootTypes()
{
    // The order of these calls matters: the base handle is read at the moment of the call, and one
    // that is still null would produce a type without a base. kObject and kValue therefore come
    // first.
    xkType_DefineStatic(&xxkObject_type, "kObject", nullptr, 0, sizeof(kObjectClass));
    xkType_DefineStatic(&xxkValue_type, "kValue", nullptr, kTYPE_FLAGS_VALUE, 0);
    xkType_DefineStatic(&xxkBool_type, "kBool", xxkValue_type, kTYPE_FLAGS_VALUE, sizeof(kBool));
    xkType_DefineStatic(&xxk8u_type, "k8u", xxkValue_type, kTYPE_FLAGS_VALUE, sizeof(k8u));
    xkType_DefineStatic(&xxk16u_type, "k16u", xxkValue_type, kTYPE_FLAGS_VALUE, sizeof(k16u));
    xkType_DefineStatic(&xxk32s_type, "k32s", xxkValue_type, kTYPE_FLAGS_VALUE, sizeof(k32s));
    xkType_DefineStatic(&xxk32u_type, "k32u", xxkValue_type, kTYPE_FLAGS_VALUE, sizeof(k32u));
    xkType_DefineStatic(&xxk64s_type, "k64s", xxkValue_type, kTYPE_FLAGS_VALUE, sizeof(k64s));
    xkType_DefineStatic(&xxk64u_type, "k64u", xxkValue_type, kTYPE_FLAGS_VALUE, sizeof(k64u));
    xkType_DefineStatic(&xxk64f_type, "k64f", xxkValue_type, kTYPE_FLAGS_VALUE, sizeof(k64f));
    xkType_DefineStatic(&xxkSize_type, "kSize", xxkValue_type, kTYPE_FLAGS_VALUE, sizeof(kSize));
    xkType_DefineStatic(&xxkPointer_type, "kPointer", xxkValue_type, kTYPE_FLAGS_VALUE, sizeof(kPointer));
    xkType_DefineStatic(&xxkVersion_type, "kVersion", xxkValue_type, kTYPE_FLAGS_VALUE, sizeof(kVersion));
    xkType_DefineStatic(&xxkText64_type, "kText64", xxkValue_type, kTYPE_FLAGS_VALUE, sizeof(kText64));
    xkType_DefineStatic(&xxkText256_type, "kText256", xxkValue_type, kTYPE_FLAGS_VALUE, sizeof(kText256));
    kType assemblyType = xkType_DefineStatic(&xxkAssembly_type, "kAssembly", xxkObject_type, 0, sizeof(AssemblyClass));
    // Slot 0 is the release function. A class that owns more than its header must replace it, or
    // the inherited kObject_VRelease would free the record and leave the owned data behind.
    SetSlot(assemblyType, 0, reinterpret_cast<kFunction>(&xkAssembly_VRelease), "VRelease");

    kType type = xkType_DefineStatic(&xxkString_type, "kString", xxkObject_type, 0, sizeof(kStringClass));
    SetSlot(type, 0, reinterpret_cast<kFunction>(&xkString_VRelease), "VRelease");
    // Slots 5 and 6 are the hash and equality entries of the object table; the numbers must agree
    // with the places of those members in kObjectVTable.
    SetSlot(type, 5, reinterpret_cast<kFunction>(&xkString_VHashCode), "VHashCode");
    SetSlot(type, 6, reinterpret_cast<kFunction>(&xkString_VEquals), "VEquals");

    type = xkType_DefineStatic(&xxkArrayList_type, "kArrayList", xxkObject_type, 0, sizeof(kArrayListClass));
    SetSlot(type, 0, reinterpret_cast<kFunction>(&xkArrayList_VRelease), "VRelease");
    SetSlot(type, 1, reinterpret_cast<kFunction>(&xkArrayList_VDisposeItems), "VDisposeItems");

    type = xkType_DefineStatic(&xxkPropertyList_type, "kPropertyList", xxkObject_type, 0, sizeof(kPropertyListClass));
    SetSlot(type, 0, reinterpret_cast<kFunction>(&xkPropertyList_VRelease), "VRelease");

    type = xkType_DefineStatic(&xxkXml_type, "kXml", xxkObject_type, 0, sizeof(kXmlClass));
    SetSlot(type, 0, reinterpret_cast<kFunction>(&xkXml_VRelease), "VRelease");

    // The stream slots are filled before kMemory and kFile are defined, since those copy this
    // table and then replace the entries they implement.
    type = xkType_DefineStatic(&xxkStream_type, "kStream", xxkObject_type, kTYPE_FLAGS_CLASS, sizeof(kStreamClass));
    SetSlot(type, kSTREAM_SLOT_VREAD, reinterpret_cast<kFunction>(&xkStream_VRead), "VRead");
    SetSlot(type, kSTREAM_SLOT_VWRITE, reinterpret_cast<kFunction>(&xkStream_VWrite), "VWrite");
    SetSlot(type, kSTREAM_SLOT_VFLUSH, reinterpret_cast<kFunction>(&xkStream_VFlush), "VFlush");

    type = xkType_DefineStatic(&xxkMemory_type, "kMemory", xxkStream_type, 0, sizeof(kMemoryClass));
    SetSlot(type, 0, reinterpret_cast<kFunction>(&xkMemory_VRelease), "VRelease");
    SetSlot(type, kSTREAM_SLOT_VREAD, reinterpret_cast<kFunction>(&xkMemory_VRead), "VRead");
    SetSlot(type, kSTREAM_SLOT_VWRITE, reinterpret_cast<kFunction>(&xkMemory_VWrite), "VWrite");
    SetSlot(type, kSTREAM_SLOT_VFLUSH, reinterpret_cast<kFunction>(&xkMemory_VFlush), "VFlush");

    type = xkType_DefineStatic(&xxkFile_type, "kFile", xxkStream_type, 0, sizeof(kFileClass));
    SetSlot(type, 0, reinterpret_cast<kFunction>(&xkFile_VRelease), "VRelease");
    SetSlot(type, kSTREAM_SLOT_VREAD, reinterpret_cast<kFunction>(&xkFile_VRead), "VRead");
    SetSlot(type, kSTREAM_SLOT_VWRITE, reinterpret_cast<kFunction>(&xkFile_VWrite), "VWrite");
    SetSlot(type, kSTREAM_SLOT_VFLUSH, reinterpret_cast<kFunction>(&xkFile_VFlush), "VFlush");

    // Thread types take their sizes from constants and not from sizeof, so their records need not
    // be visible here.
    type = xkType_DefineStatic(&xxkThread_type, "kThread", xxkObject_type, 0, xkThread_size);
    SetSlot(type, 0, reinterpret_cast<kFunction>(&xkThread_VRelease), "VRelease");
    type = xkType_DefineStatic(&xxkLock_type, "kLock", xxkObject_type, 0, xkLock_size);
    SetSlot(type, 0, reinterpret_cast<kFunction>(&xkLock_VRelease), "VRelease");
    type = xkType_DefineStatic(&xxkSemaphore_type, "kSemaphore", xxkObject_type, 0, xkSemaphore_size);
    SetSlot(type, 0, reinterpret_cast<kFunction>(&xkSemaphore_VRelease), "VRelease");
    type = xkType_DefineStatic(&xxkEvent_type, "kEvent", xxkObject_type, 0, xkEvent_size);
    SetSlot(type, 0, reinterpret_cast<kFunction>(&xkEvent_VRelease), "VRelease");

    type = xkType_DefineStatic(&xxkNode_type, "kNode", xxkObject_type, 0, sizeof(kNodeClass));
    SetSlot(type, 0, reinterpret_cast<kFunction>(&xkNode_VRelease), "VRelease");
    type = xkType_DefineStatic(&xxkNet_type, "kNet", xxkObject_type, 0, sizeof(kNetClass));
    SetSlot(type, 0, reinterpret_cast<kFunction>(&xkNet_VRelease), "VRelease");
    type = xkType_DefineStatic(&xxkSystem_type, "kSystem", xxkObject_type, 0, sizeof(kSystemClass));
    SetSlot(type, 0, reinterpret_cast<kFunction>(&xkSystem_VRelease), "VRelease");
}

// Runtime classes defined by other sources of the runtime (archives, upgrader) from their own
// constructors, which run after the root types exist.
kType xkType_DefineRuntimeClass(kType* handle, const kChar* name, kSize size, kStatus (*release)(kObject))
{
    kType type = xkType_DefineStatic(handle, name, xxkObject_type, 0, size);
    // Replaces the release entry alone; the remaining slots are the ones copied from kObject. The
    // function given has to finish with kObject_VRelease, which frees the instance.
    SetSlot(type, 0, reinterpret_cast<kFunction>(release), "VRelease");
    return type;
}

// ---- types ------------------------------------------------------------------------------------

kFx(const kChar*) kType_Name(kType type) { return type ? type->name.c_str() : "<null>"; }
kFx(kType) kType_Base(kType type) { return type ? type->base : nullptr; }
kFx(kSize) kType_Size(kType type) { return type ? type->size : 0; }
kFx(k32u) kType_Flags(kType type) { return type ? type->flags : 0; }
kFx(kBool) kType_IsValue(kType type) { return type && (type->flags & kTYPE_FLAGS_VALUE) ? kTRUE : kFALSE; }
// A reference type is one that descends from kObject. kValue has no base, so value types and a
// null type give false.
kFx(kBool) kType_IsReference(kType type) { return kType_Is(type, xxkObject_type); }
kFx(kAssembly) kType_Assembly(kType type) { return type ? type->assembly : nullptr; }

// Follows the base links up to the root. A type counts as itself, and a null type enters no loop
// turn and gives kFALSE.
kFx(kBool) kType_Is(kType type, kType other)
{
    for (kType t = type; t != nullptr; t = t->base)
    {
        if (t == other)
        {
            return kTRUE;
        }
    }
    return kFALSE;
}

kFx(kSize) kType_VTableCount(kType type) { return type ? type->vtable.size() : 0; }
// The pointer goes straight into the vector's storage, so adding a slot beyond the current end can
// invalidate one obtained earlier.
kFx(void*) xkType_VTable(kType type) { return type ? static_cast<void*>(type->vtable.data()) : nullptr; }

kFx(kStatus) xkType_AddVMethod(kType type, kSize index, kFunction function, const kChar* methodName)
{
    kFAULT_POINT();
    if (type == nullptr || function == nullptr)
    {
        return kERROR_PARAMETER;
    }
    // Growing follows the same rule as SetSlot and keeps the two arrays equally long. Types
    // already derived from this one keep their earlier copy, so methods are added before deriving.
    if (index >= type->vtable.size())
    {
        type->vtable.resize(index + 1, nullptr);
        type->methodNames.resize(index + 1);
    }
    type->vtable[index] = function;
    type->methodNames[index] = methodName ? methodName : "";
    return kOK;
}

kFx(const kChar*) kType_VMethodName(kType type, kSize index)
{
    // Null covers an unknown type, an index past the end and a slot that was never named, so
    // callers can tell these from a real name.
    if (type == nullptr || index >= type->methodNames.size() || type->methodNames[index].empty())
    {
        return nullptr;
    }
    return type->methodNames[index].c_str();
}

kFx(kStatus) xkType_AddFlags(kType type, k32u flags)
{
    kFAULT_POINT();
    if (type == nullptr)
    {
        return kERROR_PARAMETER;
    }
    // Flags are merged in: bits that are already set stay set, and this call cannot clear any.
    type->flags |= flags;
    return kOK;
}

// ---- assemblies -------------------------------------------------------------------------------

kFx(kStatus) xkAssembly_ConstructInternal(kAssembly* assembly, kAssembly* singleton, const kChar* name,
                                          kVersion version, kVersion platformVersion)
{
    kFAULT_POINT();
    if (assembly == nullptr || name == nullptr)
    {
        return kERROR_PARAMETER;
    }
    // The initializer is a lambda without captures, which can convert to a function pointer, so
    // its inputs travel through this struct. It may live on the stack because the initializer runs
    // before xkObject_Construct returns.
    struct Identity
    {
        const kChar* name;
        kVersion version;
        kVersion platformVersion;
        kAssembly* singleton;
    } identity{name, version, platformVersion, singleton};
    // An assembly without data (its allocation failed) is released as a plain object.
    auto init = [](kObject object, kType type, kAlloc alloc, void* context)
    {
        kCheck(kObject_Init(object, type, alloc));
        void* mem = nullptr;
        kCheck(kAlloc_Get(alloc, sizeof(AssemblyData), &mem));
        const Identity* from = static_cast<const Identity*>(context);
        // The data has C++ members and sits in allocator memory, so it is built by placement new
        // here and needs an explicit destructor call before the memory is freed in
        // xkAssembly_VRelease.
        AssemblyData* data = new (mem) AssemblyData();
        data->name = from->name;
        data->version = from->version;
        data->platformVersion = from->platformVersion;
        data->singleton = from->singleton;
        static_cast<AssemblyClass*>(object)->data = data;
        return kOK;
    };
    kObject obj = kNULL;
    kCheck(xkObject_Construct(&obj, xxkAssembly_type, kAlloc_App(), init, &identity));
    // The cache is set after construction has succeeded, so a failure leaves it as it was.
    if (singleton != nullptr)
    {
        *singleton = obj;
    }
    ++liveAssemblies;
    *assembly = obj;
    return kOK;
}

kFx(kStatus) xkAssembly_AddDependency(kAssembly assembly, kAssemblyConstructFx construct)
{
    kFAULT_POINT();
    if (!kObject_Is(assembly, xxkAssembly_type) || construct == nullptr)
    {
        return kERROR_PARAMETER;
    }
    kAssembly dependency = nullptr;
    kCheck(construct(&dependency));
    // The reference handed back by construct now belongs to this assembly. Constructors that
    // return a cached assembly must share it first, as PlinthLib_Construct does, because release
    // destroys each entry once.
    DataOf(assembly)->dependencies.push_back(dependency);
    return kOK;
}

kFx(kStatus) xkAssembly_AddType(kAssembly assembly, kTypeRegisterFx registerFx, const kChar* name)
{
    kFAULT_POINT();
    if (!kObject_Is(assembly, xxkAssembly_type) || registerFx == nullptr || name == nullptr)
    {
        return kERROR_PARAMETER;
    }
    return registerFx(assembly, name);
}

// Registers a type in an assembly. A base passed as a handle is used directly; otherwise baseName
// is looked up in the assembly and its dependencies. Missing arguments, an unknown base and a name
// already taken are each rejected before a record is created, leaving the handle unchanged.
static kStatus AddTypeRecord(kAssembly assembly, kType* handle, const kChar* name, kType base, const kChar* baseName,
                             kSize size, k32u flags)
{
    if (!kObject_Is(assembly, xxkAssembly_type) || handle == nullptr || name == nullptr)
    {
        return kERROR_PARAMETER;
    }
    if (base == nullptr && baseName != nullptr)
    {
        base = FindTypeIn(assembly, baseName);
        // The two roots can be named even when no assembly lists them. Their names are tried last,
        // so a type of the same name registered in an assembly takes precedence.
        if (base == nullptr && std::strcmp(baseName, "kObject") == 0)
        {
            base = xxkObject_type;
        }
        if (base == nullptr && std::strcmp(baseName, "kValue") == 0)
        {
            base = xxkValue_type;
        }
    }
    if (base == nullptr)
    {
        return kERROR_NOT_FOUND;
    }
    // The check covers dependencies too, so a type cannot reuse a name that one of them has
    // registered.
    if (FindTypeIn(assembly, name) != nullptr)
    {
        return kERROR_ALREADY_EXISTS;
    }
    kType type = NewType(name, base, flags, size);
    type->assembly = assembly;
    type->handle = handle;
    DataOf(assembly)->types.push_back(type);
    *handle = type;
    return kOK;
}

kFx(kStatus) xkAssembly_AddClass(kAssembly assembly, kType* type, const kChar* name, kType base,
                                 const kChar* baseName, kSize size)
{
    kFAULT_POINT();
    return AddTypeRecord(assembly, type, name, base, baseName, size, 0);
}

kFx(kStatus) xkAssembly_AddValue(kAssembly assembly, kType* type, const kChar* name, kType base,
                                 const kChar* baseName, kSize size, k32u flags)
{
    kFAULT_POINT();
    // The value flag is added whatever the caller passes, since kType_IsValue goes by the flag and
    // not by the base chain.
    return AddTypeRecord(assembly, type, name, base, baseName, size, flags | kTYPE_FLAGS_VALUE);
}

kFx(kStatus) xkAssembly_Finalize(kAssembly assembly)
{
    kFAULT_POINT();
    if (!kObject_Is(assembly, xxkAssembly_type))
    {
        return kERROR_PARAMETER;
    }
    AssemblyData* data = DataOf(assembly);
    for (kType type : data->types)
    {
        if (type->base == nullptr)
        {
            return kERROR_STATE;
        }
    }
    data->finalized = true;
    return kOK;
}

// Instances of this assembly's classes must be gone by now: their headers point to the type
// records deleted here, and Release reads the function table through that pointer.
kFx(kStatus) xkAssembly_VRelease(kAssembly assembly)
{
    AssemblyClass* obj = static_cast<AssemblyClass*>(xkObject_Cast(assembly, xxkAssembly_type, "kAssembly", __FILE__, __LINE__));
    if (obj == nullptr)
    {
        return kERROR_PARAMETER;
    }
    AssemblyData* data = obj->data;
    if (data != nullptr)
    {
        // Types go first (their handles are cleared, so constructing an instance of a class of a
        // released assembly is reported), then the dependencies, newest first.
        for (auto it = data->types.rbegin(); it != data->types.rend(); ++it)
        {
            // The variable is cleared only while it still refers to this record, so a handle that
            // has since been set to another type is left alone.
            if ((*it)->handle != nullptr && *(*it)->handle == *it)
            {
                *(*it)->handle = nullptr;
            }
            delete *it;
        }
        for (auto it = data->dependencies.rbegin(); it != data->dependencies.rend(); ++it)
        {
            kObject_Destroy(*it);
        }
        // Once the cache is cleared, the next construct call builds a fresh assembly instead of
        // sharing a released one.
        if (data->singleton != nullptr && *data->singleton == assembly)
        {
            *data->singleton = nullptr;
        }
        data->~AssemblyData();
        // Must be the application allocator, the one xkAssembly_ConstructInternal passes to its
        // initializer. Counting down inside this branch matches counting up, which happens only
        // for assemblies that got their data.
        kAlloc_Free(kAlloc_App(), data);
        obj->data = nullptr;
        --liveAssemblies;
    }
    return kObject_VRelease(assembly);
}

// These accessors read the data without checking the handle, so they need a live assembly. The
// returned name is the assembly's own string and ends with it.
kFx(const kChar*) kAssembly_Name(kAssembly assembly) { return DataOf(assembly)->name.c_str(); }
kFx(kVersion) kAssembly_Version(kAssembly assembly) { return DataOf(assembly)->version; }
kFx(kVersion) kAssembly_PlatformVersion(kAssembly assembly) { return DataOf(assembly)->platformVersion; }
kFx(kSize) kAssembly_DependencyCount(kAssembly assembly) { return DataOf(assembly)->dependencies.size(); }
// The index must be below kAssembly_DependencyCount; at() throws std::out_of_range otherwise. The
// handle is borrowed, not shared.
kFx(kAssembly) kAssembly_DependencyAt(kAssembly assembly, kSize index) { return DataOf(assembly)->dependencies.at(index); }
kFx(kSize) kAssembly_TypeCount(kAssembly assembly) { return DataOf(assembly)->types.size(); }
kFx(kType) kAssembly_TypeAt(kAssembly assembly, kSize index) { return DataOf(assembly)->types.at(index); }
kFx(kBool) kAssembly_IsFinalized(kAssembly assembly) { return DataOf(assembly)->finalized ? kTRUE : kFALSE; }
kFx(kType) kAssembly_FindType(kAssembly assembly, const kChar* name) { return name ? FindTypeIn(assembly, name) : nullptr; }
kFx(kSize) kAssembly_LiveCount(void) { return liveAssemblies.load(); }

// The runtime's own assembly lists the runtime's types, which exist for the whole process.
static kAssembly plinthAssembly = nullptr;

kFx(kStatus) PlinthLib_Construct(kAssembly* assembly)
{
    kFAULT_POINT();
    if (assembly == nullptr)
    {
        return kERROR_PARAMETER;
    }
    // Later calls share the one assembly, so each successful call adds a reference that its caller
    // must destroy.
    if (plinthAssembly != nullptr)
    {
        kCheck(kObject_Share(plinthAssembly));
        *assembly = plinthAssembly;
        return kOK;
    }
    kAssembly created = nullptr;
    kCheck(xkAssembly_ConstructInternal(&created, &plinthAssembly, "kApiLib", kVersion_Create(1, 0, 0, 0),
                                        kVersion_Create(1, 0, 0, 0)));
    kStatus status = xkAssembly_Finalize(created);
    if (status != kOK)
    {
        // Destroying it also clears plinthAssembly through the singleton pointer, so the next call
        // starts anew.
        kObject_Destroy(created);
        return status;
    }
    *assembly = created;
    return kOK;
}

// ---- objects ----------------------------------------------------------------------------------

static kObjectClass* Header(kObject object) { return static_cast<kObjectClass*>(object); }

// Allocates an instance for the type, lets init fill it and stores the handle only on success. The
// allocator is resolved once and passed to init, so the object and what init builds can use the
// same one.
kFx(kStatus) xkObject_Construct(kObject* object, kType type, kAlloc alloc, xkObjectInitFx init, void* context)
{
    if (!object || !init)
    {
        return kERROR_PARAMETER;
    }
    kAlloc a = kAlloc_Fallback(alloc);
    kObject obj = kNULL;
    kCheck(kAlloc_GetObject(a, type, &obj));
    kStatus status = init(obj, type, a, context);
    if (!kSuccess(status))
    {
        // A valid tag means kObject_Init has run, so the type's own release can undo what was
        // built so far; release functions must therefore accept partly built objects. Without the
        // tag there is no usable header, and the bare memory goes back to the allocator.
        if (kObject_IsValid(obj))
        {
            kDestroyRef(&obj);
        }
        else
        {
            kAlloc_FreeRef(a, &obj);
        }
        return status;
    }
    *object = obj;
    return kOK;
}

kFx(kStatus) kObject_Init(kObject object, kType type, kAlloc alloc)
{
    kFAULT_POINT();
    if (object == nullptr || type == nullptr)
    {
        return kERROR_PARAMETER;
    }
    kObjectClass* header = Header(object);
    header->type = type;
    header->alloc = kAlloc_Fallback(alloc);
    header->pool = nullptr;
    // The tag marks the header as usable for kObject_IsValid, so it follows the type and allocator
    // that a release relies on. The new object starts with one reference, owned by its creator.
    header->tag = kOBJECT_TAG;
    __atomic_store_n(&header->refCount, 1, __ATOMIC_RELEASE);
    return kOK;
}

kFx(kStatus) kObject_VRelease(kObject object)
{
    kFAULT_POINT();
    if (object == nullptr)
    {
        return kERROR_PARAMETER;
    }
    kObjectClass* header = Header(object);
    // The allocator is read first because it is stored in the memory about to be freed. Clearing
    // the tag ends the object's validity before that. Derived classes must call this last, after
    // releasing their own fields.
    kAlloc alloc = header->alloc;
    header->tag = 0;
    return kAlloc_Free(alloc, object);
}

kFx(kStatus) kObject_VDisposeItems(kObject object)
{
    (void)object;
    return kOK;
}

// Tests the tag in the header, so the pointer must refer to readable memory; this is no test for
// arbitrary addresses.
kFx(kBool) kObject_IsValid(kObject object)
{
    return object != nullptr && Header(object)->tag == kOBJECT_TAG ? kTRUE : kFALSE;
}

kFx(kStatus) kObject_Share(kObject object)
{
    kFAULT_POINT();
    if (!kObject_IsValid(object))
    {
        return kERROR_PARAMETER;
    }
    // Relaxed order is enough, since the caller already holds a reference and adding one publishes
    // no data.
    __atomic_add_fetch(&Header(object)->refCount, 1, __ATOMIC_RELAXED);
    return kOK;
}

// Shared path of destroy and dispose. A null object is fine and gives kOK; an untagged one is an
// error. With a count of 2, the first call just lowers it to 1 and the second reaches 0 and
// releases.
static kStatus Release(kObject object, bool dispose)
{
    if (object == nullptr)
    {
        return kOK;
    }
    if (!kObject_IsValid(object))
    {
        return kERROR_PARAMETER;
    }
    kObjectClass* header = Header(object);
    // The acquire-release order makes writes by threads that dropped their references earlier
    // visible to the thread that now tears the object down.
    if (__atomic_sub_fetch(&header->refCount, 1, __ATOMIC_ACQ_REL) != 0)
    {
        return kOK;
    }
    const kObjectVTable* table = static_cast<const kObjectVTable*>(xkType_VTable(header->type));
    // Items are disposed before the object itself, because the release function frees the storage
    // that lists them.
    if (dispose && table->VDisposeItems != nullptr)
    {
        kStatus status = table->VDisposeItems(object);
        if (status != kOK)
        {
            return status;
        }
    }
    return table->VRelease(object);
}

kFx(kStatus) kObject_Destroy(kObject object)
{
    kFAULT_POINT();
    return Release(object, false);
}

kFx(kStatus) kObject_Dispose(kObject object)
{
    // Differs from kObject_Destroy for the last reference alone: a type such as kArrayList then
    // also gets its VDisposeItems call. While other references remain, both merely lower the
    // count.
    kFAULT_POINT();
    return Release(object, true);
}

// Takes the address of a handle, as void* so that handles of any type fit. A null address is an
// error, whereas a null handle behind it is kOK. The handle is cleared whatever the status, so the
// caller cannot release it a second time.
static kStatus ReleaseRef(void* object, bool dispose)
{
    if (object == nullptr)
    {
        return kERROR_PARAMETER;
    }
    kObject* ref = static_cast<kObject*>(object);
    kStatus status = Release(*ref, dispose);
    *ref = nullptr;
    return status;
}

kFx(kStatus) kDestroyRef(void* object)
{
    kFAULT_POINT();
    return ReleaseRef(object, false);
}

kFx(kStatus) kDisposeRef(void* object)
{
    kFAULT_POINT();
    return ReleaseRef(object, true);
}

kFx(kType) kObject_Type(kObject object) { return kObject_IsValid(object) ? Header(object)->type : nullptr; }
kFx(kAlloc) kObject_Alloc(kObject object) { return kObject_IsValid(object) ? Header(object)->alloc : nullptr; }
kFx(k32s) kObject_RefCount(kObject object)
{
    // The count is a snapshot that other threads may change at once, so it serves for diagnostics
    // and not for deciding ownership.
    return kObject_IsValid(object) ? __atomic_load_n(&Header(object)->refCount, __ATOMIC_ACQUIRE) : 0;
}

kFx(kBool) kObject_Is(kObject object, kType type)
{
    return kObject_IsValid(object) && type != nullptr && kType_Is(Header(object)->type, type) ? kTRUE : kFALSE;
}

kFx(void*) xkObject_VTable(kObject object) { return xkType_VTable(kObject_Type(object)); }

// Null passes through silently, leaving the caller to judge it. A null type means the class is not
// registered, or its assembly was released, and is reported like a mismatch. If the handler
// returns, the result is null, so callers must test it.
kFx(kObject) xkObject_Cast(kObject object, kType type, const kChar* expected, const kChar* file, k32s line)
{
    if (object == nullptr)
    {
        return nullptr;
    }
    if (type == nullptr || !kObject_Is(object, type))
    {
        xkCastFailed(expected, object, file, line);
        return nullptr;
    }
    return object;
}

kFx(void) xkCastFailed(const kChar* expected, kObject object, const kChar* file, k32s line)
{
    // An installed handler replaces the default entirely: when it returns, so does this function
    // and the process goes on. With none, the expected and actual types are logged and the process
    // aborts.
    kCastFailHandler handler = castFailHandler;
    if (handler != nullptr)
    {
        handler(expected, object, file, line);
        return;
    }
    kType actual = kObject_Type(object);
    kLogf("Cast failure: expected %s, found %s (%s:%d)", expected ? expected : "<unregistered>",
          actual ? kType_Name(actual) : (object ? "an invalid object" : "null"), file ? file : "?", (int)line);
    std::abort();
}

// Passing null restores the default. The variable is a plain pointer without synchronization, so
// set it before other threads start casting.
kFx(void) kCast_SetFailHandler(kCastFailHandler handler) { castFailHandler = handler; }
