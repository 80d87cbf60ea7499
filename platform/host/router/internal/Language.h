// Host framework, router: the catalogue language a request asks for.
#pragma once

#include <string>

#include <VxHost/VxGetText.h>

namespace VxApi
{
namespace Internal
{

// The first language of an Accept-Language value, by weight, that the catalogue can serve: "de-CH"
// tries "de_CH" then "de". Empty (the process's language) when none fits or for "*".
std::string PickLanguage(const std::string& acceptLanguage);

// Sets the calling thread's catalogue language for one request.
using ThreadLanguageScope = Vx::VxThreadLanguageScope;

} // namespace Internal
} // namespace VxApi
