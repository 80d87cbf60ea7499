// VxStdCommon server: parameter documents kept for reuse between requests.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <VxHost/VxGetText.h>

namespace VxStdCommon
{

// Documents of one kind, kept by catalogue language (their option texts are looked up when they
// are built): building a parameter document, with its titles, sort orders and options, costs more
// than answering it, so a resource that answers one for every request takes a kept one, sets
// every value and gives it back. Props is default-constructible; whoever takes one sets all of
// its values before reading it.
template <typename Props>
class VxcDocumentPool
{
public:
    class Lease
    {
    public:
        Lease(VxcDocumentPool& owner, std::string lang, std::unique_ptr<Props> taken)
            : pool(owner), language(std::move(lang)), props(std::move(taken))
        {
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { pool.GiveBack(language, std::move(props)); }

        Props& operator*() const { return *props; }
        Props* operator->() const { return props.get(); }

    private:
        VxcDocumentPool& pool;
        std::string language;
        std::unique_ptr<Props> props;
    };

    // A document for the calling thread's language: a kept one, or a new one when none is free.
    Lease Take()
    {
        std::string language = Vx::VxGetText::ThreadLanguage();
        {
            std::lock_guard<std::mutex> guard(lock);
            auto found = spare.find(language);
            if (found != spare.end())
            {
                std::unique_ptr<Props> props = std::move(found->second);
                spare.erase(found);
                return Lease(*this, std::move(language), std::move(props));
            }
        }
        return Lease(*this, std::move(language), std::make_unique<Props>());
    }

    // Documents kept per language at most: as many as requests build at once (the router's
    // event threads); more are dropped when given back.
    static constexpr std::size_t KEPT_PER_LANGUAGE = 4;

private:
    void GiveBack(const std::string& language, std::unique_ptr<Props> props)
    {
        std::lock_guard<std::mutex> guard(lock);
        if (spare.count(language) < KEPT_PER_LANGUAGE)
        {
            spare.emplace(language, std::move(props));
        }
    }

    std::mutex lock;
    // Languages come from the node's catalogues only, so the map stays small.
    std::multimap<std::string, std::unique_ptr<Props>> spare;
};

} // namespace VxStdCommon
