// VxStdCommon device files, private: checked casts and type checks shared by the file classes.
#pragma once

#include <kApi/kApi.h>

// Defines xxNAME_Cast(object, file, line): the object as NAME's record, or null after the runtime's
// cast-failure handler was told the caller's position. Null objects give null without a report.
#define VX_DEFINE_CAST(NAME)                                                                    \
    static inline NAME##Class* xx##NAME##_Cast(kObject object, const kChar* file, k32s line)   \
    {                                                                                           \
        return (NAME##Class*)xkObject_Cast(object, kTypeOf(NAME), #NAME, file, line);          \
    }

#define VX_CAST(NAME, OBJECT) xx##NAME##_Cast(OBJECT, __FILE__, __LINE__)

// The registered type of a class, or a report to the cast-failure handler (and kERROR_PARAMETER
// when the handler returns) for a class whose assembly is not loaded.
#define VX_CHECK_REGISTERED(NAME)                                  \
    do                                                             \
    {                                                              \
        if (!kTypeOf(NAME))                                        \
        {                                                          \
            xkCastFailed(#NAME, kNULL, __FILE__, __LINE__);        \
            return kERROR_PARAMETER;                               \
        }                                                          \
    } while (0)
