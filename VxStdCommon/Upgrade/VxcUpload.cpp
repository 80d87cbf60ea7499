// VxStdCommon upgrade: the package upload under way.
#include <Upgrade/VxcUpload.h>

#include <Upgrade/VxcLogText.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <VxHost/VxGetText.h>

namespace VxStdCommon
{

namespace
{

const size_t CLIENT_LIMIT = 32;

// Letters, digits and ".-_" only, at most CLIENT_LIMIT of them: a header is the client's to fill.
std::string Token(const std::string& text)
{
    std::string token;
    for (char c : text)
    {
        if (token.size() >= CLIENT_LIMIT || !(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_'))
        {
            break;
        }
        token += c;
    }
    return token;
}

} // namespace

VxcUploadInfo VxcUpload::Info() const
{
    std::lock_guard<std::mutex> guard(mutex);
    return info;
}

void VxcUpload::Begin(const std::string& client, k64u expected)
{
    {
        std::lock_guard<std::mutex> guard(mutex);
        // A new upload: the last refusal is said no more.
        info = VxcUploadInfo();
        info.receiving = true;
        info.client = client;
        info.bytesReceived = 0;
        info.bytesExpected = expected;
        lastStep = 0;
    }
    changeEvent.Notify();
}

void VxcUpload::Received(k64u received, k64u expected)
{
    bool stepped = false;
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (!info.receiving)
        {
            return;
        }
        info.bytesReceived = received;
        info.bytesExpected = expected;
        if (expected > 0)
        {
            const k32u step = static_cast<k32u>(std::min<k64u>(received, expected) * 100 / expected / PERCENT_STEP);
            stepped = step > lastStep;
            lastStep = stepped ? step : lastStep;
        }
    }
    if (stepped)
    {
        changeEvent.Notify();
    }
}

void VxcUpload::Refuse(VxcUploadRefusal why, const std::string& client, k64u expected, k64u free, bool ownUpload)
{
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (info.receiving && !ownUpload)
        {
            return;
        }
        info = VxcUploadInfo();
        info.client = client;
        info.bytesExpected = expected;
        info.refusal = why;
        info.bytesFree = free;
        lastStep = 0;
    }
    changeEvent.Notify();
}

void VxcUpload::End()
{
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (!info.receiving)
        {
            return;
        }
        info = VxcUploadInfo();
        lastStep = 0;
    }
    changeEvent.Notify();
}

std::string VxcUploadRefusalText(VxcUploadRefusal why, k64u expected, k64u free)
{
    switch (why)
    {
    case VxcUploadRefusal::NO_ROOM:
    {
        const k64u MIB = 1024u * 1024u;
        // The package to the nearest MiB (its length counts the form around it too), the free storage down.
        char text[512];
        std::snprintf(text, sizeof(text), VxTr("The package (%s MiB) is larger than the node's free storage (%s MiB)."),
                      VxcCountText((expected + MIB / 2) / MIB).c_str(), VxcCountText(free / MIB).c_str());
        return text;
    }
    case VxcUploadRefusal::STORAGE_MINIMUM: return VxTr("Insufficient storage capacity for upgrade.");
    case VxcUploadRefusal::NOT_ARCHIVE:
        return VxTr("The file is not an upgrade package: it is neither a tar archive nor a compressed one (gzip, xz, "
                    "zstd, zip).");
    case VxcUploadRefusal::NONE:
        break;
    }
    return std::string();
}

std::string VxcClientKindOf(const std::string& vxClient, const std::string& userAgent)
{
    std::string own = Token(vxClient);
    if (!own.empty())
    {
        return own;
    }
    if (userAgent.rfind("Mozilla/", 0) == 0)
    {
        return "browser";
    }
    std::string product = Token(userAgent);
    return product.empty() ? "unknown" : product;
}

} // namespace VxStdCommon
