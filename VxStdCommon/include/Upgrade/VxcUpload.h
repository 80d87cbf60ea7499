// VxStdCommon upgrade: the package upload under way, as every client may see it: who sends it,
// how much of it has arrived and how long it says it is.
#pragma once

#include <mutex>
#include <string>

#include <kApi/kApi.h>

#include <Vx/Event.h>
#include <Base/VxStdCommonDef.h>

namespace VxStdCommon
{

// Why the last upload was refused before its body was read whole, until the next one begins.
enum class VxcUploadRefusal
{
    NONE,
    // The announced length is more than the room the install has.
    NO_ROOM,
    // The node's free storage is below the minimum an upgrade needs.
    STORAGE_MINIMUM,
    // The first bytes are no archive the node can read.
    NOT_ARCHIVE,
};

struct VxcUploadInfo
{
    bool receiving = false;
    // The sending client's kind ("page", "vxctl", "browser", "curl", ...), empty when none.
    std::string client;
    k64u bytesReceived = 0;
    // The length the request announced; 0 when it announced none.
    k64u bytesExpected = 0;
    VxcUploadRefusal refusal = VxcUploadRefusal::NONE;
    // The free storage when the upload was refused for want of it.
    k64u bytesFree = 0;
};

// Member by member: a member added above joins here.
inline bool operator==(const VxcUploadInfo& a, const VxcUploadInfo& b)
{
    return a.receiving == b.receiving && a.client == b.client && a.bytesReceived == b.bytesReceived &&
           a.bytesExpected == b.bytesExpected && a.refusal == b.refusal && a.bytesFree == b.bytesFree;
}

// Thread-safe; the change event runs on the thread that made the change, outside the lock.
class VxStdCommonExport VxcUpload
{
public:
    using ChangeEventType = Vx::Event<>;

    // Steps of the share received at which the change event is raised (besides begin and end).
    static constexpr k32u PERCENT_STEP = 10;

    VxcUploadInfo Info() const;
    void Begin(const std::string& client, k64u expected);
    // Raises the change event when the share received has passed another step.
    void Received(k64u received, k64u expected);
    void End();
    // Keeps the refusal (with the client, the announced length and the free storage) until the next
    // upload begins. ownUpload: the refused upload is the one being received; otherwise the refusal
    // came before it began and leaves another client's upload under way as it is.
    void Refuse(VxcUploadRefusal why, const std::string& client, k64u expected, k64u free, bool ownUpload);

    ChangeEventType& ChangeEvent() { return changeEvent; }

private:
    mutable std::mutex mutex;
    VxcUploadInfo info;
    k32u lastStep = 0;
    ChangeEventType changeEvent;
};

// A refusal's reason in the current request's language, empty for none.
VxStdCommonExport std::string VxcUploadRefusalText(VxcUploadRefusal why, k64u expected, k64u free);

// The kind of client a request comes from: its "X-Vx-Client" header when it has one, else the
// product of its User-Agent ("curl", "python-requests"), with every browser as "browser".
VxStdCommonExport std::string VxcClientKindOf(const std::string& vxClient, const std::string& userAgent);

} // namespace VxStdCommon
