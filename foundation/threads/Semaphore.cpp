/*
 * Counting semaphore whose count stays between 0 and kMaxCount. A take first tries a
 * compare-and-swap and only then waits on released_ under mutex_. waiting_ lets Release skip the
 * lock and the notification when nobody waits.
 */
#include "foundation/threads/Semaphore.h"

VelSemaphore::VelSemaphore(std::string name, std::int64_t initialCount)
    : name_(std::move(name)), count_(initialCount < 0 ? 0 : (initialCount > kMaxCount ? kMaxCount : initialCount)) {}

// Negative times become 0, a single poll. More than 0xFFFFFFFF ms becomes nullopt, which TimedWait
// treats as waiting without limit.
std::optional<std::chrono::milliseconds> VelSemaphore::WaitLimit(std::int64_t milliseconds) noexcept {
    if (milliseconds < 0) return std::chrono::milliseconds(0);
    if (milliseconds > 0xFFFFFFFFll) return std::nullopt;
    return std::chrono::milliseconds(milliseconds);
}

bool VelSemaphore::TryTake() noexcept {
    std::int64_t count = count_.load();
    while (count > 0)
        if (count_.compare_exchange_weak(count, count - 1)) return true;
    return false;
}

void VelSemaphore::Release() {
    std::int64_t count = count_.load();
    do {
        // A release at kMaxCount is dropped, not counted.
        if (count >= kMaxCount) return;
    } while (!count_.compare_exchange_weak(count, count + 1));
    if (waiting_.load() > 0) {
        // The waiter counted itself under the lock before it looked: taking the lock here means
        // it is either waiting already or will see the count.
        { std::lock_guard lock(mutex_); }
        released_.notify_one();
    }
}

void VelSemaphore::Wait() {
    if (TryTake()) return;
    std::unique_lock lock(mutex_);
    ++waiting_;
    released_.wait(lock, [&] { return TryTake(); });
    --waiting_;
}

bool VelSemaphore::TimedWait(std::int64_t milliseconds) {
    auto limit = WaitLimit(milliseconds);
    if (!limit) {
        Wait();
        return true;
    }
    if (TryTake()) return true;
    std::unique_lock lock(mutex_);
    ++waiting_;
    const bool acquired = released_.wait_for(lock, *limit, [&] { return TryTake(); });
    --waiting_;
    return acquired;
}

int VelSemaphore::GetWaitingCount() const { return waiting_.load(); }
