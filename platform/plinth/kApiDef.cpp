// Plinth base runtime: status table, versions and text copies.
#include <kApi/kApiDef.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <kApi/kObject.h>

namespace
{

// Turns status codes into names and texts, packs four-part versions into one integer and back, and
// copies and compares C strings. The status functions share one constant table through FindStatus
// and supply their own fallback when it has no entry. Versions travel as text through
// ParseVersionField into kVersion_Create, and back through the field accessors into
// kVersion_Format. The code keeps no mutable state, so calls need no particular order.
struct StatusEntry
{
    kStatus status;
    const kChar* name;
    const kChar* text;
};

// The one table of status names and texts; logs and HTTP answers use it.
const StatusEntry STATUS_TABLE[] = {
    {kOK, "kOK", "success"},
    {kERROR, "kERROR", "general error"},
    {kERROR_TOKEN, "kERROR_TOKEN", "token not found"},
    {kERROR_STREAM, "kERROR_STREAM", "unreadable stream or archive"},
    {kERROR_ALREADY_EXISTS, "kERROR_ALREADY_EXISTS", "already exists"},
    {kERROR_OS, "kERROR_OS", "operating system error"},
    {kERROR_TIMEOUT, "kERROR_TIMEOUT", "timed out"},
    {kERROR_MEMORY, "kERROR_MEMORY", "out of memory"},
    {kERROR_FORMAT, "kERROR_FORMAT", "format error"},
    {kERROR_INCOMPLETE, "kERROR_INCOMPLETE", "text cut to fit"},
    {kERROR_HEAP, "kERROR_HEAP", "heap error"},
    {kERROR_STORAGE, "kERROR_STORAGE", "storage too low"},
    {kERROR_CLOSED, "kERROR_CLOSED", "closed"},
    {kERROR_UNIMPLEMENTED, "kERROR_UNIMPLEMENTED", "not implemented"},
    {kERROR_PARAMETER, "kERROR_PARAMETER", "parameter error"},
    {kERROR_COMMAND, "kERROR_COMMAND", "command error"},
    {kERROR_NOT_FOUND, "kERROR_NOT_FOUND", "not found"},
    {kERROR_STATE, "kERROR_STATE", "already started"},
    {kERROR_VALIDATION, "kERROR_VALIDATION", "package refused"},
    {kERROR_CHECKSUM, "kERROR_CHECKSUM", "package checksum refused"},
};

// Linear search; null means the code is not in the table, and callers must handle that.
const StatusEntry* FindStatus(kStatus status)
{
    for (const StatusEntry& entry : STATUS_TABLE)
    {
        if (entry.status == status)
        {
            return &entry;
        }
    }
    return nullptr;
}

// Strict decimal 0..255 for one version field; end receives the first character after it.
bool ParseVersionField(const kChar* text, k32u* value, const kChar** end)
{
    k32u result = 0;
    kSize digits = 0;
    while (text[digits] >= '0' && text[digits] <= '9')
    {
        result = result * 10 + (k32u)(text[digits] - '0');
        // Checking after each digit keeps result small: "256" fails on its value, "0007" on its
        // fourth digit, while "007" passes as 7.
        if (++digits > 3 || result > 255)
        {
            return false;
        }
    }
    // Refuses an empty field, such as the second one in "1..2.3".
    if (digits == 0)
    {
        return false;
    }
    *value = result;
    *end = text + digits;
    return true;
}

} // namespace

kFx(const kChar*) kStatus_Name(kStatus status)
{
    const StatusEntry* entry = FindStatus(status);
    return entry ? entry->name : "kERROR_UNKNOWN";
}

kFx(const kChar*) kStatus_Text(kStatus status)
{
    const StatusEntry* entry = FindStatus(status);
    return entry ? entry->text : "unknown error";
}

kFx(const kChar*) kStatus_Format(kStatus status, kChar* buffer, kSize capacity)
{
    // A null or zero-sized buffer is left alone, and buffer is returned either way so the call can
    // sit inside a log argument.
    if (buffer != nullptr && capacity > 0)
    {
        std::snprintf(buffer, capacity, "%d (%s)", (int)status, kStatus_Text(status));
    }
    return buffer;
}

kFx(kVersion) kVersion_Create(k32u major, k32u minor, k32u release, k32u build)
{
    return ((major & 0xFF) << 24) | ((minor & 0xFF) << 16) | ((release & 0xFF) << 8) | (build & 0xFF);
}

kFx(k32u) kVersion_Major(kVersion version) { return (version >> 24) & 0xFF; }
kFx(k32u) kVersion_Minor(kVersion version) { return (version >> 16) & 0xFF; }
kFx(k32u) kVersion_Release(kVersion version) { return (version >> 8) & 0xFF; }
kFx(k32u) kVersion_Build(kVersion version) { return version & 0xFF; }

// Needs exactly four fields, and writes *version only once the whole text has passed, so a failure
// leaves it untouched.
kFx(kStatus) kVersion_Parse(kVersion* version, const kChar* text)
{
    kFAULT_POINT();
    if (version == nullptr || text == nullptr)
    {
        return kERROR_PARAMETER;
    }
    k32u fields[4] = {0, 0, 0, 0};
    const kChar* cursor = text;
    for (int i = 0; i < 4; ++i)
    {
        if (!ParseVersionField(cursor, &fields[i], &cursor))
        {
            return kERROR_FORMAT;
        }
        // A dot must follow the first three fields but not the last.
        if (i < 3)
        {
            if (*cursor != '.')
            {
                return kERROR_FORMAT;
            }
            ++cursor;
        }
    }
    // Refuses anything left over, such as "1.2.3.4.5" or a trailing space.
    if (*cursor != '\0')
    {
        return kERROR_FORMAT;
    }
    *version = kVersion_Create(fields[0], fields[1], fields[2], fields[3]);
    return kOK;
}

kFx(kStatus) kVersion_Format(kVersion version, kChar* buffer, kSize capacity)
{
    kFAULT_POINT();
    if (buffer == nullptr || capacity == 0)
    {
        return kERROR_PARAMETER;
    }
    int needed = std::snprintf(buffer, capacity, "%u.%u.%u.%u", kVersion_Major(version), kVersion_Minor(version),
                               kVersion_Release(version), kVersion_Build(version));
    return (needed >= 0 && (kSize)needed < capacity) ? kOK : kERROR_INCOMPLETE;
}

kFx(kStatus) kStrCopy(kChar* dest, kSize capacity, const kChar* src)
{
    if (dest == nullptr || capacity == 0)
    {
        return kERROR_PARAMETER;
    }
    // Null copies as empty text, so dest still ends up terminated.
    if (src == nullptr)
    {
        src = "";
    }
    kSize length = std::strlen(src);
    if (length < capacity)
    {
        std::memcpy(dest, src, length + 1);
        return kOK;
    }
    // Cuts to leave room for the terminator: "abcdef" into capacity 4 gives "abc".
    std::memcpy(dest, src, capacity - 1);
    dest[capacity - 1] = '\0';
    return kERROR_INCOMPLETE;
}

kFx(k32s) kStrCompare(const kChar* a, const kChar* b)
{
    // Null counts as empty text, so null and "" compare equal here and in kStrEquals.
    return std::strcmp(a ? a : "", b ? b : "");
}

kFx(kBool) kStrEquals(const kChar* a, const kChar* b)
{
    return kStrCompare(a, b) == 0 ? kTRUE : kFALSE;
}
