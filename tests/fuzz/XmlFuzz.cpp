// libFuzzer target: any bytes through kXml_LoadBytes, then every item, text and typed reader, and a
// save that must parse again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include <kApi/kApi.h>

namespace
{

// The results are ignored on purpose: on arbitrary input a conversion may fail, and the run only
// looks for crashes, overruns and leaks.
void ReadItem(kXml xml, kXmlItem item)
{
    kText32 small;
    kText256 text;
    k16u u16;
    k32s s32;
    k32u u32;
    k64s s64;
    k64u u64;
    k64f f64;
    kBool b;
    kSize size;
    kXml_ItemText(xml, item, small, sizeof(small));
    // The capacity passed is 1 although the buffer is larger, which exercises the smallest
    // non-empty buffer.
    kXml_ItemText(xml, item, text, 1);
    kXml_Item16u(xml, item, &u16);
    kXml_Item32s(xml, item, &s32);
    kXml_Item32u(xml, item, &u32);
    kXml_Item64s(xml, item, &s64);
    kXml_Item64u(xml, item, &u64);
    kXml_Item64f(xml, item, &f64);
    kXml_ItemBool(xml, item, &b);

    const kChar* name = kXml_ItemName(xml, item);
    // Looking up the item's own name among its children succeeds only for nesting such as
    // <a><a/></a>; otherwise it takes the not-found path.
    kXml_ChildText(xml, item, name, text, sizeof(text));
    kXml_Child32u(xml, item, name, &u32);
    for (const kChar* attr : {"version", "index", "schemaVersion", "a"})
    {
        kXml_AttrText(xml, item, attr, small, sizeof(small));
        kXml_Attr32s(xml, item, attr, &s32);
        kXml_Attr32u(xml, item, attr, &u32);
        kXml_Attr64f(xml, item, attr, &f64);
        kXml_AttrBool(xml, item, attr, &b);
        kXml_AttrSize(xml, item, attr, &size);
    }

    kString str = kNULL;
    if (kSuccess(kString_Construct(&str, nullptr, kNULL)))
    {
        if (kSuccess(kXml_ItemString(xml, item, str)))
        {
            kArrayList tokens = kNULL;
            if (kSuccess(kString_SplitEx(str, ",", &tokens, kFALSE, kNULL)))
            {
                // The pieces must go with the list, or the outstanding count at the end of the run
                // would differ and abort.
                kDisposeRef(&tokens);
            }
        }
        kDestroyRef(&str);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Taken before the first allocation, so the comparison at the end covers the document, the
    // strings and the saved bytes.
    kSize outstanding = kAlloc_Outstanding(kAlloc_App());
    kXml xml = kNULL;
    if (!kSuccess(kXml_LoadBytes(&xml, data, size, kNULL)))
    {
        return 0;
    }
    // Depth-first walk without recursion: documents may nest deeply.
    kXmlItem root = kXml_Root(xml);
    kXmlItem item = root;
    while (item)
    {
        ReadItem(xml, item);
        kXmlItem next = kXml_FirstChild(xml, item);
        // Climbs until some ancestor has a next sibling. For <a><b/><c/></a>: b has no child, so c
        // follows; c has no sibling, so the climb reaches a, the root, and both pointers become
        // null, ending the walk.
        while (!next && item)
        {
            next = item == root ? kNULL : kXml_NextSibling(xml, item);
            if (!next)
            {
                item = item == root ? kNULL : kXml_Parent(xml, item);
            }
        }
        item = next;
    }
    // With no children this asks for index 0, one past the end.
    kXml_ChildAt(xml, root, kXml_ChildCount(xml, root) / 2);

    // What was read must save, and the saved bytes must parse again.
    void* saved = nullptr;
    kSize savedSize = 0;
    if (kSuccess(kXml_SaveBytes(xml, &saved, &savedSize, kNULL)))
    {
        kXml again = kNULL;
        if (!kSuccess(kXml_LoadBytes(&again, saved, savedSize, kNULL)))
        {
            std::abort();
        }
        kDestroyRef(&again);
        kAlloc_Free(kAlloc_App(), saved);
    }
    kDestroyRef(&xml);
    if (kAlloc_Outstanding(kAlloc_App()) != outstanding)
    {
        std::abort();
    }
    return 0;
}
