// Parameter documents kept for reuse: by language, and never more than the pool keeps.
#include <Server/VxcDocumentPool.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <VxHost/VxGetText.h>

namespace
{

struct CountedProps
{
    CountedProps() { ++built; }
    static int built;
    int value = 0;
};
int CountedProps::built = 0;

struct LanguageScope
{
    explicit LanguageScope(const char* language) { Vx::VxGetText::SetThreadLanguage(language); }
    ~LanguageScope() { Vx::VxGetText::SetThreadLanguage(std::string()); }
};

TEST(DocumentPool, KeepsDocumentsByLanguageUpToItsBound)
{
    using Pool = VxStdCommon::VxcDocumentPool<CountedProps>;
    Pool pool;
    CountedProps::built = 0;
    const CountedProps* english = nullptr;
    {
        LanguageScope scope("en");
        Pool::Lease lease = pool.Take();
        english = &*lease;
    }
    {
        LanguageScope scope("en");
        Pool::Lease again = pool.Take();
        EXPECT_EQ(&*again, english);
        // Taken while the first is out: another one.
        Pool::Lease second = pool.Take();
        EXPECT_NE(&*second, english);
    }
    {
        LanguageScope scope("de");
        Pool::Lease german = pool.Take();
        EXPECT_NE(&*german, english);
    }
    EXPECT_EQ(CountedProps::built, 3);

    // More out at once than the pool keeps: the surplus is dropped when given back.
    {
        LanguageScope scope("en");
        std::vector<std::unique_ptr<Pool::Lease>> out;
        for (size_t i = 0; i < Pool::KEPT_PER_LANGUAGE + 2; ++i)
        {
            out.emplace_back(new Pool::Lease(pool.Take()));
        }
    }
    CountedProps::built = 0;
    {
        LanguageScope scope("en");
        std::vector<std::unique_ptr<Pool::Lease>> out;
        for (size_t i = 0; i < Pool::KEPT_PER_LANGUAGE + 1; ++i)
        {
            out.emplace_back(new Pool::Lease(pool.Take()));
        }
    }
    EXPECT_EQ(CountedProps::built, 1);
}

} // namespace
