// The catalogue language of a test, switched for a scope.
#pragma once

#include <clocale>
#include <cstdlib>

// Switches the catalogue language to German while it exists. Setting the locale again makes the
// C library drop the translations it has cached.
class GermanLanguage
{
public:
    GermanLanguage()
    {
        ::setenv("LANGUAGE", "de", 1);
        ::setenv("LC_ALL", "C.UTF-8", 1);
        std::setlocale(LC_ALL, "");
    }
    ~GermanLanguage()
    {
        ::setenv("LANGUAGE", "", 1);
        std::setlocale(LC_ALL, "");
    }
    GermanLanguage(const GermanLanguage&) = delete;
    GermanLanguage& operator=(const GermanLanguage&) = delete;
};
