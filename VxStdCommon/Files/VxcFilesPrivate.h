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

// The Construct of every file class: the runtime's one Construct sequence (xkObject_Construct)
// with the class's Init, and its undo rule.
static inline kStatus VxcFiles_Construct(kObject* object, kType type, kAlloc alloc, VxcFilesInitFx init)
{
    auto callInit = [](kObject obj, kType objType, kAlloc objAlloc, void* context)
    { return (*static_cast<VxcFilesInitFx*>(context))(obj, objType, objAlloc); };
    return xkObject_Construct(object, type, alloc, callInit, &init);
}

// Writes a file class's plumbing once (as GObject's G_DEFINE_TYPE does): xxNAME_Register adds the
// class under BASE with its record's size and NAME_VRelease in slot 0, then runs EXTRA (statements
// adding further flags and virtual methods to the class's type, named type); NAME_Construct checks that the class
// is registered and runs the one Construct with NAME_Init.
#define VX_DEFINE_FILE_CLASS_EX(NAME, BASE, EXTRA)                                                                     \
    kStatus xx##NAME##_Register(kAssembly assembly, const kChar* name)                                                 \
    {                                                                                                                  \
        kCheck(xkAssembly_AddClass(assembly, &xx##NAME##_type, name, kTypeOf(BASE), #BASE, sizeof(NAME##Class)));      \
        kType type = xx##NAME##_type;                                                                                  \
        kCheck(xkType_AddVMethod(type, 0, (kFunction)NAME##_VRelease, "VRelease"));                                    \
        EXTRA                                                                                                          \
        return kOK;                                                                                                    \
    }                                                                                                                  \
    kStatus NAME##_Construct(NAME* object, kAlloc alloc)                                                               \
    {                                                                                                                  \
        VX_CHECK_REGISTERED(NAME);                                                                                     \
        return VxcFiles_Construct(object, kTypeOf(NAME), alloc, NAME##_Init);                                          \
    }

#define VX_DEFINE_FILE_CLASS(NAME, BASE) VX_DEFINE_FILE_CLASS_EX(NAME, BASE, )
