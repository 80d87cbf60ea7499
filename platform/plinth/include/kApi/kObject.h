// Plinth base runtime: object model (types, assemblies, objects, allocators, checked casts).
#pragma once

#include <kApi/kApiDef.h>

// Header of every object. The reference count is changed atomically.
typedef struct kObjectClass
{
    kType type;
    kAlloc alloc;
    kPointer pool;
    k32u tag;
    volatile k32s refCount;
} kObjectClass;

#define kOBJECT_TAG 0x6B4F424Au

typedef void (*kFunction)(void);

// The runtime's own virtual methods, in slot order. A class that introduces methods declares a
// table beginning with this record.
typedef struct kObjectVTable
{
    kStatus (*VRelease)(kObject object);
    kStatus (*VDisposeItems)(kObject object);
    kStatus (*VInitClone)(kObject object, kObject source, kAlloc valueAlloc, kObject context);
    kStatus (*VClone)(kObject* clone, kObject source, kAlloc objectAlloc, kAlloc valueAlloc, kObject context);
    kBool (*VHasShared)(kObject object);
    kSize (*VHashCode)(kObject object);
    kBool (*VEquals)(kObject object, kObject other);
    kSize (*VSize)(kObject object);
    k32s (*VAllocTraits)(kObject object);
} kObjectVTable;

#define kOBJECT_VTABLE_SLOTS 9

// Type flags.
#define kTYPE_FLAGS_CLASS 0x1      // class that introduces virtual methods of its own
#define kTYPE_FLAGS_INTERFACE 0x2
#define kTYPE_FLAGS_VALUE 0x4      // plain record held by value in typed containers
#define kTYPE_FLAGS_ENUM 0x8

typedef kStatus (*kTypeRegisterFx)(kAssembly assembly, const kChar* name);
typedef kStatus (*kAssemblyConstructFx)(kAssembly* assembly);
typedef void (*kCastFailHandler)(const kChar* expected, kObject object, const kChar* file, k32s line);
typedef void (*kLogHandler)(void* receiver, const kChar* message);

// Handle of a type's registration, named after the type: kTypeOf(VxcIdFile) is xxVxcIdFile_type.
#define kTypeOf(NAME) (xx##NAME##_type)
#define kTypeName(NAME) #NAME

kBEGIN_C

// Type handles of the runtime's own types; valid for the whole process.
kEXPORT extern kType xxkObject_type;
kEXPORT extern kType xxkValue_type;
kEXPORT extern kType xxkAssembly_type;
kEXPORT extern kType xxkString_type;
kEXPORT extern kType xxkArrayList_type;
kEXPORT extern kType xxkPropertyList_type;
kEXPORT extern kType xxkXml_type;
kEXPORT extern kType xxkStream_type;
kEXPORT extern kType xxkMemory_type;
kEXPORT extern kType xxkFile_type;
kEXPORT extern kType xxkThread_type;
kEXPORT extern kType xxkLock_type;
kEXPORT extern kType xxkSemaphore_type;
kEXPORT extern kType xxkEvent_type;
kEXPORT extern kType xxkBool_type;
kEXPORT extern kType xxk8u_type;
kEXPORT extern kType xxk16u_type;
kEXPORT extern kType xxk32s_type;
kEXPORT extern kType xxk32u_type;
kEXPORT extern kType xxk64s_type;
kEXPORT extern kType xxk64u_type;
kEXPORT extern kType xxk64f_type;
kEXPORT extern kType xxkSize_type;
kEXPORT extern kType xxkPointer_type;
kEXPORT extern kType xxkVersion_type;
kEXPORT extern kType xxkText64_type;
kEXPORT extern kType xxkText256_type;

// ---- Types ------------------------------------------------------------------------------------

// Name under which the type was registered.
kFx(const kChar*) kType_Name(kType type);
// Base type, or null for a root.
kFx(kType) kType_Base(kType type);
// Size of an instance (class) or of the record (value).
kFx(kSize) kType_Size(kType type);
kFx(k32u) kType_Flags(kType type);
kFx(kBool) kType_IsValue(kType type);
kFx(kBool) kType_IsReference(kType type);
// True when type equals other or derives from it.
kFx(kBool) kType_Is(kType type, kType other);
// Number of virtual slots and the table itself (an array of slots, castable to the class's table).
kFx(kSize) kType_VTableCount(kType type);
kFx(void*) xkType_VTable(kType type);
// Sets one slot; the table grows to hold it. kERROR_PARAMETER for a null function or type.
kFx(kStatus) xkType_AddVMethod(kType type, kSize index, kFunction function, const kChar* methodName);
// Name given with xkType_AddVMethod for a slot, or null.
kFx(const kChar*) kType_VMethodName(kType type, kSize index);
kFx(kStatus) xkType_AddFlags(kType type, k32u flags);
// Assembly that registered the type (null for the runtime's own types).
kFx(kAssembly) kType_Assembly(kType type);

// ---- Assemblies -------------------------------------------------------------------------------

// Creates an assembly and records it in *singleton; the singleton slot is cleared when the
// assembly is destroyed, so a later construction builds a new one.
kFx(kStatus) xkAssembly_ConstructInternal(kAssembly* assembly, kAssembly* singleton, const kChar* name,
                                          kVersion version, kVersion platformVersion);
// Obtains the dependency through its constructor and keeps the reference it returns.
kFx(kStatus) xkAssembly_AddDependency(kAssembly assembly, kAssemblyConstructFx construct);
// Runs the type's registration function; the type appears in the assembly's list.
kFx(kStatus) xkAssembly_AddType(kAssembly assembly, kTypeRegisterFx registerFx, const kChar* name);
// Creates a class type derived from base (by handle; by name among the assembly and its
// dependencies when the handle is null) and writes the handle to *type.
kFx(kStatus) xkAssembly_AddClass(kAssembly assembly, kType* type, const kChar* name, kType base,
                                 const kChar* baseName, kSize size);
// Creates a value type derived from base.
kFx(kStatus) xkAssembly_AddValue(kAssembly assembly, kType* type, const kChar* name, kType base,
                                 const kChar* baseName, kSize size, k32u flags);
// Checks that every type has a base; after it the assembly is complete.
kFx(kStatus) xkAssembly_Finalize(kAssembly assembly);
// Release method of the assembly: unregisters its types, clears their handles and the singleton
// slot, and drops the dependencies.
kFx(kStatus) xkAssembly_VRelease(kAssembly assembly);

kFx(const kChar*) kAssembly_Name(kAssembly assembly);
kFx(kVersion) kAssembly_Version(kAssembly assembly);
kFx(kVersion) kAssembly_PlatformVersion(kAssembly assembly);
kFx(kSize) kAssembly_DependencyCount(kAssembly assembly);
kFx(kAssembly) kAssembly_DependencyAt(kAssembly assembly, kSize index);
kFx(kSize) kAssembly_TypeCount(kAssembly assembly);
kFx(kType) kAssembly_TypeAt(kAssembly assembly, kSize index);
kFx(kBool) kAssembly_IsFinalized(kAssembly assembly);
// Finds a type by name in this assembly, then in its dependencies; null when absent.
kFx(kType) kAssembly_FindType(kAssembly assembly, const kChar* name);
// Number of assemblies alive in the process (for tests).
kFx(kSize) kAssembly_LiveCount(void);

// The runtime's own assembly.
kFx(kStatus) PlinthLib_Construct(kAssembly* assembly);

// ---- Allocators -------------------------------------------------------------------------------

// The application allocator. It counts outstanding allocations and bytes.
kFx(kAlloc) kAlloc_App(void);
// Allocates size bytes (zeroed); kERROR_MEMORY on failure.
kFx(kStatus) kAlloc_Get(kAlloc alloc, kSize size, void* mem);
// Allocates an instance of a class (kType_Size bytes, zeroed) into the handle at *object.
kFx(kStatus) kAlloc_GetObject(kAlloc alloc, kType type, void* object);
kFx(kStatus) kAlloc_Free(kAlloc alloc, void* mem);
// Frees *mem and sets it to null; null is accepted.
kFx(kStatus) kAlloc_FreeRef(kAlloc alloc, void* mem);
// Outstanding allocations and bytes of an allocator.
kFx(kSize) kAlloc_Outstanding(kAlloc alloc);
kFx(kSize) kAlloc_OutstandingBytes(kAlloc alloc);
// Allocates zeroed memory; when alloc is null the application allocator is used.
#define kAlloc_Fallback(ALLOC) ((ALLOC) ? (ALLOC) : kAlloc_App())

// ---- Objects ----------------------------------------------------------------------------------

// Init of a class for xkObject_Construct: stamps the object (kObject_Init, itself or through its
// base class's Init), then builds its members, each null or at its default before the first step
// that can fail; it does not undo what it built.
typedef kStatus (*xkObjectInitFx)(kObject object, kType type, kAlloc alloc, void* context);
// The one Construct sequence of every class: zeroed memory for type from alloc (null:
// application), then init(object, type, alloc, context). On failure an object that kObject_Init
// stamped is taken apart by its own release, memory that never became an object is freed, and
// *object is untouched; the status of the first failing step.
kFx(kStatus) xkObject_Construct(kObject* object, kType type, kAlloc alloc, xkObjectInitFx init, void* context);

// Stamps the header: type, allocator, no pool, validity tag, reference count 1.
kFx(kStatus) kObject_Init(kObject object, kType type, kAlloc alloc);
// Base release: clears the tag and frees the memory through the object's allocator.
kFx(kStatus) kObject_VRelease(kObject object);
kFx(kStatus) kObject_VDisposeItems(kObject object);
// Adds a reference; kERROR_PARAMETER for null or invalid objects.
kFx(kStatus) kObject_Share(kObject object);
// Drops a reference; the last one runs slot 0 (VRelease). Null is accepted.
kFx(kStatus) kObject_Destroy(kObject object);
// Like Destroy, but the last reference first disposes the items the object holds.
kFx(kStatus) kObject_Dispose(kObject object);
kFx(kStatus) kDestroyRef(void* object);
kFx(kStatus) kDisposeRef(void* object);
kFx(kType) kObject_Type(kObject object);
kFx(kAlloc) kObject_Alloc(kObject object);
kFx(k32s) kObject_RefCount(kObject object);
kFx(kBool) kObject_IsValid(kObject object);
// True when object is an instance of type or of a subclass.
kFx(kBool) kObject_Is(kObject object, kType type);
kFx(void*) xkObject_VTable(kObject object);

// Checked cast: returns the object when it is an instance of type (or null for null), otherwise
// calls the cast-failure handler with the caller's file and line and returns null.
kFx(kObject) xkObject_Cast(kObject object, kType type, const kChar* expected, const kChar* file, k32s line);
// Reports a programming error (unregistered class, wrong class) with file and line.
kFx(void) xkCastFailed(const kChar* expected, kObject object, const kChar* file, k32s line);
// Installs a handler for cast failures (null restores the default, which logs and aborts).
kFx(void) kCast_SetFailHandler(kCastFailHandler handler);

// ---- Logging ----------------------------------------------------------------------------------

// Formats a message and hands it to the log handler (default: stderr).
kFx(kStatus) kLogf(const kChar* format, ...) __attribute__((format(printf, 1, 2)));
// Replaces the log handler; null restores the default.
kFx(void) kLog_SetHandler(kLogHandler handler, void* receiver);

// ---- Fault injection (tests) ------------------------------------------------------------------

// Makes the nth call (1-based, counted from now) of the named runtime function return status.
// The name "*" counts every runtime function that checks for faults.
kFx(void) kFault_Set(const kChar* function, k64u nth, kStatus status);
kFx(void) kFault_Clear(void);
// True once the armed fault has fired.
kFx(kBool) kFault_Fired(void);
// Name of the function in which the armed fault fired, or null.
kFx(const kChar*) kFault_FiredIn(void);
// Called at the start of each runtime function: kOK, or the injected status.
kFx(kStatus) xkFault_Check(const kChar* function);

kEND_C

#define kCheck(EXPRESSION)                  \
    do                                      \
    {                                       \
        kStatus kCheck_status = (EXPRESSION); \
        if (!kSuccess(kCheck_status))       \
        {                                   \
            return kCheck_status;           \
        }                                   \
    } while (0)

#define kFAULT_POINT()                                  \
    do                                                  \
    {                                                   \
        kStatus kFault_status = xkFault_Check(__func__); \
        if (kFault_status != kOK)                       \
        {                                               \
            return kFault_status;                       \
        }                                               \
    } while (0)
