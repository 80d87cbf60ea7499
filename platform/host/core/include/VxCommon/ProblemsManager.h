// Host framework: the host's list of current problems (conditions a user should see), and a
// tracker through which one component reports and clears its own.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include <kApi/kApiDef.h>

#include <Vx/VxHostDef.h>

namespace VxCommon
{

struct Problem
{
    // The tracker that reported it.
    k32u source;
    k32s code;
    std::string text;
};

// Thread-safe; problems are listed in the order they were first reported.
class VxHostExport ProblemsManager
{
public:
    ProblemsManager() = default;
    ProblemsManager(const ProblemsManager&) = delete;
    ProblemsManager& operator=(const ProblemsManager&) = delete;

    std::vector<Problem> Problems() const;
    size_t Count() const;

private:
    friend class ProblemsTracker;
    k32u NewSource();
    // Adds the problem, or replaces the text of the same source and code.
    void Set(k32u source, k32s code, const std::string& text);
    void Clear(k32u source, k32s code);
    void ClearAll(k32u source);

    mutable std::mutex mutex;
    std::vector<Problem> problems;
    k32u nextSource = 1;
};

// Bound to one manager for its whole life; what it reported goes when it goes. The manager
// must outlive it.
class VxHostExport ProblemsTracker
{
public:
    explicit ProblemsTracker(ProblemsManager& manager);
    ~ProblemsTracker();
    ProblemsTracker(const ProblemsTracker&) = delete;
    ProblemsTracker& operator=(const ProblemsTracker&) = delete;

    void Report(k32s code, const std::string& text);
    // A code not reported is ignored.
    void Clear(k32s code);
    void ClearAll();

private:
    ProblemsManager& manager;
    k32u source;
};

} // namespace VxCommon
