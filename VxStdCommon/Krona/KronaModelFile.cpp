// VxStdCommon accelerator: the accelerator's model file, a model file whose own read step succeeds.
#include <Krona/KronaModelFile.h>

#include <cstring>

#include "Files/VxcFilesPrivate.h"

kType xxKronaModelFile_type = kNULL;

VX_DEFINE_CAST(KronaModelFile)

namespace
{

// Copies text into the fixed field, cutting before a UTF-8 sequence that would not fit whole.
void CopyName(kChar* field, kSize capacity, const kChar* text)
{
    kSize length = strnlen(text, capacity);
    if (length >= capacity)
    {
        length = capacity - 1;
        // Step back over continuation bytes so that a multi-byte character is not split.
        while (length > 0 && (((unsigned char)text[length]) & 0xC0) == 0x80)
        {
            --length;
        }
    }
    memcpy(field, text, length);
    field[length] = '\0';
}

} // namespace

VX_DEFINE_FILE_CLASS_EX(KronaModelFile, VxcModelFile,
                        kCheck(xkType_AddVMethod(type, VXC_MODEL_FILE_SLOT_VREAD, (kFunction)KronaModelFile_VRead, "VRead"));)

kStatus KronaModelFile_Init(KronaModelFile model, kType type, kAlloc alloc)
{
    KronaModelFileClass* obj = (KronaModelFileClass*)model;
    kCheck(VxcModelFile_Init(model, type, alloc));
    obj->name[0] = '\0';
    return kOK;
}

kStatus KronaModelFile_VRelease(KronaModelFile model)
{
    if (!VX_CAST(KronaModelFile, model))
    {
        return kERROR_PARAMETER;
    }
    return VxcModelFile_VRelease(model);
}

kStatus KronaModelFile_VRead(KronaModelFile model, kXml xml, kXmlItem rootItem)
{
    (void)xml;
    (void)rootItem;
    return VX_CAST(KronaModelFile, model) ? kOK : kERROR_PARAMETER;
}

kStatus KronaModelFile_SetName(KronaModelFile model, const kChar* name)
{
    KronaModelFileClass* obj = VX_CAST(KronaModelFile, model);
    if (!obj)
    {
        return kERROR_PARAMETER;
    }
    CopyName(obj->name, sizeof(obj->name), name ? name : "");
    return kOK;
}

const kChar* KronaModelFile_Name(KronaModelFile model)
{
    KronaModelFileClass* obj = VX_CAST(KronaModelFile, model);
    return obj ? obj->name : "";
}

const KronaModelFileProperties* KronaModelFile_Properties(KronaModelFile model)
{
    KronaModelFileClass* obj = VX_CAST(KronaModelFile, model);
    return obj ? &obj->properties : kNULL;
}
