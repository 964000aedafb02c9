#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "delivery/content/DoneAccounting.h"
#include "delivery/jobs/DownloadProgress.h"

using namespace Vel;
using namespace Vel::ContentDownload;

namespace {

// A clock that has passed the settle limit whenever it is read: the hold never waits for a
// running fetch, which then ends while the type is held.
class ImpatientClock final : public IClock {
public:
    MonoTime Now() const override {
        std::lock_guard lock(mutex_);
        now_ += kHoldSettleLimit;
        return now_;
    }
    void SleepFor(MonoDuration d) override {
        std::lock_guard lock(mutex_);
        now_ += d;
    }

private:
    mutable std::mutex mutex_;
    mutable MonoTime now_{};
};

const FileDescriptorMap kFiles = [] {
    FileDescriptorMap files;
    for (const auto& [name, size] : {std::pair{"p/a/one", 300u}, {"p/a/two", 200u}, {"p/a/three", 100u}}) {
        ContentFileInfo info;
        info.size = size;
        info.storedSize = size;
        files.emplace(name, info);
    }
    return files;
}();

std::shared_ptr<ThreadJob> Job(std::uint64_t total) {
    auto job = std::make_shared<ThreadJob>();
    job->GetProgress()->SetTotal(total);
    return job;
}

// A content file of the job whose bytes the fetch has counted as they arrived.
DownloadItem Fetched(const std::string& name, const std::shared_ptr<ThreadJob>& job) {
    DownloadItem item;
    item.descriptor = DescriptorRef(std::shared_ptr<const FileDescriptorMap>(), &*kFiles.find(name));
    item.type = kTypeContent;
    item.job = job;
    const std::string bytes(StoredSizeOf(item), 'x');
    item.data = std::make_shared<VelMemoryStream>();
    item.data->Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    return item;
}

// The fetch of item from its start to its end, its bytes counted on the way.
void Fetch(DoneAccounting& done, const DownloadItem& item) {
    ASSERT_TRUE(done.BeginFetch(item));
    item.job->GetProgress()->AddDone(StoredSizeOf(item));
    done.EndFetch(item);
}

std::uint64_t DoneOf(const std::shared_ptr<ThreadJob>& job) { return job->GetProgress()->GetDone(); }

}  // namespace

// A write failure takes the bar back to what the archives hold, and a retry counts the files
// still on their way to the writer again. A new job starts from nothing: the files an aborted
// job fetched and never wrote are not taken from the next job's bar.
TEST(DoneAccounting, AWriteFailureTakesTheBarBackToTheArchivesOfTheJobAlone) {
    ImpatientClock clock;
    std::atomic<bool> stopping{false};
    DoneAccounting done(clock, stopping);

    const auto aborted = Job(1000);
    done.SetJob(kTypeContent, aborted);
    Fetch(done, Fetched("p/a/one", aborted));  // never written: the job was aborted
    const DownloadItem ending = Fetched("p/a/three", aborted);
    ASSERT_TRUE(done.BeginFetch(ending));
    aborted->RequestAbort();

    const auto job = Job(1000);
    done.SetJob(kTypeContent, job);
    EXPECT_EQ(done.JobOf(kTypeContent), job.get());
    const DownloadItem written = Fetched("p/a/two", job);
    Fetch(done, written);
    done.CountWritten({written});
    Fetch(done, Fetched("p/a/one", job));
    // The aborted job's last fetch ends now: not this job's.
    done.EndFetch(ending);
    ASSERT_EQ(DoneOf(job), 500u);

    done.HoldForQuestion(kTypeContent);
    EXPECT_TRUE(done.IsHeld(kTypeContent));
    EXPECT_EQ(DoneOf(job), 200u) << "the bar shows what the archives hold";
    done.EndHold(kTypeContent, true, {});
    EXPECT_FALSE(done.IsHeld(kTypeContent));
    EXPECT_EQ(DoneOf(job), 500u);
}

// A fetch still running when the question is asked ends whole while the type is held: its
// bytes are taken back with the others and counted again by a retry, so the job still ends
// with done at its total. Files queued again after the failure are not counted again; after
// No the bar keeps what the archives hold.
TEST(DoneAccounting, AFetchEndingWhileHeldIsTakenBackAndCountedAgainByARetry) {
    struct Case {
        const char* answer;
        bool retry;
        std::vector<std::string> failed;  // queued again without their bytes
        std::uint64_t done;
    };
    const Case cases[] = {
        {"retry", true, {}, 600},
        {"retry, the waiting file failed", true, {"p/a/three"}, 500},
        {"retry, the late file failed", true, {"p/a/one"}, 300},
        {"no", false, {}, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        ImpatientClock clock;
        std::atomic<bool> stopping{false};
        DoneAccounting done(clock, stopping);
        const auto job = Job(600);
        done.SetJob(kTypeContent, job);
        const DownloadItem written = Fetched("p/a/two", job);
        Fetch(done, written);
        done.CountWritten({written});
        Fetch(done, Fetched("p/a/three", job));  // waits for the writer
        const DownloadItem late = Fetched("p/a/one", job);
        ASSERT_TRUE(done.BeginFetch(late));
        job->GetProgress()->AddDone(StoredSizeOf(late));
        ASSERT_EQ(DoneOf(job), 600u);

        // The hold does not wait for the running fetch beyond its limit.
        done.HoldForQuestion(kTypeContent);
        EXPECT_EQ(DoneOf(job), 500u);
        done.EndFetch(late);
        EXPECT_EQ(DoneOf(job), 200u) << "the late fetch takes its own bytes back";

        std::vector<DownloadItem> failed;
        for (const std::string& name : c.failed) failed.push_back(Fetched(name, job));
        done.EndHold(kTypeContent, c.retry, failed);
        EXPECT_EQ(DoneOf(job), c.done);
        if (!c.retry) continue;
        // What the retry counted again is written now; the failed files arrive anew.
        std::vector<DownloadItem> rest;
        for (const char* name : {"p/a/one", "p/a/three"})
            if (std::find(c.failed.begin(), c.failed.end(), name) == c.failed.end()) rest.push_back(Fetched(name, job));
        done.CountWritten(rest);
        for (const DownloadItem& item : failed) Fetch(done, item);
        EXPECT_EQ(DoneOf(job), 600u) << "the job ends at its total";
    }
}
