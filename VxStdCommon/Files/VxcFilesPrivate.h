// VxStdCommon device files, private: checked casts and type checks shared by the file classes.
#pragma once

#include <kApi/kApi.h>

// Defines xxNAME_Cast(object, file, line): the object as NAME's record, or null after the runtime's
// cast-failure handler was told the caller's position. Null objects give null without a report.
#define VX_DEFINE_CAST(NAME)                                                                                           \
    static inline NAME##Class* xx##NAME##_Cast(kObject object, const kChar* file, k32s line)                           \
    {                                                                                                                  \
        return (NAME##Class*)xkObject_Cast(object, kTypeOf(NAME), #NAME, file, line);                                  \
    }

#define VX_CAST(NAME, OBJECT) xx##NAME##_Cast(OBJECT, __FILE__, __LINE__)

// The registered type of a class, or a report to the cast-failure handler (and kERROR_PARAMETER
// when the handler returns) for a class whose assembly is not loaded.
#define VX_CHECK_REGISTERED(NAME)                                                                                      \
    do                                                                                                                 \
    {                                                                                                                  \
        if (!kTypeOf(NAME))                                                                                            \
        {                                                                                                              \
            xkCastFailed(#NAME, kNULL, __FILE__, __LINE__);                                                            \
            return kERROR_PARAMETER;                                                                                   \
        }                                                                                                              \
    } while (0)

// Init of a file class: stamps the object (kObject_Init, itself or through its base class's Init),
// then builds its members. Every member is null or at its default before the first step that
// can fail, and Init does not undo what it built: a failed Init leaves either plain memory (the
// stamp failed) or an object that its own release takes apart.
typedef kStatus (*VxcFilesInitFx)(kObject object, kType type, kAlloc alloc);

// The Construct of every file class: memory for the type from the allocator (null: application),
// then init. One undo rule: an object that kObject_Init stamped is only ever taken apart by its
// release (which frees its memory last); memory that never became an object is freed as such.
static inline kStatus VxcFiles_Construct(kObject* object, kType type, kAlloc alloc, VxcFilesInitFx init)
{
    if (!object)
    {
        return kERROR_PARAMETER;
    }
    kAlloc objectAlloc = kAlloc_Fallback(alloc);
    kObject obj = kNULL;
    kCheck(kAlloc_GetObject(objectAlloc, type, &obj));
    kStatus status = init(obj, type, objectAlloc);
    if (!kSuccess(status))
    {
        if (kObject_IsValid(obj))
        {
            kDestroyRef(&obj);
        }
        else
        {
            kAlloc_FreeRef(objectAlloc, &obj);
        }
        return status;
    }
    *object = obj;
    return kOK;
}
