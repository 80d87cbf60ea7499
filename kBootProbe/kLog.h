/* kBootProbe's boot log: a ring of timestamped lines in OCM, echoed to the console. */
#pragma once

#include "kUtils.h"

#define kLOG_MAGIC 0xB0074444U
#define kLOG_VERSION 1U
#define kLOG_ENTRY_SIZE 128U
#define kLOG_ENTRY_TEXT_SIZE 120U
#define kLOG_MESSAGE_CAPACITY 128U

/* Log header, shared with the boot loader. */
typedef struct kLogClass {
    k32u magic;
    k32u version;
    k64u capacity;
    k64u count;
    k64u entries;
} kLogClass;

/* One line of the ring, shared with the boot loader. */
typedef struct kLogEntry {
    k64u sequence;
    kChar text[kLOG_ENTRY_TEXT_SIZE];
} kLogEntry;

/* The active log; null until kLog_InitInstance has succeeded. */
extern kLogClass* kLogClass_Instance;

/* Makes header the active log over the entries area. Returns 0 and changes nothing when
 * headerSize is below 32 or the area cannot hold one entry; otherwise 1. */
kStatus kLog_InitInstance(void* header, k64u headerSize, void* entries, k64u entriesSize);

/* Appends one timestamped line and echoes the message to the console; always returns 1,
 * writing nothing while no valid log is active. */
kStatus kLogf(const kChar* format, ...) __attribute__((format(printf, 1, 2)));

/* Microseconds since the system counter started. */
k64u kNow(void);
