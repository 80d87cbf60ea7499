// VxStdCommon: rules peers apply to versions and connection states.
#pragma once

#include <kApi/kApi.h>

#include <Base/VxStdCommonDef.h>
#include <Base/VxcRemoteDef.h>

namespace VxStdCommon
{

class VxStdCommonExport VxcCommonUtils
{
public:
    // Whether the version a peer offers (validatee) is acceptable against the one this side
    // requires (validation): major and minor equal, and release and build equal unless the
    // required version's release and build are both 0. Not symmetric.
    static bool VersionsMatch(kVersion validationVersion, kVersion validateeVersion);
};

class VxStdCommonExport VxcConnectionValidator
{
public:
    // Whether a peer that got this state should try to connect again later.
    static bool IsStateRetryable(VxcConnectionState state);
};

} // namespace VxStdCommon
