// Host framework: plain helpers of the vision support library.
#include <VxUtils/VvUtils.h>

#include <cstring>
#include <limits>
#include <type_traits>

#include <kApi/kParse.h>

namespace
{

// strspn gives the length of the leading whitespace, so the text is blank when the terminator
// follows it directly; an empty text counts as blank too.
bool IsBlank(const kChar* text)
{
    return text[strspn(text, " \t\r\n\f\v")] == '\0';
}

// Integers are parsed at 64 bits and range-checked before the narrowing cast: "300" for a k8u
// parses as 300, exceeds 255 and gives kERROR_FORMAT instead of wrapping to 44. On failure an
// integer item is left unchanged.
template <typename T>
kStatus ParseInto(const kChar* text, T* item)
{
    // Must come before the signed test: std::is_signed_v is also true for floating-point types,
    // which would send a k64f through the integer parser.
    if constexpr (std::is_same_v<T, k64f>)
    {
        return k64f_Parse(item, text);
    }
    else if constexpr (std::is_signed_v<T>)
    {
        k64s value = 0;
        kCheck(k64s_Parse(&value, text));
        if (value < (k64s)std::numeric_limits<T>::min() || value > (k64s)std::numeric_limits<T>::max())
        {
            return kERROR_FORMAT;
        }
        *item = (T)value;
        return kOK;
    }
    else
    {
        k64u value = 0;
        kCheck(k64u_Parse(&value, text));
        if (value > (k64u)std::numeric_limits<T>::max())
        {
            return kERROR_FORMAT;
        }
        *item = (T)value;
        return kOK;
    }
}

template <typename T>
kStatus AddNumber(kArrayList list, const kChar* text)
{
    T item{};
    kCheck(ParseInto(text, &item));
    return kArrayList_Add(list, &item);
}

// The capacity is the size of the list's item type and must not exceed the 256 characters of the
// buffer.
kStatus AddText(kArrayList list, const kChar* text, kSize capacity)
{
    kChar item[256] = {};
    kCheck(kStrCopy(item, capacity, text));
    return kArrayList_Add(list, item);
}

kStatus AddString(kArrayList list, const kChar* text)
{
    kString item = kNULL;
    // The string is built with the list's own allocator.
    kCheck(kString_Construct(&item, text, kObject_Alloc(list)));
    kStatus status = kArrayList_Add(list, &item);
    if (!kSuccess(status))
    {
        // Only a failed add destroys the string here; after a successful one the list holds the
        // handle.
        kDestroyRef(&item);
    }
    return status;
}

kStatus AddToken(kArrayList list, kType type, const kChar* text)
{
    if (type == kTypeOf(kString))
    {
        return AddString(list, text);
    }
    if (type == kTypeOf(kBool))
    {
        kBool item = kFALSE;
        kCheck(kBool_Parse(&item, text));
        return kArrayList_Add(list, &item);
    }
    if (type == kTypeOf(k8u))
    {
        return AddNumber<k8u>(list, text);
    }
    if (type == kTypeOf(k16u))
    {
        return AddNumber<k16u>(list, text);
    }
    if (type == kTypeOf(k32s))
    {
        return AddNumber<k32s>(list, text);
    }
    if (type == kTypeOf(k32u))
    {
        return AddNumber<k32u>(list, text);
    }
    if (type == kTypeOf(k64s))
    {
        return AddNumber<k64s>(list, text);
    }
    if (type == kTypeOf(k64u))
    {
        return AddNumber<k64u>(list, text);
    }
    if (type == kTypeOf(kSize))
    {
        return AddNumber<kSize>(list, text);
    }
    if (type == kTypeOf(k64f))
    {
        return AddNumber<k64f>(list, text);
    }
    if (type == kTypeOf(kText64))
    {
        return AddText(list, text, sizeof(kText64));
    }
    if (type == kTypeOf(kText256))
    {
        return AddText(list, text, sizeof(kText256));
    }
    // Reached only for a token that was not skipped, so a list of an unsupported type still gives
    // kOK when there is nothing to add.
    return kERROR_UNIMPLEMENTED;
}

} // namespace

// Appends to what the list already holds. The first token that fails ends the loop, and the items
// added before it stay in the list.
kStatus VvUtils_TokensToList(kArrayList tokens, kArrayList list)
{
    if (!tokens || !list)
    {
        return kERROR_PARAMETER;
    }
    kType type = kArrayList_ItemType(list);
    kSize count = kArrayList_Count(tokens);
    for (kSize i = 0; i < count; ++i)
    {
        kString token = kArrayList_AsT(tokens, i, kString);
        const kChar* text = kString_Chars(token);
        // A number cannot be blank, and a blank text is an empty list of strings.
        if (IsBlank(text) && (type != kTypeOf(kString) || count == 1))
        {
            // With numbers, "1", " ", "2" gives 1 and 2. With kString, "a", "", "b" keeps all
            // three, while a single "" adds nothing.
            continue;
        }
        kCheck(AddToken(list, type, text));
    }
    return kOK;
}
