// Host framework: plain helpers of the host common library.
#include <VxUtils/VcUtils.h>

kStatus VcUtils_XmlItemTextN(kXml xml, kXmlItem item, kChar* text, kSize capacity)
{
    if (!text || capacity == 0)
    {
        return kERROR_PARAMETER;
    }
    // The runtime cuts a text that does not fit before a whole UTF-8 character and terminates it.
    return kXml_ItemText(xml, item, text, capacity);
}

// ---- Upgrade status file and node reset ---------------------------------------------------------

#include <mutex>

#include <Vx/Logging.h>

namespace
{

// One writer at a time, and no reader in the middle of a write of this process.
std::mutex& StatusFileMutex()
{
    static std::mutex mutex;
    return mutex;
}

struct ResetHandler
{
    std::mutex mutex;
    VcResetNodeHandler handler = nullptr;
    void* receiver = nullptr;
};

ResetHandler& Reset()
{
    static ResetHandler reset;
    return reset;
}

kStatus BuildStatusDocument(const VcUpgradeStatusInfo* info, kXml* xml)
{
    kXml document = kNULL;
    kCheck(kXml_Construct(&document, kNULL));
    kXmlItem root = kNULL;
    kStatus status = kXml_AddItem(document, kNULL, "UpgradeStatus", &root);
    if (kSuccess(status))
    {
        status = kXml_SetChildText(document, root, "Current_Version", info->currentVersion.c_str());
    }
    if (kSuccess(status))
    {
        status = kXml_SetChildText(document, root, "Upgrade_Version", info->upgradeVersion.c_str());
    }
    if (kSuccess(status))
    {
        status = kXml_SetChildText(document, root, "Status_Message", info->statusMessage.c_str());
    }
    if (kSuccess(status))
    {
        status = kXml_SetChildBool(document, root, "Upgrade_Succeeded", info->upgradeSuccess);
    }
    if (kSuccess(status))
    {
        status = kXml_SetChildBool(document, root, "Reboot_Required", info->rebootRequired);
    }
    if (!kSuccess(status))
    {
        kObject_Destroy(document);
        return status;
    }
    *xml = document;
    return kOK;
}

} // namespace

kStatus VcUtils_WriteUpgradeStatusFile(kNode node, const VcUpgradeStatusInfo* info)
{
    if (!node || !info)
    {
        return kERROR_PARAMETER;
    }
    kXml document = kNULL;
    kCheck(BuildStatusDocument(info, &document));
    std::lock_guard<std::mutex> lock(StatusFileMutex());
    kStream stream = kNULL;
    kStatus status = kStorageStream_Construct(&stream, node, 0, VC_UPGRADE_STATUS_FILE, 0, kNULL);
    if (kSuccess(status))
    {
        status = kXml_Write(document, stream);
    }
    if (kSuccess(status))
    {
        // The flush makes the bytes durable and renames them over the old file; a stream
        // released without it leaves the old file whole.
        status = kStream_Flush(stream);
    }
    kObject_Destroy(stream);
    kObject_Destroy(document);
    return status;
}

kStatus VcUtils_ReadUpgradeStatusFile(kNode node, kXml* xml)
{
    if (!node || !xml)
    {
        return kERROR_PARAMETER;
    }
    std::lock_guard<std::mutex> lock(StatusFileMutex());
    kStream stream = kNULL;
    kCheck(kStorageStream_Construct(&stream, node, 0, VC_UPGRADE_STATUS_FILE, kSTORAGE_STREAM_READ, kNULL));
    kXml loaded = kNULL;
    kStatus status = kXml_Read(&loaded, stream, *xml ? kObject_Alloc(*xml) : kNULL);
    kObject_Destroy(stream);
    if (!kSuccess(status))
    {
        return status;
    }
    kObject_Destroy(*xml);
    *xml = loaded;
    return kOK;
}

void VcUtils_SetResetNodeHandler(VcResetNodeHandler handler, void* receiver)
{
    ResetHandler& reset = Reset();
    std::lock_guard<std::mutex> lock(reset.mutex);
    reset.handler = handler;
    reset.receiver = receiver;
}

kStatus VcUtils_ResetNode(kNode node, kBool flag)
{
    ResetHandler& reset = Reset();
    VcResetNodeHandler handler = nullptr;
    void* receiver = nullptr;
    {
        std::lock_guard<std::mutex> lock(reset.mutex);
        handler = reset.handler;
        receiver = reset.receiver;
    }
    if (handler == nullptr)
    {
        Vx::Logging::Vx_Log(__LINE__, __FILE__, Vx::Logging::VX_LOG_ERROR, "VcUtils_ResetNode",
                            "Node reset requested, but the host has registered no reset handler.");
        return kERROR_UNIMPLEMENTED;
    }
    // Called outside the lock: the handler may take its time or register another handler.
    return handler(receiver, node, flag);
}
