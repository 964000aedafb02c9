// ctest: threading
// The planet content end to end: a site made by make-site --planets, served by the stand-in,
// fetched by the content driver as the workers chain it (required content, the background
// planets one by one, then compaction), and the archives checked afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "delivery/content/ContentDownload.h"
#include "delivery/net/DownloadManager.h"
#include "delivery/content/DownloadQueue.h"
#include "delivery/archive/Zip.h"
#include "delivery/archive/ZipManager.h"
#include "foundation/core/AppEnvironment.h"
#include "foundation/data/ContentFormat.h"
#include "foundation/config/RegistrySettings.h"
#include "foundation/config/SettingKey.h"
#include "foundation/config/UserFolders.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/IsolatedSettings.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"
#include "tools/standin-server/StandinServer.h"

using namespace Vel;
using namespace Vel::ContentDownload;

namespace {

// Bounds each job's wait and the wait for the content thread.
constexpr auto kBound = std::chrono::seconds(60);

// A linear congruential sequence: the same seed always gives the same bytes, and the top byte of
// each state is taken because the low bits of such a sequence repeat quickly.
std::string Pseudorandom(std::size_t size, std::uint32_t seed) {
    std::string out(size, '\0');
    for (char& c : out) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return out;
}

// Runs a job as the worker runner would and waits for its end.
bool RunToCompletion(const std::function<std::shared_ptr<ThreadJob>(const ThreadJobBinder&)>& start, bool& started) {
    // Shared, so the flag stays alive for a completion callback that runs after this call has
    // given up waiting.
    auto done = std::make_shared<std::atomic<bool>>(false);
    const auto job =
        start([done](const std::shared_ptr<ThreadJob>& j) { j->AddCompletionCallback([done] { *done = true; }); });
    started = job != nullptr;
    // A null job means nothing was started; that counts as success, so the caller can tell the end
    // of the background planets from a hang.
    return !job || TestSupport::WaitFor([&] { return done->load(); }, kBound);
}

}  // namespace

TEST(ContentEndToEnd, PlanetsFromAMadeSiteArriveIntactAndCompacted) {
    Vel::Test::TempDir dir("content-e2e");
    std::map<std::string, std::string> planetFiles;
    std::uint32_t seed = 1;
    // Three planets of six tiles, 18 files in all. Odd tiles hold 150000 + 1000n pseudorandom
    // bytes (tile1 151000, tile5 155000), each from a new seed. Even tiles hold 90000 copies of
    // 'a' + n ('a', 'c', 'e').
    for (const char* planet : {"terra/alpha", "terra/beta", "vega/gamma"}) {
        for (int n = 0; n < 6; ++n) {
            const std::string name = std::string(planet) + "/maps/tile" + std::to_string(n) + ".dat";
            planetFiles[name] = n % 2 ? Pseudorandom(150000 + 1000 * n, seed++) : std::string(90000, 'a' + n);
        }
    }
    // Written under planets/, the folder make-site reads through --planets.
    for (const auto& [name, content] : planetFiles) dir.Write("planets/" + name, content);
    dir.Write("client/version.txt", "1.0.0.1");

    // The site folder must exist and the server run before make-site, since the server's BaseUrl
    // is one of make-site's arguments.
    Standin::ServerConfig config;
    config.root = (dir / "site").string();
    std::filesystem::create_directories(config.root);
    Standin::HttpServer server(config);
    server.Start();
    Vel::Test::ChildProcess make(
        Vel::Test::ToolPath("make-site"),
        {"--client", (dir / "client").string(), "--out", (dir / "site").string(), "--planets",
         (dir / "planets").string(), "--required", "terra/alpha", "--server", server.BaseUrl()});
    ASSERT_EQ(make.Wait(), 0);

    // Starts from an empty store so no earlier test's update URL is used; it is emptied again at
    // the end.
    GetParameterStore() = ParameterStore();
    GetParameterStore().Set("web.update.url", ParameterType::String, server.BaseUrl());
    // The player chose planets 3 and 2, in that order (planet 1 is terra/alpha).
    WriteRegistrySettingString(Settings::BGDownloadList.section, Settings::BGDownloadList.name, "3,2",
                               Settings::BGDownloadList.scope);

    DownloadManager manager([] {});
    manager.SetRequestTimeout(5000);
    const std::string content = (dir / "content").string() + "/";
    DownloadQueueOptions queueOptions;
    queueOptions.manager = &manager;
    queueOptions.contentFolder = content;
    queueOptions.threadCount = 4;
    DownloadQueue queue(queueOptions);
    ContentDriverOptions options;
    options.programDataFolder = (dir / "client" / kProgramDataFolderName).string();
    options.contentFolder = content;
    options.corruptListPath = (dir / "corrupt_files.lst").string();
    options.queue = &queue;
    ContentDriver driver(options);
    driver.Init();

    // Index 0 fetches the required content (terra/alpha).
    bool started = false;
    ASSERT_TRUE(
        RunToCompletion([&](const ThreadJobBinder& bind) { return driver.StartPlanetDataDownload(0, bind); }, started));
    EXPECT_TRUE(started);
    int backgroundJobs = 0;
    // Index 1 is asked again until it starts nothing. The list "3,2" should give exactly two jobs,
    // and the ASSERT_LE stops a loop that would never end.
    do {
        ASSERT_TRUE(RunToCompletion(
            [&](const ThreadJobBinder& bind) { return driver.StartPlanetDataDownload(1, bind); }, started));
        backgroundJobs += started ? 1 : 0;
        ASSERT_LE(backgroundJobs, 2);
    } while (started);
    EXPECT_EQ(backgroundJobs, 2);
    // The content thread must be idle before compaction starts.
    ASSERT_TRUE(driver.WaitForContentThread(kBound));
    ASSERT_TRUE(RunToCompletion(
        [&](const ThreadJobBinder& bind) {
            auto job = std::make_shared<ThreadJob>();
            // Bound before CleanupPaks runs, so the completion callback is in place before the
            // work can finish.
            bind(job);
            driver.CleanupPaks(job);
            return job;
        },
        started));

    // Every archive passes the check of local headers and stored CRCs, and holds the planet
    // files with their content.
    std::map<std::string, std::string> archived;
    // Anything in the content folder other than a .pak fails the test.
    for (const auto& file : std::filesystem::directory_iterator(content)) {
        ASSERT_EQ(file.path().extension(), ".pak") << file.path();
        Zip zip(file.path().string(), kZipWritable);
        EXPECT_NO_THROW(zip.Verify(kZipCheckCrc | kZipCheckLocalHeaders, {}, {}));
        for (const ZipEntry& e : zip.GetEntries()) {
            const auto stored = zip.ReadEntry(e);
            // Each entry is turned back into plain bytes from its own method and CRC, so stored
            // and compressed entries compare alike with the source files.
            const auto plain = ZipManager::ConvertContentFormat(stored->GetData(), stored->GetSize(), e.method,
                                                                ContentFormat::kStored, e.crc32);
            archived[e.name] = std::string(reinterpret_cast<const char*>(plain->GetData()), plain->GetSize());
        }
    }
    // Map equality: every planet file is present under the same name with the same bytes, and
    // there are no extra entries.
    EXPECT_EQ(archived, planetFiles);
    driver.RescanContent();
    // Rescanned after compaction: nothing left to fetch means the compacted archives still cover
    // all content.
    EXPECT_TRUE(driver.GetSnapshot().needed.empty());
    driver.Shutdown();
    GetParameterStore() = ParameterStore();
}
