// Plinth base runtime: scalar types, statuses, handles and the export macro.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define kEXPORT __attribute__((visibility("default")))
#else
#define kEXPORT
#endif

#ifdef __cplusplus
#define kBEGIN_C extern "C" {
#define kEND_C }
#else
#define kBEGIN_C
#define kEND_C
#endif

#define kFx(TYPE) kEXPORT TYPE

typedef int32_t kStatus;
typedef int32_t kBool;
typedef uint8_t k8u;
typedef int8_t k8s;
typedef uint16_t k16u;
typedef int16_t k16s;
typedef uint32_t k32u;
typedef int32_t k32s;
typedef uint64_t k64u;
typedef int64_t k64s;
typedef float k32f;
typedef double k64f;
typedef size_t kSize;
typedef ptrdiff_t kSSize;
typedef char kChar;
typedef k8u kByte;
typedef void* kPointer;
typedef k32u kVersion;

typedef kChar kText16[16];
typedef kChar kText32[32];
typedef kChar kText64[64];
typedef kChar kText128[128];
typedef kChar kText256[256];

#define kTRUE 1
#define kFALSE 0
#define kNULL 0

// Object handles. Every handle is a pointer to a record that begins with kObjectClass.
typedef void* kObject;
typedef struct kTypeStruct* kType;
typedef kObject kAssembly;
typedef kObject kAlloc;
typedef kObject kString;
typedef kObject kArrayList;
typedef kObject kPropertyList;
typedef kObject kXml;
typedef void* kXmlItem;
typedef kObject kStream;
typedef kObject kMemory;
typedef kObject kFile;
typedef kObject kThread;
typedef kObject kLock;
typedef kObject kSemaphore;
typedef kObject kEvent;
typedef kObject kNode;
typedef kObject kUpgrader;
typedef kObject kArchive;

// Statuses: 1 is success, 0 a general failure, negative values specific failures.
#define kOK 1
#define kERROR 0
#define kERROR_TOKEN (-980)
#define kERROR_STREAM (-984)
#define kERROR_ALREADY_EXISTS (-987)
#define kERROR_OS (-988)
#define kERROR_TIMEOUT (-989)
#define kERROR_MEMORY (-990)
#define kERROR_FORMAT (-991)
#define kERROR_INCOMPLETE (-992)
#define kERROR_HEAP (-993)
#define kERROR_STORAGE (-994)
#define kERROR_CLOSED (-995)
#define kERROR_UNIMPLEMENTED (-996)
#define kERROR_PARAMETER (-997)
#define kERROR_COMMAND (-998)
#define kERROR_NOT_FOUND (-999)
#define kERROR_STATE (-1000)
#define kERROR_VALIDATION (-10000)
#define kERROR_CHECKSUM (-10001)

#define kSuccess(S) ((S) == kOK)
#define kIsError(S) ((S) != kOK)

// Infinite timeout for timed waits (all bits set).
#define kINFINITE ((k64u)-1)

kBEGIN_C

// Short name of a status ("kERROR_PARAMETER"); "kERROR_UNKNOWN" for values outside the table.
kFx(const kChar*) kStatus_Name(kStatus status);
// Text of a status ("parameter error"); "unknown error" for values outside the table.
kFx(const kChar*) kStatus_Text(kStatus status);
// "-997 (parameter error)" into a caller's buffer; always terminated.
kFx(const kChar*) kStatus_Format(kStatus status, kChar* buffer, kSize capacity);

// Versions: major 31..24, minor 23..16, release 15..8, build 7..0.
kFx(kVersion) kVersion_Create(k32u major, k32u minor, k32u release, k32u build);
kFx(k32u) kVersion_Major(kVersion version);
kFx(k32u) kVersion_Minor(kVersion version);
kFx(k32u) kVersion_Release(kVersion version);
kFx(k32u) kVersion_Build(kVersion version);
// Parses four dot-separated decimals, each 0..255; kERROR_FORMAT otherwise.
kFx(kStatus) kVersion_Parse(kVersion* version, const kChar* text);
// Writes "a.b.c.d"; kERROR_INCOMPLETE when the buffer is too small (text cut to fit).
kFx(kStatus) kVersion_Format(kVersion version, kChar* buffer, kSize capacity);

// Copies text into a buffer; kERROR_INCOMPLETE when it had to be cut (still terminated).
kFx(kStatus) kStrCopy(kChar* dest, kSize capacity, const kChar* src);
// strcmp-style comparison (negative, 0, positive); null compares as empty.
kFx(k32s) kStrCompare(const kChar* a, const kChar* b);
// True when both texts are equal; null compares as empty.
kFx(kBool) kStrEquals(const kChar* a, const kChar* b);

kEND_C
