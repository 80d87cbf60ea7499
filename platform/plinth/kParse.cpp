// Plinth base runtime: conversion of texts to numbers.
#include <kApi/kParse.h>

#include <charconv>
#include <cstring>
#include <string_view>
#include <strings.h>

namespace
{

std::string_view Trimmed(const kChar* text)
{
    std::string_view view(text);
    const char* SPACE = " \t\r\n\f\v";
    kSize first = view.find_first_not_of(SPACE);
    if (first == std::string_view::npos)
    {
        return {};
    }
    kSize last = view.find_last_not_of(SPACE);
    return view.substr(first, last - first + 1);
}

template <typename T>
kStatus ParseWhole(T* value, const kChar* text)
{
    if (!value || !text)
    {
        return kERROR_FORMAT;
    }
    std::string_view view = Trimmed(text);
    // from_chars takes no leading '+'; a sign before a digit is still a plain number.
    if (view.size() > 1 && view[0] == '+' && view[1] != '-' && view[1] != '+')
    {
        view.remove_prefix(1);
    }
    if (view.empty())
    {
        return kERROR_FORMAT;
    }
    T parsed{};
    auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), parsed);
    if (error != std::errc() || end != view.data() + view.size())
    {
        return kERROR_FORMAT;
    }
    *value = parsed;
    return kOK;
}

} // namespace

kFx(kStatus) k64s_Parse(k64s* value, const kChar* text)
{
    return ParseWhole(value, text);
}

kFx(kStatus) k64u_Parse(k64u* value, const kChar* text)
{
    if (text && Trimmed(text).substr(0, 1) == "-")
    {
        return kERROR_FORMAT;
    }
    return ParseWhole(value, text);
}

kFx(kStatus) k64f_Parse(k64f* value, const kChar* text)
{
    return ParseWhole(value, text);
}

kFx(kStatus) kBool_Parse(kBool* value, const kChar* text)
{
    if (!value || !text)
    {
        return kERROR_FORMAT;
    }
    std::string_view view = Trimmed(text);
    auto is = [&view](const char* word) {
        return view.size() == strlen(word) && strncasecmp(view.data(), word, view.size()) == 0;
    };
    if (is("true") || is("1"))
    {
        *value = kTRUE;
        return kOK;
    }
    if (is("false") || is("0"))
    {
        *value = kFALSE;
        return kOK;
    }
    return kERROR_FORMAT;
}
