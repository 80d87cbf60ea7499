// Host framework: a named thread that runs tasks one after another, in the order they were posted.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <Vx/VxHostDef.h>

namespace Vx
{

// Tasks run on the runner's own thread, in order. A task that throws is logged ("EXCEPTION
// THROWN: " with the exception's details) and the runner goes on with the next task.
//
// Destruction finishes every task posted before it (and those that these tasks post while they
// run), then ends the thread; Run after destruction has begun drops the task and logs a warning.
// When the last owner destroys the runner from one of its own tasks, the thread cannot wait for
// itself: it finishes the queue and ends on its own once that task returns.
class VxHostExport AsyncRunner
{
public:
    // name: the thread's name (cut to the system's 15 characters).
    explicit AsyncRunner(const std::string& name = "Vx.AsyncRunner");
    ~AsyncRunner();
    AsyncRunner(const AsyncRunner&) = delete;
    AsyncRunner& operator=(const AsyncRunner&) = delete;

    // Queues the task; never runs it on the caller's thread. Fails (false, logged) once the runner
    // is being destroyed.
    bool Run(std::function<void()> task);
    // True on the runner's own thread.
    bool IsRunnerThread() const;
    // Waits until every task posted so far has run (not from the runner's own thread).
    void WaitIdle() const;

private:
    struct State;
    static void Loop(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

} // namespace Vx
