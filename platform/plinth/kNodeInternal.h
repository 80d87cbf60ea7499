// Plinth base runtime, private: instance records of the node, its network object and the system.
#pragma once

#include <kApi/kNode.h>

kBEGIN_C

typedef struct kNetClass
{
    kObjectClass base;
    kText64 interfaceName; // "" for the first interface that is not loopback
} kNetClass;

typedef struct kNodeClass
{
    kObjectClass base;
    kChar* storagePath; // object's allocator
    kNet net;           // owned
    k32u id;
    k32s controllerType;
    volatile k32s state; // read and changed atomically: several threads may ask for the run state
    k32s stateAfterRefresh;
    kVersion settingsAppVersion;
    kBool hasStorageCapacity;
    k64u storageCapacity;
    kBool hasStorageUsed;
    k64u storageUsed;
    kBool hasUpgradeMinimumStorage;
    k64u upgradeMinimumStorage;
} kNodeClass;

typedef struct kSystemClass
{
    kObjectClass base;
    kNode localNode; // owned
} kSystemClass;

kStatus xkNode_VRelease(kObject object);
kStatus xkNet_VRelease(kObject object);
kStatus xkSystem_VRelease(kObject object);

kEND_C
