// Plinth base runtime: kString, and the strict text conversions shared by the runtime.
#include "kPlinthInternal.h"

#include <kApi/kFormat.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>

namespace
{

// A null result means the argument was not usable as a string. Functions that return a status
// report it as kERROR_PARAMETER; kString_Chars, kString_Length and kString_Equals treat it as
// empty text.
kStringClass* CastString(kString str)
{
    return static_cast<kStringClass*>(xkObject_Cast(str, xxkString_type, "kString", __FILE__, __LINE__));
}

bool IsSpace(kChar c)
{
    // A fixed set of characters, so trimming and number parsing do not change with the locale as
    // isspace would.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Narrows [*begin, *end) to the text without surrounding white space.
void TrimView(const kChar** begin, const kChar** end)
{
    // Text of nothing but white space moves begin up to end, and the second loop then stops at
    // once, leaving an empty range.
    while (*begin < *end && IsSpace(**begin))
    {
        ++*begin;
    }
    while (*end > *begin && IsSpace(*(*end - 1)))
    {
        --*end;
    }
}

// Makes room for capacity bytes (terminator included), keeping the text.
kStatus Reserve(kStringClass* obj, kSize capacity)
{
    if (capacity <= obj->capacity)
    {
        return kOK;
    }
    // With capacity 16, a need of 17 gives 32 and a need of 100 gives 100. Should the doubling
    // wrap, the result is smaller than the need and is raised to it below.
    kSize newCapacity = obj->capacity * 2;
    if (newCapacity < capacity)
    {
        newCapacity = capacity;
    }
    if (newCapacity < 16)
    {
        newCapacity = 16;
    }
    kChar* chars = nullptr;
    kCheck(kAlloc_Get(obj->base.alloc, newCapacity, &chars));
    if (obj->chars)
    {
        // Copies the terminator too. The old buffer is freed right after, so a caller holding a
        // pointer into it must work out the new address, as Put does.
        std::memcpy(chars, obj->chars, obj->length + 1);
        kAlloc_Free(obj->base.alloc, obj->chars);
    }
    obj->chars = chars;
    obj->capacity = newCapacity;
    return kOK;
}

// Appends length bytes of text at the end, or replaces the text when append is false. The text
// may point into the string's own buffer.
kStatus Put(kStringClass* obj, const kChar* text, kSize length, bool append)
{
    kSize prefix = append ? obj->length : 0;
    // Ensures that prefix + length + 1 below cannot overflow.
    if (length > std::numeric_limits<kSize>::max() - prefix - 1)
    {
        return kERROR_MEMORY;
    }
    // Reserve may free the buffer that text points into. Its offset is remembered here and turned
    // back into an address afterwards.
    bool inside = obj->chars && text >= obj->chars && text < obj->chars + obj->capacity;
    kSize offset = inside ? static_cast<kSize>(text - obj->chars) : 0;
    kCheck(Reserve(obj, prefix + length + 1));
    if (inside)
    {
        text = obj->chars + offset;
    }
    if (length > 0)
    {
        // Source and target may overlap: setting "abcdef" to its own tail "cdef" moves four bytes
        // down by two, which memcpy must not do.
        std::memmove(obj->chars + prefix, text, length);
    }
    // length was measured before the move. Adding "abc" to itself overwrites the old terminator at
    // index 3, and the new one goes to index 6.
    obj->length = prefix + length;
    obj->chars[obj->length] = 0;
    return kOK;
}

// Formats into a new buffer (the arguments may point into the string itself), then swaps it in.
struct FormatTarget
{
    // The string is only read while formatting runs; PutFormat changes it once the expansion has
    // succeeded.
    kStringClass* obj;
    // Length of the old text to keep in front: 0 when setting, the present length when appending.
    kSize prefix;
    kSize length;
    kChar* chars;
    kSize capacity;
    // Keeps the allocator's own error, because the callback can return nothing but a pointer.
    kStatus status;
};

// Callback for kFormat_Expand: gets the length of the expanded text, allocates a buffer for it and
// returns the place where that text starts, or null if there is no memory.
kChar* ReserveFormatTarget(void* receiver, kSize length)
{
    FormatTarget* target = static_cast<FormatTarget*>(receiver);
    target->length = length;
    target->capacity = target->prefix + length + 1;
    if (target->capacity < 16)
    {
        target->capacity = 16;
    }
    target->status = kAlloc_Get(target->obj->base.alloc, target->capacity, &target->chars);
    if (target->status != kOK)
    {
        target->chars = nullptr;
        return nullptr;
    }
    if (target->prefix > 0)
    {
        // Puts the kept text in front. An append of 3 characters to "abcd" returns the address at
        // index 4.
        std::memcpy(target->chars, target->obj->chars, target->prefix);
    }
    return target->chars + target->prefix;
}

kStatus PutFormat(kStringClass* obj, bool append, const kChar* format, va_list args)
{
    FormatTarget target{obj, append ? obj->length : 0, 0, nullptr, 0, kOK};
    kStatus status = kFormat_Expand(format, args, ReserveFormatTarget, &target);
    if (status != kOK)
    {
        // The allocation error is preferred, as it names the cause more exactly than the status of
        // the formatter.
        return target.status != kOK ? target.status : status;
    }
    // The old buffer can go only now, since the format arguments were allowed to point into it
    // until the expansion was done.
    if (obj->chars)
    {
        kAlloc_Free(obj->base.alloc, obj->chars);
    }
    obj->chars = target.chars;
    obj->capacity = target.capacity;
    obj->length = target.prefix + target.length;
    return kOK;
}

// Only text is folded to lower case, so word must be given in lower case. Folding covers A to Z
// alone.
bool EqualsIgnoreCase(const kChar* text, kSize length, const kChar* word)
{
    kSize i = 0;
    for (; i < length && word[i]; ++i)
    {
        kChar c = text[i];
        if (c >= 'A' && c <= 'Z')
        {
            c = static_cast<kChar>(c - 'A' + 'a');
        }
        if (c != word[i])
        {
            return false;
        }
    }
    // Both must end together: "tru" stops with 'e' left in word, and "true1" with a character left
    // in text.
    return i == length && word[i] == 0;
}

}  // namespace

kBEGIN_C

// ---- Shared helpers ---------------------------------------------------------------------------

kStatus xkStrDupN(kAlloc alloc, const kChar* text, kSize length, kChar** copy)
{
    // The copy is length bytes plus a terminator, and zero bytes inside the text are kept. text
    // may be null when length is 0.
    kChar* chars = nullptr;
    kCheck(kAlloc_Get(alloc, length + 1, &chars));
    if (length > 0)
    {
        std::memcpy(chars, text, length);
    }
    chars[length] = 0;
    *copy = chars;
    return kOK;
}

kStatus xkStrDup(kAlloc alloc, const kChar* text, kChar** copy)
{
    // A null text gives an empty copy rather than a null pointer.
    return xkStrDupN(alloc, text ? text : "", text ? std::strlen(text) : 0, copy);
}

kStatus xkString_ConstructN(kString* str, const kChar* text, kSize length, kAlloc alloc)
{
    struct Source
    {
        const kChar* text;
        kSize length;
    } source{text, length};
    auto init = [](kObject object, kType type, kAlloc a, void* context)
    {
        kCheck(kObject_Init(object, type, a));
        const Source* from = static_cast<const Source*>(context);
        // Empty text allocates no buffer, so chars can be null in a valid string. Code that reads
        // it directly must allow for that.
        return from->length > 0 ? Put(static_cast<kStringClass*>(object), from->text, from->length, false) : kOK;
    };
    return xkObject_Construct(str, xxkString_type, alloc, init, &source);
}

// Parses a whole decimal number between minimum and maximum, with white space allowed around it.
// *value is written only on success.
kStatus xkText_To64s(const kChar* text, kSize length, k64s minimum, k64s maximum, k64s* value)
{
    const kChar* begin = text;
    const kChar* end = text + length;
    TrimView(&begin, &end);
    // from_chars does not accept a leading plus, so it is skipped here. The look at the next
    // character keeps "+-5" from being read as -5.
    if (begin < end && *begin == '+' && end - begin > 1 && begin[1] != '-' && begin[1] != '+')
    {
        ++begin;
    }
    if (begin == end)
    {
        return kERROR_FORMAT;
    }
    k64s parsed = 0;
    auto result = std::from_chars(begin, end, parsed, 10);
    // The ptr test refuses trailing text such as "12x"; ec reports a number that does not fit 64
    // bits.
    if (result.ec != std::errc() || result.ptr != end || parsed < minimum || parsed > maximum)
    {
        return kERROR_FORMAT;
    }
    *value = parsed;
    return kOK;
}

kStatus xkText_To64u(const kChar* text, kSize length, k64u maximum, k64u* value)
{
    const kChar* begin = text;
    const kChar* end = text + length;
    TrimView(&begin, &end);
    // A plus alone leaves nothing and fails the next test, and so does "++5", whose second sign is
    // not a digit.
    if (begin < end && *begin == '+')
    {
        ++begin;
    }
    // from_chars would refuse a sign here anyway; checked explicitly so "-0" is refused too.
    if (begin == end || *begin < '0' || *begin > '9')
    {
        return kERROR_FORMAT;
    }
    k64u parsed = 0;
    auto result = std::from_chars(begin, end, parsed, 10);
    if (result.ec != std::errc() || result.ptr != end || parsed > maximum)
    {
        return kERROR_FORMAT;
    }
    *value = parsed;
    return kOK;
}

kStatus xkText_To64f(const kChar* text, kSize length, k64f* value)
{
    const kChar* begin = text;
    const kChar* end = text + length;
    TrimView(&begin, &end);
    if (begin < end && *begin == '+' && end - begin > 1 && begin[1] != '-' && begin[1] != '+')
    {
        ++begin;
    }
    if (begin == end)
    {
        return kERROR_FORMAT;
    }
    k64f parsed = 0;
    // Takes both fixed and exponent notation, "1.5" as well as "1e3", and the decimal point does
    // not depend on the locale. A value out of range such as "1e999" is refused.
    auto result = std::from_chars(begin, end, parsed, std::chars_format::general);
    if (result.ec != std::errc() || result.ptr != end)
    {
        return kERROR_FORMAT;
    }
    *value = parsed;
    return kOK;
}

kStatus xkText_ToBool(const kChar* text, kSize length, kBool* value)
{
    const kChar* begin = text;
    const kChar* end = text + length;
    TrimView(&begin, &end);
    // Accepts "true", "1", "false" and "0", the words in either case. Empty text matches none of
    // them and is a format error.
    kSize n = static_cast<kSize>(end - begin);
    if (EqualsIgnoreCase(begin, n, "true") || EqualsIgnoreCase(begin, n, "1"))
    {
        *value = kTRUE;
        return kOK;
    }
    if (EqualsIgnoreCase(begin, n, "false") || EqualsIgnoreCase(begin, n, "0"))
    {
        *value = kFALSE;
        return kOK;
    }
    return kERROR_FORMAT;
}

void xkText_From64f(k64f value, kChar* buffer, kSize capacity)
{
    // Writes the shortest text that reads back as the same value, so 0.1 becomes "0.1". One byte
    // is held back for the terminator, so capacity must be at least 1.
    auto result = std::to_chars(buffer, buffer + capacity - 1, value);
    if (result.ec != std::errc())
    {
        // Reached when the text does not fit; snprintf then cuts it short but still terminates it.
        std::snprintf(buffer, capacity, "%.17g", value);
        return;
    }
    *result.ptr = 0;
}

// ---- kString ----------------------------------------------------------------------------------

kStatus xkString_VRelease(kObject object)
{
    kStringClass* obj = static_cast<kStringClass*>(object);
    if (obj->chars)
    {
        kAlloc_Free(obj->base.alloc, obj->chars);
        obj->chars = nullptr;
    }
    return kObject_VRelease(object);
}

kSize xkString_VHashCode(kObject object)
{
    const kStringClass* obj = static_cast<const kStringClass*>(object);
    // This is 64-bit FNV-1a over the bytes of the text. Strings that kString_Equals finds equal
    // hash alike, because both look at length and bytes alone and not at capacity.
    k64u hash = 14695981039346656037ull;
    for (kSize i = 0; i < obj->length; ++i)
    {
        // The cast to k8u keeps characters above 127 from being sign-extended into the upper bits
        // where kChar is signed.
        hash = (hash ^ static_cast<k8u>(obj->chars[i])) * 1099511628211ull;
    }
    return static_cast<kSize>(hash);
}

kBool xkString_VEquals(kObject object, kObject other)
{
    return kString_Equals(object, other);
}

kFx(kStatus) kString_Construct(kString* str, const kChar* initial, kAlloc alloc)
{
    kFAULT_POINT();
    if (!str)
    {
        return kERROR_PARAMETER;
    }
    return xkString_ConstructN(str, initial, initial ? std::strlen(initial) : 0, alloc);
}

kFx(kStatus) kString_Set(kString str, const kChar* text)
{
    kFAULT_POINT();
    kStringClass* obj = CastString(str);
    if (!obj)
    {
        return kERROR_PARAMETER;
    }
    // A null text empties the string. Put also copes with text taken from this same string.
    return Put(obj, text ? text : "", text ? std::strlen(text) : 0, false);
}

kFx(kStatus) kString_Setf(kString str, const kChar* format, ...)
{
    kFAULT_POINT();
    kStringClass* obj = CastString(str);
    if (!obj)
    {
        return kERROR_PARAMETER;
    }
    va_list args;
    va_start(args, format);
    kStatus status = PutFormat(obj, false, format, args);
    va_end(args);
    return status;
}

kFx(kStatus) kString_Setv(kString str, const kChar* format, va_list args)
{
    kFAULT_POINT();
    kStringClass* obj = CastString(str);
    if (!obj)
    {
        return kERROR_PARAMETER;
    }
    // The formatter may use up args, so the caller must not read further from it and still has to
    // call va_end.
    return PutFormat(obj, false, format, args);
}

kFx(kStatus) kString_Add(kString str, const kChar* text)
{
    kFAULT_POINT();
    kStringClass* obj = CastString(str);
    if (!obj)
    {
        return kERROR_PARAMETER;
    }
    return Put(obj, text ? text : "", text ? std::strlen(text) : 0, true);
}

kFx(kStatus) kString_Addf(kString str, const kChar* format, ...)
{
    kFAULT_POINT();
    kStringClass* obj = CastString(str);
    if (!obj)
    {
        return kERROR_PARAMETER;
    }
    va_list args;
    va_start(args, format);
    kStatus status = PutFormat(obj, true, format, args);
    va_end(args);
    return status;
}

kFx(kStatus) kString_Clear(kString str)
{
    kFAULT_POINT();
    kStringClass* obj = CastString(str);
    if (!obj)
    {
        return kERROR_PARAMETER;
    }
    // The buffer and its capacity are kept for reuse; it is freed when the string is released or
    // formatted anew.
    obj->length = 0;
    if (obj->chars)
    {
        obj->chars[0] = 0;
    }
    return kOK;
}

kFx(const kChar*) kString_Chars(kString str)
{
    kStringClass* obj = CastString(str);
    // Does not return null, even before the first allocation. The pointer is good only until the
    // string is changed or destroyed.
    return (obj && obj->chars) ? obj->chars : "";
}

kFx(kSize) kString_Length(kString str)
{
    kStringClass* obj = CastString(str);
    return obj ? obj->length : 0;
}

kFx(k32s) kString_Compare(const kChar* a, const kChar* b)
{
    // Orders by bytes, with null taken as empty text. strcmp promises only the sign, so the result
    // is brought to -1, 0 or 1.
    int result = std::strcmp(a ? a : "", b ? b : "");
    return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

kFx(kBool) kString_Equals(kString a, kString b)
{
    kStringClass* objA = CastString(a);
    kStringClass* objB = CastString(b);
    kSize lengthA = objA ? objA->length : 0;
    kSize lengthB = objB ? objB->length : 0;
    if (lengthA != lengthB)
    {
        return kFALSE;
    }
    // The test for 0 comes first because the objects or their buffers may be null then. Past it
    // both lengths are equal and nonzero, so both buffers exist.
    return lengthA == 0 || std::memcmp(objA->chars, objB->chars, lengthA) == 0;
}

kFx(kStatus) kString_Trim(kString str)
{
    kFAULT_POINT();
    kStringClass* obj = CastString(str);
    if (!obj)
    {
        return kERROR_PARAMETER;
    }
    // An empty string may have no buffer, and the code below writes a terminator into it.
    if (obj->length == 0)
    {
        return kOK;
    }
    const kChar* begin = obj->chars;
    const kChar* end = obj->chars + obj->length;
    TrimView(&begin, &end);
    kSize length = static_cast<kSize>(end - begin);
    // Moves the text down within its own buffer, hence memmove. "  ab " has begin at index 2 and
    // length 2, and becomes "ab".
    std::memmove(obj->chars, begin, length);
    obj->chars[length] = 0;
    obj->length = length;
    return kOK;
}

// Cuts the text at each character found in delimiters, each of them counting on its own. "a,,b"
// split at "," gives "a", "" and "b", or "a" and "b" when extended drops empty tokens. *tokens is
// set only on success.
kFx(kStatus) kString_SplitEx(kString str, const kChar* delimiters, kArrayList* tokens, kBool extended, kAlloc alloc)
{
    kFAULT_POINT();
    kStringClass* obj = CastString(str);
    if (!obj || !tokens)
    {
        return kERROR_PARAMETER;
    }
    kAlloc a = kAlloc_Fallback(alloc);
    kArrayList list = kNULL;
    kCheck(kArrayList_Construct(&list, xxkString_type, 0, a));

    const kChar* text = kString_Chars(str);
    const kChar* delims = delimiters ? delimiters : "";
    kSize start = 0;
    kStatus status = kOK;
    // Runs one step past the last character, so that the token before the end is added too. An
    // empty string thus gives one empty token, or none when extended.
    for (kSize i = 0; i <= obj->length && kSuccess(status); ++i)
    {
        bool atEnd = i == obj->length;
        if (!atEnd && !std::strchr(delims, text[i]))
        {
            continue;
        }
        // strchr also matches the terminator, hence the explicit end test above.
        kSize length = i - start;
        if (length > 0 || !extended)
        {
            kString token = kNULL;
            status = xkString_ConstructN(&token, text + start, length, a);
            if (kSuccess(status))
            {
                status = kArrayList_Add(list, &token);
                if (!kSuccess(status))
                {
                    // The list did not take the token, so it has to be destroyed here.
                    kObject_Destroy(token);
                }
            }
        }
        start = i + 1;
    }
    if (!kSuccess(status))
    {
        kObject_Dispose(list);
        return status;
    }
    *tokens = list;
    return kOK;
}

kFx(kStatus) kString_Split(kString str, const kChar* delimiters, kArrayList* tokens, kAlloc alloc)
{
    kFAULT_POINT();
    // Keeps empty tokens, so two delimiters in a row show up as a gap in the result.
    return kString_SplitEx(str, delimiters, tokens, kFALSE, alloc);
}

kEND_C
