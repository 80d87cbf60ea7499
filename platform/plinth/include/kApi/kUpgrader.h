// Plinth base runtime: the upgrader that installs a package into a node's firmware slots.
#pragma once

#include <kApi/kArchive.h>
#include <kApi/kNode.h>

kBEGIN_C

    kEXPORT extern kType xxkUpgrader_type;

typedef k32s kUpgLogLevel;
#define kUPG_LOG_INFO 0
#define kUPG_LOG_WARNING 1
#define kUPG_LOG_ERROR 2

// Argument of the log event: one line of the upgrader's log.
typedef struct kUpgLogMsg
{
    kChar buffer[512];
    kUpgLogLevel logLevel;
} kUpgLogMsg;

// Member names of a package beside the payload. The appinfo member is the first member whose name
// ends in kUPG_APPINFO_SUFFIX (kArchive_FindSuffix), for this upgrader and the node's alike.
#define kUPG_APPINFO_SUFFIX "-appinfo.xml"
#define kUPG_MANIFEST_NAME "Manifest"
#define kUPG_SIGNATURE_NAME "Manifest.sig"
// Names inside the node directory.
#define kUPG_FIRMWARE_DIR "Firmware"
#define kUPG_ACTIVE_NAME "Active"
#define kUPG_SLOT_FILE "Slot.xml"
#define kUPG_SETTINGS_FILE "NodeSettings.xml"

kFx(kStatus) kUpgrader_Construct(kUpgrader* upgrader, kAlloc alloc);
// Id of the node the caller runs on (kept for the log).
kFx(kStatus) kUpgrader_SetLocalNode(kUpgrader upgrader, k32u nodeId);
// Event raised once for each log line, on the thread that works (args: kUpgLogMsg*).
kFx(kEvent) kUpgrader_LogEvent(kUpgrader upgrader);
// The node to install into and its extended identity ("Controller", "Model", "ModelNumber",
// "CompatibleFirmwareTag"); both are shared, not copied. A second call replaces the first.
// kERROR_PARAMETER for a missing node or list.
kFx(kStatus) kUpgrader_AddNode(kUpgrader upgrader, kNode node, kPropertyList extendedId);
// Skips the fit check in kUpgrader_Validate and kUpgrader_Run; nothing else.
kFx(kStatus) kUpgrader_SkipValidation(kUpgrader upgrader, kBool skip);
// kOK when the package is safe (no absolute or ".." names, links, devices, duplicates, a file where
// a folder must be, a payload file named kUPG_SLOT_FILE, or a name too long for the node's slot
// folder: the slot's path, "/" and the name under PATH_MAX, each of the name's components at most
// NAME_MAX bytes), consistent with its manifest (every
// size and SHA-256), signed as the node's trusted keys require and, unless the fit check is
// skipped, has a readable appinfo that fits the node; kERROR_VALIDATION otherwise (kUpgrader_Reason says why);
// kERROR_STATE during a run; other statuses for a node whose settings cannot be read or a digest
// that cannot be computed. The upgrader keeps what it found (and a share of the package), so that
// a kUpgrader_Run of the same package does not check it again.
kFx(kStatus) kUpgrader_Validate(kUpgrader upgrader, kArchive package);
// The checks of kUpgrader_Validate that a package's head answers (its appinfo, manifest and
// signature members, without the payload): the signature the node's trusted keys require and,
// unless the fit check is skipped, the appinfo's fit. kOK when they pass; kERROR_VALIDATION
// otherwise (kUpgrader_Refusal says why); other statuses for a node whose settings cannot be read.
// version (may be null) gets the appinfo's version, 0 when it has none. Keeps nothing for a run.
kFx(kStatus) kUpgrader_CheckHead(kUpgrader upgrader, kArchive head, kVersion* version);
// Installs the package into the node's inactive firmware slot and makes it the active one: writes
// every payload file, makes them durable together, then switches with one rename. A package that
// the last kUpgrader_Validate accepted is not checked again; any other is checked as there.
// system is the caller's system handle and may be null; reboot is accepted and not used (the host
// restarts the node). kERROR_VALIDATION for a refused package, kERROR_STORAGE when the payload does
// not fit the room (kUpgrader_Room), kERROR_STATE while another run works or another install holds the
// node, the failing call's status otherwise. Until the final switch, the active slot is not touched.
kFx(kStatus) kUpgrader_Run(kUpgrader upgrader, kObject system, kArchive package, kBool reboot);
// The room an install into node has: its free storage plus what clearing the inactive slot frees
// (the bytes of its files). kOK, or the failing call's status.
kFx(kStatus) kUpgrader_Room(kNode node, k64u* room);
// The room an upload spooled into the node's storage folder and its install share on the disk that
// holds the folder: the bytes the file system has free there plus those of the inactive slot's
// files. kOK, or the failing call's status.
kFx(kStatus) kUpgrader_SpoolRoom(kNode node, k64u* room);
// Share of the payload bytes written, 0..100; 100 only once the new slot is active. Any thread.
kFx(k32u) kUpgrader_Progress(kUpgrader upgrader);
// Why the last kUpgrader_Validate or kUpgrader_Run refused the package ("" when none did); valid
// until the next call on this upgrader.
kFx(const kChar*) kUpgrader_Reason(kUpgrader upgrader);

// What a refusal is about, as a value beside its reason text; the names it carries (members,
// keys, models) are its arguments, in the order of the reason's sentence.
typedef k32s kUpgraderRefusal;
#define kUPG_REFUSAL_NONE 0
#define kUPG_REFUSAL_UNSAFE_NAME 1          // unsafe member name "%1"
#define kUPG_REFUSAL_SPECIAL_MEMBER 2       // member "%1" is a link, a device or another special file
#define kUPG_REFUSAL_DUPLICATE_MEMBER 3     // member "%1" appears twice
#define kUPG_REFUSAL_RESERVED_NAME 4        // member "%1" has a name the slot reserves
#define kUPG_REFUSAL_FILE_AND_FOLDER 5      // member "%1" is a file and a folder of "%2"
#define kUPG_REFUSAL_NO_MANIFEST 6          // the package has no manifest
#define kUPG_REFUSAL_MANIFEST_LINE 7        // manifest line %1 is malformed
#define kUPG_REFUSAL_MANIFEST_EXTRA 8       // manifest names "%1", which the package does not hold
#define kUPG_REFUSAL_SIZE_MISMATCH 9        // size of "%1" does not match the manifest
#define kUPG_REFUSAL_NOT_IN_MANIFEST 10     // member "%1" is not in the manifest
#define kUPG_REFUSAL_HASH_MISMATCH 11       // SHA-256 of "%1" does not match the manifest
#define kUPG_REFUSAL_UNSIGNED 12            // the package is not signed and this node accepts only signed packages
#define kUPG_REFUSAL_BAD_SIGNATURE 13       // the package signature does not verify with any trusted key
#define kUPG_REFUSAL_KEY_UNREADABLE 14      // trusted key "%1" cannot be read
#define kUPG_REFUSAL_KEY_NOT_ED25519 15     // trusted key "%1" is not an Ed25519 public key
#define kUPG_REFUSAL_NO_APPINFO 16          // the package has no member ending in "%1"
#define kUPG_REFUSAL_APPINFO_UNPARSED 17    // "%1" does not parse
#define kUPG_REFUSAL_APPINFO_NO_VERSION 18  // "%1" has no four-number ProductionVersion
#define kUPG_REFUSAL_FITS_NOTHING 19        // the package names no model, model number, controller or firmware tag it fits
#define kUPG_REFUSAL_MODEL 20               // the package fits models %1, not this node's model "%2" (%3)
#define kUPG_REFUSAL_CONTROLLER 21          // the package fits controllers %1, not this node's "%2"
#define kUPG_REFUSAL_FIRMWARE_TAG 22        // the package needs firmware tag "%1", this node has "%2"
#define kUPG_REFUSAL_NAME_TOO_LONG 23       // member "%1" has a name too long for the slot (%1 cut to 60 bytes + "...")
#define kUPG_REFUSAL_ARGS 3
// The last refusal's kind (kUPG_REFUSAL_NONE when kUpgrader_Reason is ""), and its arguments
// ("" beyond those it has); valid like kUpgrader_Reason.
kFx(kUpgraderRefusal) kUpgrader_Refusal(kUpgrader upgrader);
kFx(const kChar*) kUpgrader_RefusalArg(kUpgrader upgrader, kSize index);

// Whether the node's settings name at least one trusted key; a missing settings file counts as
// none. kERROR_FORMAT for a settings file that does not parse.
kFx(kStatus) kUpgrader_HasTrustedKeys(kNode node, kBool* hasKeys);

// ---- the trial of a newly installed slot ------------------------------------------------------
//
// An install that switches the active slot leaves the new slot on trial, with the slot that was
// active before as its fallback. The trial is one record, "Firmware/Trial.xml", written whole and
// durable like the switch (temporary, fsync, rename, fsync of the folder).

#define kUPG_TRIAL_FILE "Trial.xml"
// The payload member that checks a slot's health while it is on trial.
#define kUPG_HEALTH_CHECK "bin/health-check"

typedef k32s kUpgTrialState;
#define kUPG_TRIAL_NONE 0        // no trial is known (no install yet, or the switch never happened)
#define kUPG_TRIAL_ON_TRIAL 1    // the active slot runs on trial
#define kUPG_TRIAL_CONFIRMED 2   // the active slot was confirmed
#define kUPG_TRIAL_ROLLED_BACK 3 // the trial failed; the fallback is active again

typedef k32s kUpgTrialMode;
#define kUPG_TRIAL_HEALTH 0 // confirmed by the slot's health check, or by serving a while without it
#define kUPG_TRIAL_MANUAL 1 // confirmed by a client

// The node's trial settings (NodeSettings.xml); every time in microseconds.
typedef struct kUpgTrialSettings
{
    kUpgTrialMode mode;   // TrialConfirmation: "health" (default) or "manual"
    k32u starts;          // TrialStarts: starts a trial may take (default 3)
    k64u healthLimit;     // HealthCheckLimit: time limit of the health check (default 60 s)
    k64u confirmAfter;    // ConfirmAfter: serving time that confirms without a health check (default 5 s)
    k64u deadline;        // TrialDeadline: node running time before an unconfirmed trial rolls back (default 600 s)
} kUpgTrialSettings;

// A health check's process group while it runs, as the trial record keeps it: a start after a
// process that was killed during the check ends what the check left running. The group is told
// apart from a later one that reused its id by the boot, the session and the leader's start.
typedef struct kUpgCheckGroup
{
    k32s id;          // the process group id, the check's own process id; 0: no check runs
    k32s session;     // the session of the group
    k64u leaderStart; // when the check's process started, in clock ticks since the boot
    kChar bootId[40]; // the boot it started in (/proc/sys/kernel/random/boot_id)
} kUpgCheckGroup;

// The trial record. Slots are "A" or "B"; an empty fallback slot is the node's first firmware,
// which no slot holds.
typedef struct kUpgTrial
{
    kUpgTrialState state;
    kChar trialSlot[4];
    kChar fallbackSlot[4];
    kChar trialVersion[32];
    kChar fallbackVersion[32];
    kBool fallbackWhole; // no install has cleared the fallback slot since
    k32u startsLeft;
    k64s began;          // wall clock when the trial began (seconds since 1970), shown only
    k64u elapsed;        // node running time spent on trial, carried across starts (microseconds)
    k64u deadline;       // running time at which the trial rolls back (microseconds)
    kBool recorded;      // after a rollback: its outcome is in the upgrade status record
    kChar reason[512];   // why it was rolled back
    kUpgCheckGroup checkGroup; // the health check's group while one runs
} kUpgTrial;

// The trial settings of the node; kERROR_FORMAT for a settings file that does not parse or a
// trial setting that does not convert.
kFx(kStatus) kUpgrader_TrialSettings(kNode node, kUpgTrialSettings* settings);
// Reads the trial record (none: state kUPG_TRIAL_NONE, kOK); kERROR_FORMAT for a record that
// does not parse.
kFx(kStatus) kUpgrader_ReadTrial(kNode node, kUpgTrial* trial);
// Reads the trial record and finishes what a process that ended mid-way left: a trial whose
// switch never happened is no trial, a rollback whose switch back did not happen is switched, a
// health check group still recorded is killed with SIGKILL while it is still that group (never
// a group id of 1 or less, nor the caller's group) and removed from the record.
// Holds the install lock; kERROR_STATE while an install holds the node.
kFx(kStatus) kUpgrader_RecoverTrial(kNode node, kUpgTrial* trial);
// Replaces the trial record whole and durable, under the install lock (kERROR_STATE while an
// install holds the node); the status of the first failing step, the old record kept.
kFx(kStatus) kUpgrader_WriteTrial(kNode node, const kUpgTrial* trial);
// Goes back to the fallback: records the rollback (state, reason) and then switches the active
// slot back with one rename (or, for the first firmware, removes the switch). Allowed on trial,
// or once confirmed while the fallback slot is whole (kERROR_STATE otherwise, or while an install
// holds the node). *trial receives the record written.
kFx(kStatus) kUpgrader_SwitchBack(kNode node, const kChar* reason, kUpgTrial* trial);
// Whether a rollback on request would be accepted for this record: on trial or confirmed, with a
// fallback slot that no install has cleared.
kFx(kBool) kUpgTrial_FallbackAvailable(const kUpgTrial* trial);

// A program run as a check: in its own process group, working folder workDir, environment env
// (null-terminated "NAME=value" texts, nothing else), standard input from /dev/null, standard
// output and error captured. Killed with its group at the time limit, or when *cancel becomes
// non-zero.
typedef struct kUpgCheckResult
{
    kBool timedOut;      // the limit passed (the group was killed)
    kBool cancelled;     // *cancel was raised (the group was killed)
    k32s exitCode;       // the exit code, when it exited
    k32s signal;         // the signal that ended it, else 0
    kChar output[2048];  // the last lines it wrote (stdout and stderr together), cut at the front
} kUpgCheckResult;

// Called with a check's process group after the group exists and before the program starts; a
// failure it returns keeps the program from starting.
typedef kStatus (*kUpgCheckStartFx)(void* receiver, const kUpgCheckGroup* group);

// Runs program and waits for it (at most limit microseconds); the processes left in its group
// when it ends are killed too. started (may be null) is told the group first. kERROR_NOT_FOUND
// when program is not an executable file, the failing call's status when it cannot be started
// (started's failure included; the group is killed then).
kFx(kStatus) kUpgrader_RunCheck(const kChar* program, const kChar* workDir, const kChar* const* env, k64u limit,
                                const volatile k32s* cancel, kUpgCheckStartFx started, void* receiver,
                                kUpgCheckResult* result);

kEND_C
