// VxStdCommon node: the identity of one node and its extended identity list.
#pragma once

#include <string>

#include <kApi/kApi.h>
#include <kApi/kNode.h>

#include <Vx/Object.h>
#include <VxCommon/NodeStorage.h>
#include <Files/VxcModelFile.h>
#include <Base/VxStdCommonDef.h>
#include <Base/VxcRemoteDef.h>

namespace VxStdCommon
{

// Abstract: a subclass per kind of node reads its identity file, fills the extended identity and
// chooses its model file. Used by one thread at a time.
class VxStdCommonExport VxcNodeInfo
{
public:
    virtual ~VxcNodeInfo();
    VxcNodeInfo(const VxcNodeInfo&) = delete;
    VxcNodeInfo& operator=(const VxcNodeInfo&) = delete;

    // Node information, identity file, extended identity; throws Vx::Exception on failure.
    virtual void Load();
    virtual VxcFamily Family() const;
    // Borrowed handle of the model file (null before it is loaded).
    virtual VxcModelFile ModelFile() const = 0;
    virtual std::string ModelNumberString() const;

    // The node's id, which is its serial number.
    k32u SerialNumber() const;
    kVersion Version() const;
    std::string ModelName() const;
    // The model file's display name, or ModelNumberString() when that is empty.
    std::string ModelDisplayName() const;
    k32u Series() const;
    std::string SeriesString() const;
    k32u ModelNumber() const;
    // "PartNumber" of the extended identity, else DerivedKorvanPartNumber().
    std::string CompleteModel() const;
    // Class, model, hardware revision, "-" laser class, "-" spectrum, "-" package; throws
    // Vx::Exception when a runtime string operation fails.
    std::string DerivedKorvanPartNumber() const;
    // Another reference to the extended identity (not a copy); null before the load.
    Vx::Object<void*> GetPropertyList() const;
    // The extended identity as XML text; throws Vx::Exception on failure.
    std::string GetPropertyListXml() const;

    // Texts the host sets once at start-up, before it builds the node server.
    static void SetHostAppVersion(const std::string& text);
    static void SetHostAppReleaseType(const std::string& text);
    static std::string HostAppVersion();
    static std::string HostAppReleaseType();

protected:
    // Borrows storage, which the controller owns and which outlives the node info.
    VxcNodeInfo(kNode node, VxCommon::NodeStorage& storage, bool remoted);

    virtual void LoadIdFile() = 0;
    virtual void LoadExtendedId() = 0;
    virtual void FillExtendedIdGaps() = 0;

    // The document of "Model.xml"; a missing or unreadable file throws from the storage.
    Vx::Object<void*> LoadModelXml() const;
    // Reads the node information: the firmware version.
    void LoadNode();

    kNode node;
    VxCommon::NodeStorage& storage;
    VxcFamily family = VxcFamily::UNKNOWN;
    kVersion firmwareVersion = 0;
    std::string modelName;
    k32u series = 0;
    k32u modelNumber = 0;
    Vx::Object<void*> idEx;
    bool remoted;

private:
    static std::string hostAppVersion;
    static std::string hostAppReleaseType;
};

} // namespace VxStdCommon
