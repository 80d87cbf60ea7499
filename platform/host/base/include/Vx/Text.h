// Host framework: the small text helpers every layer above the base needs (header names, tokens,
// settings), written once.
#pragma once

#include <string>

namespace Vx
{

// ASCII letters in lower case; other bytes as they are.
inline std::string Lower(std::string text)
{
    for (char& c : text)
    {
        if (c >= 'A' && c <= 'Z')
        {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// Without the spaces and tabs at either end.
inline std::string Trim(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
    {
        return std::string();
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

} // namespace Vx
