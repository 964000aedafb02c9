/*
 * Runs POSIX threads, or adopts the calling one, so each thread has a VelThread that is reachable
 * from the thread itself and, by kernel thread id, through a registry. The VelThread and its
 * thread procedure share one State through a shared_ptr, so the state outlives whichever side ends
 * first. Create waits until the new thread publishes its id, and the thread then waits for Start
 * before it runs its body. Join, Detach and the destructor use the reaping and joined flags so
 * that one caller reaps the pthread. Join ends the process when the thread does not end within the
 * join limit.
 */
#include "foundation/threads/Thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "foundation/core/CrashHandler.h"
#include "foundation/core/Exception.h"
#include "foundation/core/FatalError.h"
#include "platform/LastError.h"

// Flags are read and written under mutex, and waiters on changed recheck them there.
struct VelThread::State {
    std::mutex mutex;
    std::condition_variable changed;
    bool published = false;
    bool started = false;
    bool ended = false;
    // One caller reaps the thread (pthread_join or detach) and sets `joined` when done; the
    // others wait for that.
    bool reaping = false;
    bool joined = false;
    std::uint32_t threadId = 0;
    pthread_t handle{};
    std::function<void()> body;
    VelRunnable* runnable = nullptr;
    std::string name;
    VelThread* owner = nullptr;
};

namespace {

// t_current is the VelThread of the running thread; g_mainThread is the latest main-kind one and
// is cleared only by that object's destructor.
thread_local VelThread* t_current = nullptr;
std::atomic<VelThread*> g_mainThread{nullptr};
std::atomic<std::int64_t> g_joinLimitMs{VelThread::kJoinLimit.count()};

struct Registry {
    std::mutex mutex;
    std::multimap<std::uint32_t, VelThread*> threads;
};

// Created on first use and never destroyed: threads may end after static destruction began.
Registry& GetRegistry() {
    static Registry* registry = new Registry;
    return *registry;
}

// The kernel thread id, which keys the registry and is what SetThreadName compares against.
std::uint32_t CurrentThreadId() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

std::string SystemThreadName(const std::string& name) {
    // Linux thread names hold 15 bytes. Example: 14 ASCII bytes followed by a two-byte character
    // leave a continuation byte at index 15, so cut steps back to 14 and the character is dropped
    // whole.
    if (name.size() <= 15) return name;
    std::size_t cut = 15;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;  // keep UTF-8 whole
    return name.substr(0, cut);
}

void* ThreadProcedure(void* arg) {
    // Create allocated the holder to pass through the void* argument; moving out of it and
    // deleting it leaves this thread its own reference.
    auto* held = static_cast<std::shared_ptr<VelThread::State>*>(arg);
    std::shared_ptr<VelThread::State> state = std::move(*held);
    delete held;
    {
        std::unique_lock lock(state->mutex);
        state->threadId = CurrentThreadId();
        // Publishing the id lets Create return. Waiting for started keeps the body from running
        // before Start, and t_current is set before the body so that GetCurrent works there.
        state->published = true;
        state->changed.notify_all();
        state->changed.wait(lock, [&] { return state->started; });
        t_current = state->owner;
    }
    Vel::EnsureCrashAltStack();
    try {
        ::pthread_setname_np(::pthread_self(), SystemThreadName(state->name).c_str());
        // A runnable wins over body. An exception from either ends the process, so ended is set
        // only after a normal return.
        if (state->runnable != nullptr)
            state->runnable->Run();
        else if (state->body)
            state->body();
    } catch (const std::exception& e) {
        Vel::FatalError(e.what());
    } catch (...) {
        Vel::FatalError("unknown exception");
    }
    {
        std::lock_guard lock(state->mutex);
        state->ended = true;
        state->changed.notify_all();
    }
    return nullptr;
}

}  // namespace

VelThread::VelThread(std::function<void()> body, std::string name, int kind) : name_(std::move(name)), kind_(kind) {
    state_ = std::make_shared<State>();
    state_->body = std::move(body);
    Create();
}

VelThread::VelThread(VelRunnable* runnable, std::string name, int kind) : name_(std::move(name)), kind_(kind) {
    state_ = std::make_shared<State>();
    state_->runnable = runnable;
    Create();
}

// No thread is created: the state is started from the outset, and Start, Join, WaitForEnd and the
// destructor never reap it.
VelThread::VelThread(AdoptTag, std::string name, int kind) : name_(std::move(name)), kind_(kind), adopted_(true) {
    state_ = std::make_shared<State>();
    state_->handle = ::pthread_self();
    state_->threadId = CurrentThreadId();
    state_->name = name_;
    state_->started = true;
    state_->owner = this;
    threadId_ = state_->threadId;
    if (kind_ == kKindMain) g_mainThread.store(this);
    std::lock_guard lock(GetRegistry().mutex);
    GetRegistry().threads.emplace(threadId_, this);
}

void VelThread::Create() {
    state_->name = name_;
    state_->owner = this;
    // pthread_create returns its error code instead of setting errno; the holder is freed here
    // because no thread took it over.
    auto* arg = new std::shared_ptr<State>(state_);
    pthread_t handle;
    int rc = ::pthread_create(&handle, nullptr, &ThreadProcedure, arg);
    if (rc != 0) {
        delete arg;
        Vel::Platform::SetLastError(static_cast<unsigned>(rc));
        throw Vel::SystemException("Couldn't create the thread \"" + name_ + "\".");
    }
    {
        std::unique_lock lock(state_->mutex);
        state_->handle = handle;
        state_->changed.wait(lock, [&] { return state_->published; });
        threadId_ = state_->threadId;
    }
    if (kind_ == kKindMain) g_mainThread.store(this);
    std::lock_guard lock(GetRegistry().mutex);
    GetRegistry().threads.emplace(threadId_, this);
}

VelThread::~VelThread() {
    // A main-kind thread is detached instead of joined, so its object goes away without waiting
    // for it.
    if (!adopted_) {
        if (kind_ == kKindMain)
            Detach();
        else
            Join();  // on the thread itself this detaches
    }
    {
        std::lock_guard lock(GetRegistry().mutex);
        GetRegistry().threads.erase(threadId_);
    }
    VelThread* self = this;
    // Clears g_mainThread only while it still points at this object.
    g_mainThread.compare_exchange_strong(self, nullptr);
    if (t_current == this) t_current = nullptr;
    std::lock_guard lock(state_->mutex);
    state_->owner = nullptr;
}

void VelThread::Detach() {
    std::lock_guard lock(state_->mutex);
    // Only the first of Detach and Join reaps; setting joined releases any Join that is waiting on
    // that reaper.
    if (state_->reaping) return;
    state_->reaping = true;
    ::pthread_detach(state_->handle);
    state_->joined = true;
    state_->changed.notify_all();
}

void VelThread::Start() {
    if (adopted_) return;
    std::lock_guard lock(state_->mutex);
    state_->started = true;
    state_->changed.notify_all();
}

bool VelThread::WaitForEnd(std::chrono::milliseconds limit) {
    if (adopted_) return false;
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->ended; });
}

void VelThread::Join() {
    if (adopted_) return;
    if (t_current == this) {
        // A thread cannot wait for its own end: let it finish on its own (unless another thread
        // reaps it already).
        Detach();
        return;
    }
    State& state = *state_;
    const std::chrono::milliseconds limit(g_joinLimitMs.load());
    std::unique_lock lock(state.mutex);
    if (!state.changed.wait_for(lock, limit, [&] { return state.ended; })) {
        lock.unlock();
        Vel::FatalError();
    }
    if (state.reaping) {
        // Another caller reaps it; its pthread_join of an ended thread returns promptly.
        if (!state.changed.wait_for(lock, limit, [&] { return state.joined; })) {
            lock.unlock();
            Vel::FatalError();
        }
        return;
    }
    state.reaping = true;
    // pthread_join runs without the lock so that other callers can still wait on the state; joined
    // is then set for them.
    lock.unlock();
    ::pthread_join(state.handle, nullptr);
    lock.lock();
    state.joined = true;
    state.changed.notify_all();
}

bool VelThread::IsRunning() const {
    // A created thread counts as running until its body returns, and also before Start.
    if (adopted_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->ended;
}

VelThread* VelThread::GetCurrent() noexcept { return t_current; }
VelThread* VelThread::GetMainThread() noexcept { return g_mainThread.load(); }

void VelThread::Sleep(std::uint32_t milliseconds) {
    // Zero yields the processor instead of sleeping.
    if (milliseconds == 0)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

VelThread* VelThread::AdoptCurrentThread(std::string name, int kind) {
    // A thread may be adopted once; a second adoption ends the process with both names in the
    // report.
    if (t_current != nullptr) {
        std::string report = t_current->GetName() + " " + name;
        Vel::FatalError(report);
    }
    VelThread* thread = new VelThread(AdoptTag{}, std::move(name), kind);
    // An adopted thread without a name keeps the one it has: on the main thread that name is
    // the process's, which tools such as ps and pgrep show.
    if (!thread->GetName().empty()) ::pthread_setname_np(::pthread_self(), SystemThreadName(thread->GetName()).c_str());
    t_current = thread;
    return thread;
}

void VelThread::SetJoinLimitForTesting(std::chrono::milliseconds limit) { g_joinLimitMs.store(limit.count()); }

void SetThreadName(std::uint32_t threadId, const std::string& name) {
    const std::string shortName = SystemThreadName(name);
    if (threadId == CurrentThreadId()) {
        ::pthread_setname_np(::pthread_self(), shortName.c_str());
        return;
    }
    // Another thread is found through the registry; an id the registry does not hold is ignored.
    Registry& registry = GetRegistry();
    std::lock_guard lock(registry.mutex);
    auto it = registry.threads.find(threadId);
    if (it == registry.threads.end()) return;
    // Holding the thread's lock while it has not ended keeps it from being joined meanwhile.
    VelThread::State& state = *it->second->state_;
    std::lock_guard stateLock(state.mutex);
    if (!state.ended) ::pthread_setname_np(state.handle, shortName.c_str());
}
