// VxStdCommon: rules peers apply to versions and connection states.
#include <Base/VxcCommonUtils.h>

namespace VxStdCommon
{

// Answers two questions about a peer: whether its version meets a required one, and whether its
// connection state allows another try.
bool VxcCommonUtils::VersionsMatch(kVersion validationVersion, kVersion validateeVersion)
{
    if (kVersion_Major(validationVersion) != kVersion_Major(validateeVersion) ||
        kVersion_Minor(validationVersion) != kVersion_Minor(validateeVersion))
    {
        return false;
    }
    // A requirement without release and build accepts any of them.
    if (kVersion_Release(validationVersion) == 0 && kVersion_Build(validationVersion) == 0)
    {
        return true;
    }
    return kVersion_Release(validationVersion) == kVersion_Release(validateeVersion) &&
           kVersion_Build(validationVersion) == kVersion_Build(validateeVersion);
}

bool VxcConnectionValidator::IsStateRetryable(VxcConnectionState state)
{
    switch (state)
    {
    case VxcConnectionState::INITIALIZING:
    case VxcConnectionState::ERROR_CONNECTION:
    case VxcConnectionState::VALIDATION_ALREADY_CONNECTED:
    case VxcConnectionState::VALIDATION_INVALID_STATE:
    case VxcConnectionState::VALIDATION_RUNNING_STATE:
    case VxcConnectionState::VALIDATION_LOCAL_DUPLICATE: return true;
    // A state added to the enumeration later is not retryable until it is listed above.
    default: return false;
    }
}

} // namespace VxStdCommon
