// VxStdCommon device files: the identity file, a flat list of named text properties.
#include <Files/VxcIdFile.h>

#include "VxcFilesPrivate.h"

// Keeps an identity as an ordered list of name and value strings and converts it to and from XML.
// Load constructs an object and lets Read append one property per child of the document root;
// Store builds a new document and lets Write emit one child per property. Lookups by name and
// SetProperty share one linear search, and new entries from either source go through
// AppendProperty. The list entries carry string handles that ClearProperties destroys, so it has
// to run before the list itself is released.
kType xxVxcIdFile_type = kNULL;
kType xxVxcIdFileProperty_type = kNULL;

VX_DEFINE_CAST(VxcIdFile)

namespace
{

const kChar* ROOT_NAME = "Identity";
const kChar* SCHEMA_VERSION_ATTR = "schemaVersion";
const k32u SCHEMA_VERSION = 1;

VxcIdFileProperty* PropertyAt(VxcIdFileClass* obj, kSize index)
{
    return kArrayList_AtT(obj->properties, index, VxcIdFileProperty);
}

// Returns the first match in list order, or null. Read appends without looking for an equal name,
// so when a document repeats a name, the earlier entry is the one that lookups return and
// SetProperty changes.
VxcIdFileProperty* FindProperty(VxcIdFileClass* obj, const kChar* name)
{
    kSize count = kArrayList_Count(obj->properties);
    for (kSize i = 0; i < count; ++i)
    {
        VxcIdFileProperty* property = PropertyAt(obj, i);
        if (kString_Compare(kString_Chars(property->name), name) == 0)
        {
            return property;
        }
    }
    return kNULL;
}

// Appends a property; value is taken from text, or from the XML item when text is null.
kStatus AppendProperty(VxcIdFileClass* obj, const kChar* name, const kChar* text, kXml xml, kXmlItem item)
{
    kAlloc alloc = kObject_Alloc(obj);
    // Both handles start null, so the cleanup at the end can run whichever step failed.
    VxcIdFileProperty property = {kNULL, kNULL};

    kStatus status = kString_Construct(&property.name, name, alloc);
    if (kSuccess(status))
    {
        status = kString_Construct(&property.value, text, alloc);
    }
    // A null text means the caller is Read: the value string exists by now and is filled from the
    // XML item.
    if (kSuccess(status) && !text)
    {
        status = kXml_ItemString(xml, item, property.value);
    }
    if (kSuccess(status))
    {
        status = kArrayList_Add(obj->properties, &property);
    }
    // After a successful add the list entry carries the two handles and the strings must stay
    // alive. After a failure no entry refers to them, so they are destroyed here.
    if (!kSuccess(status))
    {
        kDestroyRef(&property.value);
        kDestroyRef(&property.name);
    }
    return status;
}

} // namespace

VX_DEFINE_FILE_CLASS(VxcIdFile, kObject)

kStatus xxVxcIdFileProperty_Register(kAssembly assembly, const kChar* name)
{
    return xkAssembly_AddValue(assembly, &xxVxcIdFileProperty_type, name, kTypeOf(kValue), "kValue",
                               sizeof(VxcIdFileProperty), kTYPE_FLAGS_VALUE);
}

kStatus VxcIdFile_Init(VxcIdFile identity, kType type, kAlloc alloc)
{
    VxcIdFileClass* obj = (VxcIdFileClass*)identity;
    // Set before kObject_Init, the first step that can fail, because VRelease tests this pointer
    // to decide whether there is a list to take apart.
    obj->properties = kNULL;
    kCheck(kObject_Init(identity, type, alloc));
    return kArrayList_Construct(&obj->properties, kTypeOf(VxcIdFileProperty), 0, alloc);
}

kStatus VxcIdFile_VRelease(VxcIdFile identity)
{
    VxcIdFileClass* obj = VX_CAST(VxcIdFile, identity);
    if (!obj)
    {
        return kERROR_PARAMETER;
    }
    if (obj->properties)
    {
        // The strings go first: their handles are stored in the list's entries and could not be
        // reached once the list is gone.
        kCheck(VxcIdFile_ClearProperties(identity));
        kCheck(kDestroyRef(&obj->properties));
    }
    return kObject_VRelease(identity);
}

kStatus VxcIdFile_Load(VxcIdFile* identity, kXml xml, kAlloc alloc)
{
    if (!identity)
    {
        return kERROR_PARAMETER;
    }
    VxcIdFile obj = kNULL;
    kCheck(VxcIdFile_Construct(&obj, alloc));
    kStatus status = VxcIdFile_Read(obj, xml, kXml_Root(xml));
    if (!kSuccess(status))
    {
        // A partly read object is thrown away and the caller's handle stays untouched. The read
        // error is returned unless the destruction fails too, in which case that status wins.
        kStatus destroyStatus = kDestroyRef(&obj);
        return kSuccess(destroyStatus) ? status : destroyStatus;
    }
    *identity = obj;
    return kOK;
}

kStatus VxcIdFile_Store(VxcIdFile identity, kXml* xml)
{
    VxcIdFileClass* obj = VX_CAST(VxcIdFile, identity);
    if (!obj || !xml)
    {
        return kERROR_PARAMETER;
    }
    // The document is built in a local handle and given to the caller only when complete; on
    // failure it is destroyed and the caller's variable is not written.
    kXml document = kNULL;
    kXmlItem root = kNULL;
    kStatus status = kXml_Construct(&document, kObject_Alloc(obj));
    if (kSuccess(status))
    {
        status = kXml_AddItem(document, kNULL, ROOT_NAME, &root);
    }
    if (kSuccess(status))
    {
        status = VxcIdFile_Write(identity, document, root);
    }
    if (!kSuccess(status))
    {
        kDestroyRef(&document);
        return status;
    }
    *xml = document;
    return kOK;
}

kStatus VxcIdFile_Read(VxcIdFile identity, kXml xml, kXmlItem item)
{
    VxcIdFileClass* obj = VX_CAST(VxcIdFile, identity);
    if (!obj)
    {
        return kERROR_PARAMETER;
    }
    (void)item;  // reading always starts at the document root
    kXmlItem root = kXml_Root(xml);
    // A document without a root counts as an identity with nothing to add, not as an error.
    if (!root)
    {
        return kOK;
    }
    for (kXmlItem child = kXml_FirstChild(xml, root); child; child = kXml_NextSibling(xml, child))
    {
        // The first child that fails ends the loop. Properties appended before it stay in the
        // object, which is why Load discards the whole object on an error.
        kCheck(AppendProperty(obj, kXml_ItemName(xml, child), kNULL, xml, child));
    }
    return kOK;
}

kStatus VxcIdFile_Write(VxcIdFile identity, kXml xml, kXmlItem item)
{
    VxcIdFileClass* obj = VX_CAST(VxcIdFile, identity);
    if (!obj)
    {
        return kERROR_PARAMETER;
    }
    kCheck(kXml_SetAttr32u(xml, item, SCHEMA_VERSION_ATTR, SCHEMA_VERSION));
    kSize count = kArrayList_Count(obj->properties);
    for (kSize i = 0; i < count; ++i)
    {
        VxcIdFileProperty* property = PropertyAt(obj, i);
        kXmlItem child = kNULL;
        // The property name becomes the element name and the value its text: a property Color with
        // the value red is written as a child Color holding red, which Read turns back into the
        // same pair.
        kCheck(kXml_AddItem(xml, item, kString_Chars(property->name), &child));
        kCheck(kXml_SetItemText(xml, child, kString_Chars(property->value)));
    }
    return kOK;
}

kSize VxcIdFile_PropertyCount(VxcIdFile identity)
{
    VxcIdFileClass* obj = VX_CAST(VxcIdFile, identity);
    return obj ? kArrayList_Count(obj->properties) : 0;
}

const kChar* VxcIdFile_PropertyNameAt(VxcIdFile identity, kSize index)
{
    VxcIdFileClass* obj = VX_CAST(VxcIdFile, identity);
    VxcIdFileProperty* property = obj ? PropertyAt(obj, index) : kNULL;
    return property ? kString_Chars(property->name) : kNULL;
}

const kChar* VxcIdFile_PropertyValueAt(VxcIdFile identity, kSize index)
{
    VxcIdFileClass* obj = VX_CAST(VxcIdFile, identity);
    VxcIdFileProperty* property = obj ? PropertyAt(obj, index) : kNULL;
    return property ? kString_Chars(property->value) : kNULL;
}

kBool VxcIdFile_PropertyExists(VxcIdFile identity, const kChar* name)
{
    VxcIdFileClass* obj = VX_CAST(VxcIdFile, identity);
    return (obj && name && FindProperty(obj, name)) ? kTRUE : kFALSE;
}

// Null means that there is no such property, while an existing property with an empty value gives
// an empty string. The text belongs to the property's own string, so it must not be used after
// ClearProperties.
const kChar* VxcIdFile_PropertyValue(VxcIdFile identity, const kChar* name)
{
    VxcIdFileClass* obj = VX_CAST(VxcIdFile, identity);
    VxcIdFileProperty* property = (obj && name) ? FindProperty(obj, name) : kNULL;
    return property ? kString_Chars(property->value) : kNULL;
}

kStatus VxcIdFile_SetProperty(VxcIdFile identity, const kChar* name, const kChar* value)
{
    VxcIdFileClass* obj = VX_CAST(VxcIdFile, identity);
    if (!obj || !name || !value)
    {
        return kERROR_PARAMETER;
    }
    VxcIdFileProperty* property = FindProperty(obj, name);
    // An existing entry is changed in place and keeps its index; only a new name is appended at
    // the end.
    if (property)
    {
        return kString_Set(property->value, value);
    }
    return AppendProperty(obj, name, value, kNULL, kNULL);
}

kStatus VxcIdFile_ClearProperties(VxcIdFile identity)
{
    VxcIdFileClass* obj = VX_CAST(VxcIdFile, identity);
    if (!obj)
    {
        return kERROR_PARAMETER;
    }
    kSize count = kArrayList_Count(obj->properties);
    for (kSize i = 0; i < count; ++i)
    {
        VxcIdFileProperty* property = PropertyAt(obj, i);
        kDestroyRef(&property->name);
        kDestroyRef(&property->value);
    }
    return kArrayList_Clear(obj->properties);
}
