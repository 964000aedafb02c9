// ctest: threading
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "delivery/content/FileCollector.h"
#include "foundation/core/Exception.h"
#include "tests/support/WaitFor.h"

using namespace Vel;
using ContentDownload::UpdatedFile;
using ContentDownload::UpdatedFileSet;
using Ids = std::set<std::uint16_t>;

namespace {

// Descriptors of planets 5 (two files, one still needed) and 6 (one file, present).
const FileDescriptorMap kMap = {
    {"p5/a.dds", ContentFileInfo{1, 2, 300, 100, 0, 0, "5"}},
    {"p5/b.dds", ContentFileInfo{3, 4, 90, 30, 0, 0, "5"}},
    {"p6/c.dds", ContentFileInfo{5, 6, 70, 7, 0, 0, "6"}},
};

// Reports planet 5's file a.dds as still needed; an id of 13 throws, which is how a request for it
// makes the collection fail. Any other id gives an empty set.
UpdatedFileSet Needed(const Ids& ids) {
    UpdatedFileSet files;
    if (ids.count(5)) files.insert(UpdatedFile{false, "", &*kMap.find("p5/a.dds")});
    if (ids.count(13)) throw Exception("the archives cannot be read");
    return files;
}

// Sums the stored sizes of the descriptors whose planet string equals one of the ids. As the first
// test expects, planet 5 gives 130, planet 6 gives 7 and 77 gives 0.
std::uint64_t PlanetSize(const Ids& ids) {
    std::uint64_t total = 0;
    for (const auto& [name, info] : kMap)
        for (std::uint16_t id : ids)
            if (info.planetIds == std::to_string(id)) total += info.storedSize;
    return total;
}

// The collector's thread calls the callbacks while the test thread polls them, so both sides go
// through the lock. The tag tells the requests apart in the order they were posted.
struct Answers {
    std::mutex lock;
    std::vector<std::tuple<int, bool, std::uint64_t, std::uint64_t>> got;  // (tag, ok, total, needed)

    FileCollector::SizeCallback For(int tag) {
        return [this, tag](bool ok, std::uint64_t total, std::uint64_t needed) {
            std::lock_guard guard(lock);
            got.emplace_back(tag, ok, total, needed);
        };
    }
    std::size_t Count() {
        std::lock_guard guard(lock);
        return got.size();
    }
};

}  // namespace

TEST(FileCollector, RequestsPostedBeforeTheThreadWakesAreAllAnsweredInOrder) {
    Answers answers;
    FileCollector collector(Needed, PlanetSize);
    collector.QueryPlanetDownloadSize(5, answers.For(1));   // 130 in all, 100 still needed
    collector.QueryPlanetDownloadSize(6, answers.For(2));   // present: nothing needed
    collector.QueryPlanetDownloadSize(13, answers.For(3));  // the collection fails
    collector.QueryPlanetDownloadSize(77, answers.For(4));  // no descriptor lists it
    collector.Post({{5}}, nullptr);                         // no callback: still collected
    collector.Start();
    collector.Start();

    // Stopping before all four answers arrive could leave queued requests unanswered, as the next
    // test shows.
    ASSERT_TRUE(TestSupport::WaitFor([&] { return answers.Count() == 4; }));
    collector.RequestStop();
    collector.Join();
    using A = std::tuple<int, bool, std::uint64_t, std::uint64_t>;
    // The answers come in the order the requests were posted. The failed collection reports false
    // with zero sizes.
    EXPECT_EQ(answers.got, (std::vector<A>{{1, true, 130, 100}, {2, true, 7, 0}, {3, false, 0, 0}, {4, true, 0, 0}}));
}

TEST(FileCollector, AfterStoppingQueuedRequestsAreNotAnswered) {
    Answers answers;
    std::atomic<int> builds{0};
    FileCollector* self = nullptr;
    // The stop arrives while the first request is being collected.
    FileCollector collector(
        [&](const Ids& ids) {
            ++builds;
            // The stop is asked for on the collector's own thread, in the middle of the first
            // build. So the second queued request is never built.
            self->RequestStop();
            return Needed(ids);
        },
        PlanetSize);
    // Must be set before Start, since the build lambda dereferences it.
    self = &collector;
    collector.QueryPlanetDownloadSize(5, answers.For(1));
    collector.QueryPlanetDownloadSize(6, answers.For(2));
    collector.Start();
    collector.Join();

    EXPECT_EQ(builds.load(), 1);
    // Read without the lock, because Join has returned and no thread can still append.
    ASSERT_EQ(answers.got.size(), 1u);
    EXPECT_EQ(std::get<0>(answers.got[0]), 1);
    // Stopped for good: a later start runs no thread, a later request is never collected.
    collector.Start();
    collector.QueryPlanetDownloadSize(5, answers.For(3));
    collector.Join();
    EXPECT_EQ(builds.load(), 1);
}

TEST(FileCollector, StoppingAnIdleCollectorEndsItsThread) {
    std::atomic<int> builds{0};
    FileCollector collector(
        [&](const Ids& ids) {
            ++builds;
            return Needed(ids);
        },
        PlanetSize);
    collector.Start();
    collector.RequestStop();
    collector.Join();
    // Nothing was queued, so the stop ends the thread without any build running.
    EXPECT_EQ(builds.load(), 0);
}
