// Host framework, router: the catalogue language a request asks for.
#include "internal/Language.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>
#include <vector>

#include <VxHost/VxGetText.h>
#include <Vx/Text.h>

namespace VxApi
{
namespace Internal
{

namespace
{

using Vx::Trim;

using Vx::Lower;

} // namespace

// Takes an Accept-Language value and returns the first acceptable tag the catalogue has, by
// descending weight, or an empty string when the header is empty or nothing fits. With
// "de-CH;q=0.8, fr" it tries fr, then de_CH, then de.
std::string PickLanguage(const std::string& acceptLanguage)
{
    if (acceptLanguage.empty())
    {
        return std::string();
    }
    struct Choice
    {
        std::string tag;
        double weight;
    };
    std::vector<Choice> choices;
    std::stringstream list(acceptLanguage);
    std::string item;
    // A header is at most a few KiB; 16 choices are more than any browser sends.
    while (std::getline(list, item, ',') && choices.size() < 16)
    {
        std::string tag = Trim(item.substr(0, item.find(';')));
        // An item without ";q=" weighs 1.0. Text that strtod can't read gives 0, so the item is
        // dropped below just like an explicit q=0.
        double weight = 1.0;
        size_t q = item.find(";q=");
        if (q != std::string::npos)
        {
            weight = std::strtod(item.c_str() + q + 3, nullptr);
        }
        if (!tag.empty() && weight > 0.0)
        {
            choices.push_back({tag, weight});
        }
    }
    // The sort must be stable: tags of equal weight keep the order in which the header lists them.
    std::stable_sort(choices.begin(), choices.end(),
                     [](const Choice& a, const Choice& b) { return a.weight > b.weight; });
    for (const Choice& choice : choices)
    {
        // The wildcard accepts anything, so the search ends here and less wanted tags are not
        // tried.
        if (choice.tag == "*")
        {
            return std::string();
        }
        std::string tag = choice.tag;
        std::replace(tag.begin(), tag.end(), '-', '_');
        std::string base = Lower(tag.substr(0, tag.find('_')));
        if (tag.find('_') != std::string::npos)
        {
            // Only the base is lowercased; the rest keeps the case it was sent in, so "DE-CH"
            // becomes "de_CH".
            std::string region = base + tag.substr(tag.find('_'));
            if (Vx::VxGetText::GetInstance().HasLanguage("BE", region))
            {
                return region;
            }
        }
        if (Vx::VxGetText::GetInstance().HasLanguage("BE", base))
        {
            return base;
        }
    }
    return std::string();
}

} // namespace Internal
} // namespace VxApi
