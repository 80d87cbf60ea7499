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

struct VxcUploadInfo
{
    bool receiving = false;
    // The sending client's kind ("page", "vxctl", "browser", "curl", ...), empty when none.
    std::string client;
    k64u bytesReceived = 0;
    // The length the request announced; 0 when it announced none.
    k64u bytesExpected = 0;
};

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

    ChangeEventType& ChangeEvent() { return changeEvent; }

private:
    mutable std::mutex mutex;
    VxcUploadInfo info;
    k32u lastStep = 0;
    ChangeEventType changeEvent;
};

// The kind of client a request comes from: its "X-Vx-Client" header when it has one, else the
// product of its User-Agent ("curl", "python-requests"), with every browser as "browser".
VxStdCommonExport std::string VxcClientKindOf(const std::string& vxClient, const std::string& userAgent);

} // namespace VxStdCommon
