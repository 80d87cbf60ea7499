// Host framework, router: the catalogue language a request asks for.
#pragma once

#include <string>

namespace VxApi
{
namespace Internal
{

// The first language of an Accept-Language value, by weight, that the catalogue can serve: "de-CH"
// tries "de_CH" then "de". Empty (the process's language) when none fits or for "*".
std::string PickLanguage(const std::string& acceptLanguage);

// Sets the calling thread's catalogue language for one request.
class ThreadLanguageScope
{
public:
    explicit ThreadLanguageScope(const std::string& language);
    ~ThreadLanguageScope();
    ThreadLanguageScope(const ThreadLanguageScope&) = delete;
    ThreadLanguageScope& operator=(const ThreadLanguageScope&) = delete;
};

} // namespace Internal
} // namespace VxApi
