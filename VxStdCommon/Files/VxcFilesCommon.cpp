// VxStdCommon device files: optional-value records and the XML field helpers shared by the files.
#include <Files/VxcFilesCommon.h>

#include <VxUtils/VvUtils.h>

using VxStdCommon::Optional32s;
using VxStdCommon::Optional32u;
using VxStdCommon::Optional64f;
using VxStdCommon::OptionalBool;

namespace
{

// Moves optional values, nullable numbers and comma-separated lists between XML elements and
// memory. Two templates hold the logic for optional records, and the typed functions below them
// only supply the matching kXml call. A missing element is a normal case here, while one that
// exists but cannot be read is an error.
template <typename Record, typename Value>
kStatus OptionalRead(kXml xml, kXmlItem parent, const kChar* name, Record* record,
                     kStatus (*reader)(kXml, kXmlItem, const kChar*, Value*))
{
    if (!record)
    {
        return kERROR_PARAMETER;
    }
    if (kXml_ChildExists(xml, parent, name))
    {
        // The flag is raised only after the conversion succeeded; on an error the function returns
        // with isSet as it was.
        kCheck(reader(xml, parent, name, &record->value));
        record->isSet = kTRUE;
    }
    else
    {
        // Only the flag is cleared. The value keeps its old content, so callers must look at isSet
        // first.
        record->isSet = kFALSE;
    }
    return kOK;
}

template <typename Record, typename Value>
kStatus OptionalWrite(kXml xml, kXmlItem parent, const kChar* name, const Record* record,
                      kStatus (*writer)(kXml, kXmlItem, const kChar*, Value))
{
    if (!record)
    {
        return kERROR_PARAMETER;
    }
    // A record that is not set writes nothing and still succeeds; a child already there under that
    // name is not removed.
    if (record->isSet)
    {
        kCheck(writer(xml, parent, name, record->value));
    }
    return kOK;
}

} // namespace

kStatus OptionalRead32s(kXml xml, kXmlItem parent, const kChar* name, Optional32s* value)
{
    // Both template types are deduced: Record from the pointer passed and Value from the signature
    // of the kXml function.
    return OptionalRead(xml, parent, name, value, kXml_Child32s);
}

kStatus OptionalRead32u(kXml xml, kXmlItem parent, const kChar* name, Optional32u* value)
{
    return OptionalRead(xml, parent, name, value, kXml_Child32u);
}

kStatus OptionalRead64f(kXml xml, kXmlItem parent, const kChar* name, Optional64f* value)
{
    return OptionalRead(xml, parent, name, value, kXml_Child64f);
}

kStatus OptionalReadBool(kXml xml, kXmlItem parent, const kChar* name, OptionalBool* value)
{
    return OptionalRead(xml, parent, name, value, kXml_ChildBool);
}

kStatus OptionalWrite32s(kXml xml, kXmlItem parent, const kChar* name, const Optional32s* value)
{
    return OptionalWrite(xml, parent, name, value, kXml_SetChild32s);
}

kStatus OptionalWrite32u(kXml xml, kXmlItem parent, const kChar* name, const Optional32u* value)
{
    return OptionalWrite(xml, parent, name, value, kXml_SetChild32u);
}

kStatus OptionalWrite64f(kXml xml, kXmlItem parent, const kChar* name, const Optional64f* value)
{
    return OptionalWrite(xml, parent, name, value, kXml_SetChild64f);
}

kStatus OptionalWriteBool(kXml xml, kXmlItem parent, const kChar* name, const OptionalBool* value)
{
    return OptionalWrite(xml, parent, name, value, kXml_SetChildBool);
}

kStatus ReadNullable32u(kXml xml, kXmlItem parent, const kChar* name, k32u* value)
{
    if (!value)
    {
        return kERROR_PARAMETER;
    }
    // A missing child is stored as VX_NULL_32U, so a file that holds that very number reads the
    // same as one without the element.
    if (kXml_ChildExists(xml, parent, name))
    {
        return kXml_Child32u(xml, parent, name, value);
    }
    *value = VX_NULL_32U;
    return kOK;
}

// Each step runs only if the ones before it succeeded, and the cleanup at the end runs in every
// case.
kStatus ReadCsvList(kXml xml, kXmlItem element, kArrayList list)
{
    kAlloc alloc = kObject_Alloc(xml);
    kString text = kNULL;
    kArrayList tokens = kNULL;

    kStatus status = kString_Construct(&text, kNULL, alloc);
    if (kSuccess(status))
    {
        status = kXml_ItemString(xml, element, text);
    }
    if (kSuccess(status))
    {
        // The list is emptied only once the text is in hand: a failed text read leaves the old
        // items, a failed split leaves the list empty.
        status = kArrayList_Purge(list);
    }
    if (kSuccess(status))
    {
        status = kString_SplitEx(text, ",", &tokens, kFALSE, alloc);
    }
    if (kSuccess(status))
    {
        status = VvUtils_TokensToList(tokens, list);
    }

    // The token list holds string objects: dispose them with it.
    kStatus disposeStatus = kDisposeRef(&tokens);
    kStatus destroyStatus = kDestroyRef(&text);
    // The first error wins. A failed conversion is returned even if the cleanup fails too; cleanup
    // errors count only after success, the token list before the text.
    if (kSuccess(status))
    {
        status = kSuccess(disposeStatus) ? destroyStatus : disposeStatus;
    }
    return status;
}
