// Host framework: a named thread that runs tasks in order.
#include <VxHost/AsyncRunner.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <pthread.h>
#include <thread>

#include <Vx/Boundary.h>
#include <Vx/Exception.h>
#include <Vx/Logging.h>

namespace Vx
{

// Shared between the owner and the thread, so that a thread that outlives its owner (destroyed
// from one of its own tasks) still has its queue.
struct AsyncRunner::State
{
    std::string name;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
    bool busy = false;
    std::thread thread;
    std::thread::id threadId;
};

namespace
{

void RunOne(const std::string& name, const std::function<void()>& task)
{
    AtBoundary(name.c_str(), [&task] {
        task();
        return kOK;
    });
}

} // namespace

void AsyncRunner::Loop(std::shared_ptr<State> state)
{
    std::string name = state->name.substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;)
    {
        state->changed.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
        if (state->tasks.empty())
        {
            return;
        }
        std::function<void()> task = std::move(state->tasks.front());
        state->tasks.pop_front();
        state->busy = true;
        lock.unlock();
        RunOne(state->name, task);
        // The task's captures go before the lock is taken again: they may own the runner.
        task = nullptr;
        lock.lock();
        state->busy = false;
        state->changed.notify_all();
    }
}

AsyncRunner::AsyncRunner(const std::string& name) : state_(std::make_shared<State>())
{
    state_->name = name;
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->thread = std::thread(Loop, state_);
    state_->threadId = state_->thread.get_id();
}

AsyncRunner::~AsyncRunner()
{
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopping = true;
    }
    state_->changed.notify_all();
    if (std::this_thread::get_id() == state_->threadId)
    {
        state_->thread.detach();
    }
    else
    {
        state_->thread.join();
    }
}

bool AsyncRunner::Run(std::function<void()> task)
{
    // Once the task is queued it may run and destroy this runner before Run returns: only the
    // local reference to the state is used after that.
    std::shared_ptr<State> state = state_;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        // While the destructor drains the queue, tasks posted by queued tasks still run.
        if (state->stopping && std::this_thread::get_id() != state->threadId)
        {
            Logging::Vx_Log(__LINE__, __FILE__, Logging::VX_LOG_WARNING, state->name.c_str(),
                            "Task dropped: the runner is shutting down.");
            return false;
        }
        state->tasks.push_back(std::move(task));
    }
    state->changed.notify_all();
    return true;
}

bool AsyncRunner::IsRunnerThread() const
{
    return std::this_thread::get_id() == state_->threadId;
}

void AsyncRunner::WaitIdle() const
{
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->tasks.empty() && !state_->busy; });
}

} // namespace Vx
