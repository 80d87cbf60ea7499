// VxStdCommon upgrade: the time the node's records are stamped with.
#pragma once

#include <ctime>
#include <string>

namespace VxStdCommon
{

// Now in UTC, "2026-12-14T12:00:00Z".
inline std::string VxcUtcNow()
{
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

} // namespace VxStdCommon
