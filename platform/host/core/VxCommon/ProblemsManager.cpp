// Host framework: problems list.
#include <VxCommon/ProblemsManager.h>

#include <algorithm>

namespace VxCommon
{

// Keeps a list of problems in which source and code together identify an entry, with one mutex
// guarding both the list and the source counter. Each tracker draws its own source number when
// constructed and passes it on every call, so trackers sharing a manager cannot change each
// other's entries. The manager is held by reference and must outlive its trackers, whose
// destructors still call it.
std::vector<Problem> ProblemsManager::Problems() const
{
    std::lock_guard<std::mutex> guard(mutex);
    return problems;
}

size_t ProblemsManager::Count() const
{
    std::lock_guard<std::mutex> guard(mutex);
    return problems.size();
}

k32u ProblemsManager::NewSource()
{
    std::lock_guard<std::mutex> guard(mutex);
    return nextSource++;
}

void ProblemsManager::Set(k32u source, k32s code, const std::string& text)
{
    std::lock_guard<std::mutex> guard(mutex);
    for (Problem& problem : problems)
    {
        // Reporting the same pair again replaces the text in place, so the entry keeps its
        // position and the count stays the same.
        if (problem.source == source && problem.code == code)
        {
            problem.text = text;
            return;
        }
    }
    problems.push_back({source, code, text});
}

void ProblemsManager::Clear(k32u source, k32s code)
{
    std::lock_guard<std::mutex> guard(mutex);
    problems.erase(std::remove_if(problems.begin(), problems.end(),
                                  [&](const Problem& p) { return p.source == source && p.code == code; }),
                   problems.end());
}

void ProblemsManager::ClearAll(k32u source)
{
    std::lock_guard<std::mutex> guard(mutex);
    problems.erase(
        std::remove_if(problems.begin(), problems.end(), [&](const Problem& p) { return p.source == source; }),
        problems.end());
}

ProblemsTracker::ProblemsTracker(ProblemsManager& problemsManager)
    : manager(problemsManager), source(problemsManager.NewSource())
{
}

ProblemsTracker::~ProblemsTracker()
{
    manager.ClearAll(source);
}

void ProblemsTracker::Report(k32s code, const std::string& text)
{
    manager.Set(source, code, text);
}

void ProblemsTracker::Clear(k32s code)
{
    manager.Clear(source, code);
}

void ProblemsTracker::ClearAll()
{
    manager.ClearAll(source);
}

} // namespace VxCommon
