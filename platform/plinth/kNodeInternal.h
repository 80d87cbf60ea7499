// Plinth base runtime, private: the node's instance record and its release method.
#pragma once

#include <kApi/kNode.h>

kBEGIN_C

typedef struct kNodeClass
{
    kObjectClass base;
    kChar* storagePath;  // object's allocator
} kNodeClass;

kStatus xkNode_VRelease(kObject object);

kEND_C
