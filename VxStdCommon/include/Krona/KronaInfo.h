// VxStdCommon accelerator: the vision accelerator's node identity.
#pragma once

#include <string>

#include <kApi/kApi.h>
#include <kApi/kNode.h>

#include <Files/VxcIdFile.h>
#include <Node/VxcNodeInfo.h>
#include <Vx/Object.h>
#include <VxCommon/NodeStorage.h>

namespace VxStdCommon
{

// Loads the node information, "Id.xml", the extended identity and "Model.xml", and keeps the
// identity and model files for its lifetime.
class VxStdCommonExport KronaInfo : public VxcNodeInfo
{
public:
    // The product-family value that marks a smart camera.
    static constexpr const char* SMART_CAMERA_PRODUCT_FAMILY = "Vexlor2d";

    KronaInfo(kNode node, VxCommon::NodeStorage& storage);
    ~KronaInfo() override;

    // The base load, then the model file; throws Vx::Exception with the failing call's status.
    void Load() override;
    // Reads "Model.xml" into the accelerator's model file, named after the model.
    void LoadModel();
    VxcModelFile ModelFile() const override;
    // The identity's "ModelNumber", or "ZR" when it is empty.
    std::string ModelNumberString() const override;
    // Borrowed handle of the identity file (null before it is loaded).
    VxcIdFile IdFile() const { return idFile.Get(); }

protected:
    void LoadIdFile() override;
    void LoadExtendedId() override;
    void FillExtendedIdGaps() override;

private:
    void BuildExtendedId();

    Vx::Object<void*> modelFile;
    Vx::Object<void*> idFile;
    std::string modelNumberString;
};

} // namespace VxStdCommon
