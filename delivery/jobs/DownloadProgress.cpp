/*
 * Tracks one job's progress: units done against a total, a separate pair of transferred and
 * expected bytes, a transfer rate and the time left. Every writer takes the recursive mutex, and
 * AddDone and a raising SetDone both funnel into AddDoneLocked, which clamps done at total and
 * then asks TakeSampleLocked for a speed sample. Samples go into a ring that is averaged into
 * rate_. The shared state for sampling is lastSample_, doneAtLastSample_ and lowered_. ShownRate
 * reads lastArrival_ and rate_ without the lock, so the rate text and stall test never wait on a
 * writer.
 */
#include "delivery/jobs/DownloadProgress.h"

#include "foundation/core/StringUtils.h"

#include <algorithm>
#include <iterator>
#include <limits>

namespace Vel {

DownloadProgress::DownloadProgress(IClock& clock)
    : clock_(clock), lastSample_(clock.Now()), lastArrival_(lastSample_.time_since_epoch().count()) {}

void DownloadProgress::AddDone(std::uint64_t n) {
    std::lock_guard lock(mutex_);
    // SetDone reaches the same body with the lock already held, which is why the work lives in
    // AddDoneLocked.
    AddDoneLocked(n);
}

void DownloadProgress::AddDoneLocked(std::uint64_t n) {
    const std::uint64_t total = total_.load(std::memory_order_relaxed);
    const std::uint64_t done = done_.load(std::memory_order_relaxed);
    if (n > 0) {
        const MonoTime now = clock_.Now();
        const MonoTime lastArrival{MonoDuration(lastArrival_.load(std::memory_order_relaxed))};
        // kSampleWindow is 300 ms x 20 = 6 s: a last arrival at 10 s and units at 17 s give 7 s,
        // which resets; the base is done before n is added, so these units fall into the next
        // sample.
        if (now - lastArrival > kSampleWindow) {
            // Back after a stall that outlasted every sample: measure afresh from here.
            std::fill(std::begin(samples_), std::end(samples_), 0.0);
            rate_.store(0, std::memory_order_relaxed);
            lastSample_ = now;
            doneAtLastSample_ = done;
            lowered_ = false;
        }
        lastArrival_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    }
    // Clamp so done never passes total: with total 100, done 90 and n 25, room is 10 and done
    // becomes 100.
    const std::uint64_t room = total > done ? total - done : 0;
    done_.store(done + std::min(n, room), std::memory_order_relaxed);
    if (done > total) done_.store(total, std::memory_order_relaxed);  // total was lowered below done
    TakeSampleLocked();
}

void DownloadProgress::TakeSampleLocked() {
    const MonoTime now = clock_.Now();
    const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastSample_).count();
    // A sample needs strictly more than 300 ms since the last one; earlier calls leave the ring
    // and base untouched, so the elapsed time keeps growing until one is taken.
    if (elapsedMs <= kSampleInterval.count()) return;

    const std::uint64_t done = done_.load(std::memory_order_relaxed);
    // The slot is advanced before it is written, so sampleIndex_ always names the newest sample
    // and the oldest of the 20 is overwritten.
    sampleIndex_ = (sampleIndex_ + 1) % kSampleCount;
    if (lowered_ || done < doneAtLastSample_) {
        samples_[sampleIndex_] = 0.0;  // the base is stale: count nothing for this interval
        lowered_ = false;
    } else {
        // Units per second over this interval: done rising from 1,000 to 61,000 in 600 ms gives
        // 60,000 / 0.6 = 100,000.
        samples_[sampleIndex_] =
            static_cast<double>(done - doneAtLastSample_) / (static_cast<double>(elapsedMs) / 1000.0);
    }

    double sum = 0.0;
    int used = 0;
    // Zero slots are skipped, so empty slots, intervals with no progress and lowered intervals do
    // not drag the mean down; samples 100,000 and 50,000 with 18 zeros give 75,000.
    for (double s : samples_) {
        if (s != 0.0) {
            sum += s;
            ++used;
        }
    }
    const double mean = used > 0 ? sum / used : 0.0;
    constexpr double kMaxRate = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
    // The mean is truncated toward zero and capped at the largest uint32 so the cast cannot
    // overflow.
    rate_.store(mean >= kMaxRate ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(mean),
                std::memory_order_relaxed);
    lastSample_ = now;
    doneAtLastSample_ = done;
}

void DownloadProgress::SetDone(std::uint64_t v) {
    std::lock_guard lock(mutex_);
    const std::uint64_t done = done_.load(std::memory_order_relaxed);
    // Lowering only marks the base stale and takes no sample; an equal value changes nothing; only
    // a rise goes through AddDoneLocked and counts as an arrival.
    if (v <= done) {
        if (v < done) lowered_ = true;
        done_.store(v, std::memory_order_relaxed);
        return;
    }
    AddDoneLocked(v - done);
}

void DownloadProgress::SubtractDone(std::uint64_t n) {
    std::lock_guard lock(mutex_);
    const std::uint64_t done = done_.load(std::memory_order_relaxed);
    const std::uint64_t taken = std::min(n, done);
    // Nothing taken (n or done is 0) leaves lowered_ alone, so the next sample is still measured
    // normally.
    if (taken == 0) return;
    done_.store(done - taken, std::memory_order_relaxed);
    lowered_ = true;
}

void DownloadProgress::RestoreDone(std::uint64_t n) {
    std::lock_guard lock(mutex_);
    const std::uint64_t total = total_.load(std::memory_order_relaxed);
    const std::uint64_t done = done_.load(std::memory_order_relaxed);
    const std::uint64_t added = std::min(n, total > done ? total - done : 0);
    done_.store(done + added, std::memory_order_relaxed);
    // The next sample measures from a base that holds them (a lowered base restarts anyway).
    if (!lowered_) doneAtLastSample_ += added;
}

void DownloadProgress::AddTotal(std::uint64_t n) {
    std::lock_guard lock(mutex_);
    total_.store(total_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

void DownloadProgress::SetTotal(std::uint64_t v) {
    std::lock_guard lock(mutex_);
    total_.store(v, std::memory_order_relaxed);
}

void DownloadProgress::SetTransferTotal(std::uint64_t v) {
    std::lock_guard lock(mutex_);
    transferTotal_.store(v, std::memory_order_relaxed);
}

void DownloadProgress::AddTransferDone(std::uint64_t n) {
    std::lock_guard lock(mutex_);
    transferDone_.store(transferDone_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

void DownloadProgress::SubtractTransferDone(std::uint64_t n) {
    std::lock_guard lock(mutex_);
    const std::uint64_t done = transferDone_.load(std::memory_order_relaxed);
    transferDone_.store(done - std::min(n, done), std::memory_order_relaxed);
}

float DownloadProgress::GetPercent() const {
    std::lock_guard lock(mutex_);
    const float total = static_cast<float>(total_.load(std::memory_order_relaxed));
    // Written as a negated comparison so a zero total, and any non-positive or NaN value, yields 0
    // rather than a division.
    if (!(total > 0.0f)) return 0.0f;
    const float done = static_cast<float>(done_.load(std::memory_order_relaxed));
    return static_cast<float>(done * 100.0 / total);
}

std::uint32_t DownloadProgress::ShownRate() const {
    const MonoTime lastArrival{MonoDuration(lastArrival_.load(std::memory_order_relaxed))};
    // Reads only atomics, so it runs without the lock; a stall longer than 6 s shows 0 even while
    // the ring still holds an older mean.
    if (clock_.Now() - lastArrival > kSampleWindow) return 0;
    return rate_.load(std::memory_order_relaxed);
}

std::string DownloadProgress::GetRateText() const { return FormatByteSize(ShownRate()) + "/s"; }

float DownloadProgress::SizeFigures::Percent() const noexcept {
    if (total == 0) return 0.0f;
    return static_cast<float>(static_cast<float>(done) * 100.0 / static_cast<float>(total));
}

std::string DownloadProgress::SizeFigures::Text() const { return FormatByteSize(done) + " / " + FormatByteSize(total); }

DownloadProgress::SizeFigures DownloadProgress::GetSizeFigures() const {
    std::lock_guard lock(mutex_);
    const std::uint64_t transferTotal = transferTotal_.load(std::memory_order_relaxed);
    // The transfer pair wins as soon as a transfer total is set; done and total are read under the
    // lock so the pair comes from one moment.
    if (transferTotal != 0) return {transferDone_.load(std::memory_order_relaxed), transferTotal};
    return {done_.load(std::memory_order_relaxed), total_.load(std::memory_order_relaxed)};
}

std::string DownloadProgress::GetSizeText() const { return GetSizeFigures().Text(); }

VelDuration DownloadProgress::GetTimeLeft() const {
    if (ShownRate() == 0) return VelDuration();
    return VelDuration(GetSecondsLeft(), VelTimePrecision::Second);
}

std::uint32_t DownloadProgress::GetSecondsLeft() const {
    // A quick check before taking the lock, repeated under the lock because the rate may fall to 0
    // in between.
    if (ShownRate() == 0) return 0;
    std::lock_guard lock(mutex_);
    const std::uint32_t rate = ShownRate();
    if (rate == 0) return 0;
    const std::uint64_t transferTotal = transferTotal_.load(std::memory_order_relaxed);
    const std::uint64_t all = transferTotal != 0 ? transferTotal : total_.load(std::memory_order_relaxed);
    const std::uint64_t part =
        transferTotal != 0 ? transferDone_.load(std::memory_order_relaxed) : done_.load(std::memory_order_relaxed);
    const std::uint64_t remaining = all > part ? all - part : 0;
    // Whole seconds, rounded down: 1,000,000 units left at 75,000 per second give 13.
    const std::uint64_t seconds = remaining / rate;
    return seconds > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                               : static_cast<std::uint32_t>(seconds);
}

}  // namespace Vel
