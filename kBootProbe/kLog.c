/* kBootProbe's boot log ring and time base. */
#include "kLog.h"

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

#include "zynqmp_def.h"
#include "zynqmp_kit.h"

/* Keeps the boot log as a ring of fixed 128-byte entries in memory supplied by the caller, and
   supplies the clock that stamps them. kLog_InitInstance lays the header over that memory and
   makes it active; kLogf then formats each line, stores it in the next slot and echoes it to the
   console. The header's count drives the ring, and kNow also times the memory test. */
#define kLOG_HEADER_MIN_SIZE 32U
#define kLOG_ENTRY_SHIFT 7U
#define kLOG_COUNTER_HZ ZYNQMP_COUNTER_HZ

_Static_assert(sizeof(kLogClass) == 32, "kLogClass is 32 bytes");
_Static_assert(offsetof(kLogClass, magic) == 0x00, "kLogClass.magic");
_Static_assert(offsetof(kLogClass, version) == 0x04, "kLogClass.version");
_Static_assert(offsetof(kLogClass, capacity) == 0x08, "kLogClass.capacity");
_Static_assert(offsetof(kLogClass, count) == 0x10, "kLogClass.count");
_Static_assert(offsetof(kLogClass, entries) == 0x18, "kLogClass.entries");
_Static_assert(sizeof(kLogEntry) == kLOG_ENTRY_SIZE, "kLogEntry is 128 bytes");
_Static_assert(offsetof(kLogEntry, sequence) == 0x00, "kLogEntry.sequence");
_Static_assert(offsetof(kLogEntry, text) == 0x08, "kLogEntry.text");
_Static_assert((1U << kLOG_ENTRY_SHIFT) == kLOG_ENTRY_SIZE, "entry shift");

kLogClass* kLogClass_Instance = NULL;

kStatus kLog_InitInstance(void* header, k64u headerSize, void* entries, k64u entriesSize)
{
    /* A ring without a single entry would make every line's slot a division by zero. */
    if (headerSize < kLOG_HEADER_MIN_SIZE || (entriesSize >> kLOG_ENTRY_SHIFT) == 0) {
        return kERROR;
    }

    kLogClass* log = (kLogClass*)header;
    log->count = 0;
    log->entries = (k64u)(uintptr_t)entries;
    kLogClass_Instance = log;
    log->magic = kLOG_MAGIC;
    log->version = kLOG_VERSION;
    /* Whole entries only: an area of 1000 bytes gives 1000 >> 7 = 7 entries and leaves the last
       104 bytes unused. */
    log->capacity = entriesSize >> kLOG_ENTRY_SHIFT;
    return kOK;
}

kStatus kLogf(const kChar* format, ...)
{
    kLogClass* log = kLogClass_Instance;
    if (log == NULL || log->magic != kLOG_MAGIC) {
        return kOK;
    }

    k64u capacity = log->capacity;
    k64u count = log->count;
    /* count is the total number of lines so far and is not reset when the ring wraps. With
       capacity 7 and count 9 the line goes to slot 2, replacing the line numbered 2. */
    kLogEntry* entry = (kLogEntry*)(uintptr_t)log->entries + (count % capacity);

    k64u t = kNow();

    kChar message[kLOG_MESSAGE_CAPACITY];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof(message), format, args);
    va_end(args);

    /* Cutting a long line to the entry is the intended behaviour. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-truncation"
    snprintf(entry->text, kLOG_ENTRY_TEXT_SIZE, "[%d:%02d:%02d.%03d] %s", 0, 0, (int)(t / 1000000U),
             (int)((t / 1000U) % 1000U), message);
#pragma GCC diagnostic pop
    ((kChar*)entry)[kLOG_ENTRY_SIZE - 1] = '\0';

    /* The console gets the message without its timestamp, and up to 127 characters of it, more
       than fit in the entry. */
    print(message);
    print("\r\n");

    log->count = count + 1;
    entry->sequence = count;
    return kOK;
}

k64u kNow(void)
{
    XTime ticks;
    XTime_GetTime(&ticks);
    /* Multiplying before dividing keeps the fraction of a second that dividing first would lose. */
    return ticks * 1000000ULL / kLOG_COUNTER_HZ;
}
