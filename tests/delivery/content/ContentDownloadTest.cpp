// ctest: threading
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/types.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "delivery/content/ContentDiskFullException.h"
#include "delivery/content/ContentDownload.h"
#include "delivery/net/DownloadManager.h"
#include "delivery/content/DownloadQueue.h"
#include "delivery/content/PlanetList.h"
#include "delivery/archive/Zip.h"
#include "delivery/archive/ZipManager.h"
#include "foundation/core/AppEnvironment.h"
#include "foundation/data/ContentFormat.h"
#include "foundation/data/Crc32.h"
#include "foundation/core/Exception.h"
#include "foundation/data/MemoryStream.h"
#include "foundation/core/ParameterStore.h"
#include "foundation/config/RegistrySettings.h"
#include "foundation/config/SettingKey.h"
#include "foundation/config/UserFolders.h"
#include "platform/FileDurability.h"
#include "tests/support/IsolatedSettings.h"
#include "tests/support/MountedTmpfs.h"
#include "tests/support/PlantedLinks.h"
#include "tests/support/SmallVolume.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"
#include "tests/support/ZipBytes.h"
#include "tools/standin-server/StandinServer.h"

namespace Vel::ContentDownload {
void PrintTo(const ArchiveEntryRef& entry, std::ostream* out) { *out << entry.archive << " : " << entry.name; }
void PrintTo(const ArchiveEntryPlace& entry, std::ostream* out) {
    *out << entry.archive << " : " << entry.name << " @ " << entry.offset;
}
}  // namespace Vel::ContentDownload

using namespace Vel;
using namespace Vel::ContentDownload;
using TestSupport::WaitFor;

namespace {

constexpr auto kBound = std::chrono::seconds(30);

std::uint32_t CrcOf(const std::string& s) { return Crc32(s.data(), s.size()); }
std::string Bytes(const VelMemoryStream& s) {
    return std::string(reinterpret_cast<const char*>(s.GetData()), s.GetSize());
}

std::string Stored(const std::string& content, int code) {
    return Bytes(*ZipManager::ConvertContentFormat(content.data(), static_cast<std::uint32_t>(content.size()),
                                                   ContentFormat::kStored, code, CrcOf(content)));
}

void WriteText(VelMemoryStream& s, const std::string& text) {
    s.WriteCompactLength(static_cast<std::uint32_t>(text.size()));
    s.Write(text.data(), static_cast<std::uint32_t>(text.size()));
}

// Program data (descriptor tables, planet list), a content folder with archives, the corrupt
// list, and a driver working on them with a queue of its own.
class ContentDriverTest : public ::testing::Test {
protected:
    void TearDown() override {
        driver_.reset();
        queue_.reset();
        server_.reset();
        GetParameterStore() = ParameterStore();
    }

    // A described file; its stored form is what the server offers.
    void Describe(const std::string& name, const std::string& content, const std::string& planets = "1",
                  int code = ContentFormat::kStored) {
        const std::string stored = Stored(content, code);
        int compression = 0, encryption = 0;
        SplitContentFormatCode(code, compression, encryption);
        ContentFileInfo info{CrcOf(content),
                             CrcOf(stored),
                             static_cast<std::uint32_t>(content.size()),
                             static_cast<std::uint32_t>(stored.size()),
                             static_cast<std::uint16_t>(compression),
                             static_cast<std::uint16_t>(encryption),
                             planets};
        described_[name] = info;
        contents_[name] = content;
        dir_.Write("site/dynamic_content/" + name + "_" + std::to_string(info.storedCrc), stored);
    }
    // Writes the described files as one table and loads it.
    bool LoadTables(std::uint16_t version = 1) {
        WriteTables(version);
        return LoadFileDescriptors(Folder("pd"));
    }
    void WriteTables(std::uint16_t version = 1) {
        VelMemoryStream s;
        s.WriteUInt16(version);
        s.WriteCompactLength(static_cast<std::uint32_t>(described_.size()));
        for (const auto& [name, info] : described_) {
            WriteText(s, name);
            s.WriteUInt32(info.crc);
            s.WriteUInt32(info.storedCrc);
            s.WriteUInt32(info.size);
            s.WriteUInt32(info.storedSize);
            s.WriteUInt16(info.compression);
            s.WriteUInt16(info.encryption);
            WriteText(s, info.planetIds);
        }
        dir_.Write("pd/file_descs/10-table.xbc", Bytes(s));
    }
    // Territory 1 holds planets 1 and 2.
    void WritePlanetList() {
        VelMemoryStream s;
        s.WriteUInt16(0);
        s.WriteCompactLength(1);
        s.WriteUInt16(1);
        WriteText(s, "t");
        WriteText(s, "Territory");
        s.WriteCompactLength(2);
        for (std::uint16_t id : {1, 2}) {
            s.WriteUInt16(id);
            WriteText(s, "p" + std::to_string(id));
            WriteText(s, "Planet " + std::to_string(id));
        }
        dir_.Write("pd/planet_list.xbc", Bytes(s));
    }
    // An entry holding content in format code.
    void Put(const std::string& archive, const std::string& name, const std::string& content,
             int code = ContentFormat::kStored) {
        std::filesystem::create_directories(dir_ / "content");
        const std::string stored = Stored(content, code);
        Zip zip(Content() + archive, kZipWritable);
        zip.AddEntry(name, code, CrcOf(content), static_cast<std::uint32_t>(stored.size()),
                     static_cast<std::uint32_t>(content.size()), stored.data(),
                     static_cast<std::uint32_t>(stored.size()));
    }
    // name -> decoded content, of every archive; "!" marks a second copy.
    std::map<std::string, std::string> Archived(const std::string& archive) const {
        std::map<std::string, std::string> out;
        Zip zip(Content() + archive, 0);
        for (const ZipEntry& e : zip.GetEntries()) {
            const auto stored = zip.ReadEntry(e);
            std::string key = e.name;
            while (out.contains(key)) key += "!";
            out[key] = Bytes(*ZipManager::ConvertContentFormat(stored->GetData(), stored->GetSize(), e.method,
                                                               ContentFormat::kStored, e.crc32));
        }
        return out;
    }

    // An archive of 300 files of 2,000 bytes, "p/a/f000" to "p/a/f299", and a new version of
    // the tables that keeps every third of them, changes every fifteenth to changedSize bytes
    // and adds "p/a/new" (all on planet 1).
    void MakeNewContentVersion(std::size_t changedSize) {
        const auto text = [](const std::string& tag, int i, std::size_t size) {
            std::string s;
            while (s.size() < size) s += tag + std::to_string(i) + ";";
            s.resize(size);
            return s;
        };
        const auto name = [](int i) { return "p/a/f" + std::to_string(1000 + i).substr(1); };
        std::filesystem::create_directories(dir_ / "content");
        {
            Zip zip(Content() + "p_a_01.pak", kZipWritable);
            for (int i = 0; i < 300; ++i) {
                const std::string old = text("old", i, 2000);
                zip.AddEntry(name(i), ContentFormat::kStored, CrcOf(old), 2000, 2000, old.data(), 2000);
            }
        }
        described_.clear();
        contents_.clear();
        for (int i = 0; i < 300; i += 3)
            Describe(name(i), i % 15 == 0 ? text("new", i, changedSize) : text("old", i, 2000));
        Describe("p/a/new", text("added", 0, 2000));
        ASSERT_TRUE(LoadTables());
    }
    // The names of the archive whose entry is not what the tables describe, those that should
    // be gone among them, and of the described files it lacks.
    std::string NotAsDescribed(const std::string& archive) const {
        std::string wrong;
        const auto archived = Archived(archive);
        for (const auto& [name, content] : archived)
            if (!contents_.contains(name) || contents_.at(name) != content) wrong += " " + name;
        for (const auto& [name, content] : contents_)
            if (!archived.contains(name)) wrong += " missing " + name;
        return wrong;
    }

    // The server accepts the described file's request and then sends nothing.
    void StallFile(const std::string& name) {
        Standin::Fault stall;
        stall.kind = Standin::FaultKind::kStall;
        server_->SetFault("/dynamic_content/" + name + "_" + std::to_string(described_[name].storedCrc), stall);
    }
    void StartServer() {
        Standin::ServerConfig config;
        config.root = (dir_ / "site").string();
        std::filesystem::create_directories(config.root);
        server_ = std::make_unique<Standin::HttpServer>(config);
        server_->Start();
        dir_.Write("site/download_servers.xml", "<?xml version=\"1.0\"?>\n<downloadServers><downloadServer>" +
                                                    server_->BaseUrl() + "</downloadServer></downloadServers>\n");
        GetParameterStore() = ParameterStore();
        GetParameterStore().Set("web.update.url", ParameterType::String, server_->BaseUrl());
        manager_.SetRequestTimeout(10000);  // healthy transfers never meet it, however loaded the machine
    }
    // followFolders: the driver and the queue use the user folders' content folder, as in the
    // launcher, instead of Content().
    ContentDriver& Driver(int threads = 2, bool followFolders = false) {
        driver_.reset();  // it stops the queue it uses
        DownloadQueueOptions q;
        q.manager = &manager_;
        q.contentFolder = followFolders ? std::string() : Content();
        q.threadCount = threads;
        queue_ = std::make_unique<DownloadQueue>(q);
        ContentDriverOptions options;
        options.programDataFolder = Folder("pd");
        options.contentFolder = followFolders ? std::string() : Content();
        options.corruptListPath = (dir_ / "corrupt_files.lst").string();
        options.queue = queue_.get();
        driver_ = std::make_unique<ContentDriver>(options);
        return *driver_;
    }
    void Background(const std::string& list) {
        WriteRegistrySettingString(Settings::BGDownloadList.section, Settings::BGDownloadList.name, list,
                                   Settings::BGDownloadList.scope);
        WriteSettingBool(Settings::BGDownloadInitialized.section, Settings::BGDownloadInitialized.name, true,
                         Settings::BGDownloadInitialized.scope);
    }
    std::string Folder(const std::string& name) const { return (dir_ / name).string() + "/"; }
    std::string Content() const { return contentFolder_.empty() ? Folder("content") : contentFolder_; }

    Vel::Test::TempDir dir_{"content-driver"};
    std::string contentFolder_;  // empty: Folder("content")
    std::map<std::string, ContentFileInfo> described_;
    std::map<std::string, std::string> contents_;
    std::unique_ptr<Standin::HttpServer> server_;
    DownloadManager manager_{[] {}};
    std::unique_ptr<DownloadQueue> queue_;
    std::unique_ptr<ContentDriver> driver_;

    // Shuts the driver down as it goes, which ends its content thread, its collector and the
    // queue's threads. Declared after the locals that their callbacks use, it stops them before
    // those go, also when a failed assertion ends the test early.
    class StopsDriver {
    public:
        explicit StopsDriver(ContentDriverTest& test) : test_(test) {}
        ~StopsDriver() {
            if (test_.driver_) test_.driver_->Shutdown();
            if (test_.queue_) test_.queue_->StopDownloadThreads();
        }
        StopsDriver(const StopsDriver&) = delete;
        StopsDriver& operator=(const StopsDriver&) = delete;

    private:
        ContentDriverTest& test_;
    };
};

// A job, waited for without limit by nobody: completion is counted.
struct Ending {
    std::atomic<int> completed{0};
    ThreadJobBinder Binder() {
        return [this](const std::shared_ptr<ThreadJob>& job) { job->AddCompletionCallback([this] { ++completed; }); };
    }
};

// The player's answer to the disk-full question: the first is answered Retry after `free` has
// freed the room asked for; a second one, or any other question, Cancel. Counts the questions
// and how many files had been fetched when the first came.
struct FullDiskQuestion {
    FullDiskQuestion(Standin::HttpServer& server, std::function<void(std::uint64_t asked)> free)
        : server_(server), free_(std::move(free)) {}
    void Install(const std::shared_ptr<ThreadJob>& job) {
        job->SetErrorHandler([this] {
            if (++questions > 1) return false;
            try {
                throw;
            } catch (const ContentDiskFullException& e) {
                asked = e.GetBytesNeeded();
            } catch (...) {
                return false;
            }
            fetchedBefore = server_.RequestLog().size();
            free_(asked.load());
            return true;
        });
    }

    std::atomic<int> questions{0};
    std::atomic<std::uint64_t> asked{0};
    std::atomic<std::size_t> fetchedBefore{0};

private:
    Standin::HttpServer& server_;
    std::function<void(std::uint64_t)> free_;
};

// Root passes every permission test: while it lives, the process acts as an unprivileged player
// (effective uid "nobody"). Does nothing for a process that is not root.
class ActAsPlayer {
public:
    ActAsPlayer() : active_(::geteuid() == 0 && ::seteuid(65534) == 0) {}
    ~ActAsPlayer() {
        if (active_) {
            EXPECT_EQ(::seteuid(0), 0);
        }
    }
    ActAsPlayer(const ActAsPlayer&) = delete;
    ActAsPlayer& operator=(const ActAsPlayer&) = delete;

private:
    bool active_;
};

}  // namespace

// One fixture with every kind of archived entry, then a job with nothing to fetch that only
// carries out the moves and deletions.
TEST_F(ContentDriverTest, RescanClassifiesEveryEntryAndTheJobRepairsLocally) {
    Describe("p/a/intact", "intact content");
    Describe("p/a/wrongcrc", "the current version");
    Describe("p/a/wrongformat", "same content, other format", "1", ContentFormat::kDeflated);
    Describe("p/a/dup", "duplicated");
    Describe("p/a/corrupt", "listed by the client");
    Describe("p/a/renamed", "content found under an old name");
    Describe("p/a/stored-rc4", "only a plain copy exists", "1", ContentFormat::kStoredRc4);
    Describe("p/a/c2", "replaced by a move into its own archive");
    Describe("p/a/noplanet", "belongs to no planet", "");
    ASSERT_TRUE(LoadTables());

    Put("p_a_01.pak", "p/a/intact", "intact content");
    Put("p_a_01.pak", "p/a/wrongcrc", "an old version");
    Put("p_a_01.pak", "p/a/wrongformat", "same content, other format", ContentFormat::kStored);
    Put("p_a_01.pak", "p/a/dup", "duplicated");
    Put("p_a_01.pak", "p/a/undescribed", "nobody wants this");
    Put("p_a_01.pak", "p/a/noplanet", "belongs to no planet");
    Put("p_a_01.pak", "p/a/c2", "a damaged copy");
    Put("p_a_02.pak", "p/a/dup", "duplicated");
    Put("p_a_02.pak", "p/a/corrupt", "listed by the client");
    Put("p_a_02.pak", "p/a/oldname", "content found under an old name");
    Put("p_a_02.pak", "p/a/plain", "only a plain copy exists");  // same CRC and size as its RC4 form
    Put("p_a_02.pak", "p/a/c2old", "replaced by a move into its own archive");
    dir_.Write("corrupt_files.lst", "p/a/corrupt\np/a/c2\np/a/elsewhere\n");
    dir_.Write("content/old.repair", "left by a repair");

    auto& driver = Driver();
    driver.RescanContent();
    const auto a1 = Content() + "p_a_01.pak";
    const auto a2 = Content() + "p_a_02.pak";
    auto snap = driver.GetSnapshot();

    std::map<std::string, std::pair<bool, std::string>> needed;
    for (const auto& [name, file] : snap.needed) needed[name] = {file.replace, file.archivePath};
    const std::map<std::string, std::pair<bool, std::string>> expectedNeeded{
        {"p/a/wrongcrc", {false, a1}}, {"p/a/wrongformat", {true, a1}}, {"p/a/corrupt", {false, ""}},
        {"p/a/renamed", {false, ""}},  {"p/a/stored-rc4", {false, ""}}, {"p/a/c2", {false, ""}}};
    EXPECT_EQ(needed, expectedNeeded);
    // The plain copy has the right CRC and size but another format: no move source.
    const MoveMap expectedMoves{{{"", "p/a/renamed"}, {a2, "p/a/oldname"}}, {{"", "p/a/c2"}, {a2, "p/a/c2old"}}};
    EXPECT_EQ(snap.moves, expectedMoves);
    const ArchiveEntryRefs expectedDeletes{{a1, "p/a/undescribed"}, {a1, "p/a/noplanet"}, {a1, "p/a/c2"},
                                           {a2, "p/a/dup"},         {a2, "p/a/corrupt"},  {a2, "p/a/oldname"},
                                           {a2, "p/a/plain"},       {a2, "p/a/c2old"}};
    ArchiveEntryRefs deletes;
    for (const ArchiveEntryPlace& entry : snap.deletes) deletes.insert({entry.archive, entry.name});
    EXPECT_EQ(deletes, expectedDeletes);
    EXPECT_EQ(snap.deletes.size(), expectedDeletes.size());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "content/old.repair"));
    EXPECT_EQ(driver.SumPlanetFileSizes({1}), [&] {
        std::uint64_t sum = 0;
        for (const auto& [name, info] : described_) sum += info.planetIds.empty() ? 0 : info.storedSize;
        return sum;
    }());

    // No file to fetch, but moves and deletions: the job runs and only repairs locally.
    Ending ending;
    const auto job = driver.StartContentDownload({}, ending.Binder());
    ASSERT_TRUE(job);
    ASSERT_TRUE(driver.WaitForContentThread(kBound));
    EXPECT_EQ(ending.completed.load(), 1);

    const auto first = Archived("p_a_01.pak");
    const auto second = Archived("p_a_02.pak");
    // Both moves went to the group's first archive; the move into the corrupt entry's own
    // archive was not undone by that entry's deletion.
    EXPECT_EQ(first.at("p/a/renamed"), contents_["p/a/renamed"]);
    EXPECT_EQ(first.at("p/a/c2"), contents_["p/a/c2"]);
    EXPECT_EQ(first.count("p/a/undescribed") + first.count("p/a/noplanet"), 0u);
    EXPECT_EQ(first.at("p/a/dup"), "duplicated");
    EXPECT_EQ(second, (std::map<std::string, std::string>{}));
    snap = driver.GetSnapshot();
    EXPECT_EQ(snap.needed.count("p/a/renamed") + snap.needed.count("p/a/c2"), 0u);
    EXPECT_TRUE(snap.needed.count("p/a/corrupt"));
    EXPECT_TRUE(snap.moves.empty());
    EXPECT_TRUE(snap.deletes.empty());
    // Removed and replaced names leave the client's list; a name still in no archive stays.
    EXPECT_EQ(Vel::Test::ReadFile(dir_ / "corrupt_files.lst"), "p/a/elsewhere\n");
}

TEST_F(ContentDriverTest, AFailedMoveLeavesItsFileToTheDownloadAndKeepsItsSource) {
    Describe("p/a/renamed", "content found under an old name");
    ASSERT_TRUE(LoadTables());
    Put("p_a_01.pak", "p/a/oldname", "content found under an old name");
    auto& driver = Driver();
    driver.RescanContent();
    ASSERT_EQ(driver.GetSnapshot().moves.size(), 1u);
    // The source goes before the job runs: the move fails.
    {
        Zip zip(Content() + "p_a_01.pak", kZipWritable);
        zip.RemoveEntry("p/a/oldname");
        zip.AddEntry("p/a/oldname", ContentFormat::kStored, 1, 3, 3, "bad", 3);
    }
    // The queue's threads do not run, so the file waits there until the abort.
    Ending ending;
    const auto job = driver.StartContentDownload(driver.BuildFileSet({1}), ending.Binder());
    ASSERT_TRUE(job);
    ASSERT_TRUE(WaitFor([&] { return queue_->GetQueuedCount(kTypeContent) == 1; }, kBound));
    EXPECT_TRUE(driver.GetSnapshot().needed.count("p/a/renamed"));
    EXPECT_TRUE(Archived("p_a_01.pak").count("p/a/oldname"));

    // Abort hits this job, drops the queued file and ends the thread without completing.
    driver.AbortContentDownload();
    EXPECT_TRUE(job->IsAborted());
    EXPECT_FALSE(driver.IsContentDownloadRunning());
    EXPECT_EQ(queue_->GetPending(kTypeContent), 0);
    EXPECT_EQ(ending.completed.load(), 0);
}

// Whether a content job runs is read from other threads while the GUI thread starts and aborts
// jobs. The queue's threads do not run, so each job waits for its file until the abort.
TEST_F(ContentDriverTest, TheRunningStateIsReadWhileJobsStartAndEnd) {
    Describe("p/a/fetched", "content only the server has");
    ASSERT_TRUE(LoadTables());
    std::filesystem::create_directories(dir_ / "content");
    auto& driver = Driver();
    const UpdatedFileSet files = driver.BuildFileSet({1});
    ASSERT_EQ(files.size(), 1u);

    std::atomic<bool> done{false};
    std::thread reader([&] {
        do {
            (void)driver.IsContentDownloadRunning();
        } while (!done.load());
    });
    for (int round = 0; round < 30; ++round) {
        const auto job = driver.StartContentDownload(files);
        EXPECT_TRUE(job);
        driver.AbortContentDownload();
        EXPECT_FALSE(driver.IsContentDownloadRunning());
    }
    done = true;
    reader.join();
}

TEST_F(ContentDriverTest, BackgroundPlanetsOneByOneAndTheDoneSetFollowsTheRescan) {
    Describe("t/p1/one", "planet one is complete", "1");
    Describe("t/p2/two", "planet two is missing this", "2", ContentFormat::kDeflated);
    ASSERT_TRUE(LoadTables());
    WritePlanetList();
    ASSERT_EQ(ReadPlanetList(Folder("pd") + kPlanetListFileName), PlanetListRead::Complete);
    Put("t_p1_01.pak", "t/p1/one", "planet one is complete");
    Background("1,2");
    StartServer();
    auto& driver = Driver();
    Ending ending;
    const StopsDriver stops(*this);
    queue_->StartDownloadThreads();

    // Mode 0 asks for the required content only, which nothing lists.
    EXPECT_FALSE(driver.StartPlanetDataDownload(0));
    // Planet 1 needs nothing: done at once, and planet 2 is tried in the same call.
    auto job = driver.StartPlanetDataDownload(1, ending.Binder());
    ASSERT_TRUE(job);
    EXPECT_EQ(driver.GetSnapshot().done, (std::set<std::uint16_t>{1}));
    ASSERT_TRUE(WaitFor([&] { return ending.completed.load() == 1; }, kBound));
    ASSERT_TRUE(driver.WaitForContentThread(kBound));
    EXPECT_EQ(driver.GetSnapshot().done, (std::set<std::uint16_t>{1, 2}));
    EXPECT_EQ(Archived("t_p2_01.pak").at("t/p2/two"), contents_["t/p2/two"]);
    EXPECT_TRUE(driver.GetSnapshot().needed.empty());
    EXPECT_FALSE(driver.StartPlanetDataDownload(1));

    // The player's game lost planet 1's file: the rescan makes it needed again.
    {
        Zip zip(Content() + "t_p1_01.pak", kZipWritable);
        zip.RemoveEntry("t/p1/one");
    }
    driver.RescanContent();
    EXPECT_TRUE(driver.GetSnapshot().done.empty());
    job = driver.StartPlanetDataDownload(1, ending.Binder());
    ASSERT_TRUE(job);
    ASSERT_TRUE(WaitFor([&] { return ending.completed.load() == 2; }, kBound));
    ASSERT_TRUE(driver.WaitForContentThread(kBound));
    EXPECT_EQ(Archived("t_p1_01.pak").at("t/p1/one"), contents_["t/p1/one"]);
}

TEST_F(ContentDriverTest, ASecondInitStartsNothingTwiceAndKeepsTheMapOfARunningJob) {
    Describe("t/p1/slow", std::string(4000, 's'), "1");
    ASSERT_TRUE(LoadTables());
    WritePlanetList();
    Background("1");
    StartServer();
    StallFile("t/p1/slow");
    auto& driver = Driver(3);

    driver.Init();
    EXPECT_EQ(queue_->GetThreadCount(), 3);
    const auto job = driver.StartPlanetDataDownload(1);
    ASSERT_TRUE(job);
    const auto map = GetFileDescriptors();
    Describe("t/p1/added", "a new table", "1");
    WriteTables();
    driver.Init();
    EXPECT_EQ(queue_->GetThreadCount(), 3);
    EXPECT_EQ(GetFileDescriptors(), map) << "the map was swapped under a running job";

    driver.AbortContentDownload();
    EXPECT_TRUE(job->IsAborted());
    driver.Init();
    EXPECT_EQ(queue_->GetThreadCount(), 3);
    EXPECT_EQ(GetFileDescriptors()->count("t/p1/added"), 1u);
}

TEST_F(ContentDriverTest, AnEmptyDescriptorMapDeletesAndRemovesNothing) {
    Put("p_a_01.pak", "p/a/kept", "described by a table that could not be read");
    LoadFileDescriptors(Folder("none"));
    auto& driver = Driver();
    driver.RescanContent();
    EXPECT_TRUE(driver.GetSnapshot().deletes.empty());
    EXPECT_FALSE(driver.StartContentDownload({}));
    const auto job = std::make_shared<ThreadJob>();
    driver.CleanupPaks(job);
    EXPECT_EQ(Archived("p_a_01.pak").size(), 1u);
}

// An archive that a second player's launcher on the shared folder holds is left for a later
// clean-up, whole; the others are cleaned, and a file whose first copy is in the one left
// keeps its copy elsewhere.
TEST_F(ContentDriverTest, CleanupLeavesAnArchiveAnotherLauncherHoldsAndCleansTheRest) {
    Describe("p/a/dup", "the first copy");
    ASSERT_TRUE(LoadTables());
    Put("p_a_01.pak", "p/a/dup", "the first copy");
    Put("p_a_01.pak", "p/a/undescribed", "left with its archive");
    Put("p_a_02.pak", "p/a/dup", "the second copy");
    Put("p_a_02.pak", "p/a/gone", "nobody wants this");
    const int other = ::open((Content() + "p_a_01.pak").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);

    auto& driver = Driver();
    const auto job = std::make_shared<ThreadJob>();
    std::atomic<bool> completed{false};
    job->AddCompletionCallback([&] { completed = true; });
    driver.CleanupPaks(job);
    ::close(other);
    EXPECT_TRUE(completed.load());
    using Entries = std::map<std::string, std::string>;
    EXPECT_EQ(Archived("p_a_01.pak"),
              (Entries{{"p/a/dup", "the first copy"}, {"p/a/undescribed", "left with its archive"}}));
    EXPECT_EQ(Archived("p_a_02.pak"), (Entries{{"p/a/dup", "the second copy"}}));
}

// The clean-up keeps a described file that stands in several archives in the first of them in
// listing order (by name, not by age) and removes the later copies, told apart here by their
// bytes; entries without a descriptor or without a planet go from every archive.
TEST_F(ContentDriverTest, CleanupKeepsOnlyTheFirstCopyOfAFileInSeveralArchives) {
    Describe("p/a/dup", "the first copy");
    Describe("p/a/single", "only in the second archive");
    Describe("p/a/noplanet", "belongs to no planet", "");
    ASSERT_TRUE(LoadTables());
    Put("p_a_03.pak", "p/a/dup", "the third copy");
    Put("p_a_02.pak", "p/a/dup", "the second copy");
    Put("p_a_02.pak", "p/a/single", "only in the second archive");
    Put("p_a_02.pak", "p/a/noplanet", "belongs to no planet");
    Put("p_a_01.pak", "p/a/undescribed", "nobody wants this");
    Put("p_a_01.pak", "p/a/dup", "the first copy");

    auto& driver = Driver();
    const auto job = std::make_shared<ThreadJob>();
    std::atomic<bool> completed{false};
    job->AddCompletionCallback([&] { completed = true; });
    driver.CleanupPaks(job);
    EXPECT_TRUE(completed.load());
    using Entries = std::map<std::string, std::string>;
    EXPECT_EQ(Archived("p_a_01.pak"), (Entries{{"p/a/dup", "the first copy"}}));
    EXPECT_EQ(Archived("p_a_02.pak"), (Entries{{"p/a/single", "only in the second archive"}}));
    EXPECT_EQ(Archived("p_a_03.pak"), Entries{});
}

// One name twice in one archive: the current copy and the stale one that a launcher before this
// one left behind a replacement, either first. Whether the recovery meets both (the end record
// damaged) or the directory lists both (an older recovery wrote them), the rescan and the
// clean-up keep the copy its descriptor describes and remove the other by its place: nothing
// is fetched again.
TEST_F(ContentDriverTest, OfTwoCopiesOfANameInOneArchiveTheDescribedOneStays) {
    Describe("p/a/x", "the current version of x");
    Describe("p/a/b", "b stays");
    ASSERT_TRUE(LoadTables());
    using Entries = std::map<std::string, std::string>;
    const std::string stale = "the old version of x", current = "the current version of x";
    for (const bool staleFirst : {true, false}) {
        for (const bool recovered : {true, false}) {
            for (const bool cleanup : {false, true}) {
                SCOPED_TRACE(std::string(staleFirst ? "stale first" : "current first") +
                             (recovered ? ", recovered" : ", listed twice") +
                             (cleanup ? ", clean-up" : ", content job"));
                std::filesystem::remove_all(dir_ / "content");
                std::vector<Vel::Test::ZipBytesEntry> entries = {{"p/a/x", staleFirst ? stale : current},
                                                                 {"p/a/b", "b stays"}};
                entries.emplace_back("p/a/x", staleFirst ? current : stale);
                std::string image = Vel::Test::MakeZipBytes(entries);
                if (recovered) image.resize(image.size() - 1);
                dir_.Write("content/p_a_01.pak", image);

                auto& driver = Driver();
                if (cleanup) {
                    const auto job = std::make_shared<ThreadJob>();
                    driver.CleanupPaks(job);
                } else {
                    driver.RescanContent();
                    const auto snap = driver.GetSnapshot();
                    EXPECT_TRUE(snap.needed.empty());
                    EXPECT_EQ(snap.deletes.size(), recovered ? 0u : 1u);
                    if (!snap.deletes.empty()) {
                        Ending ending;
                        ASSERT_TRUE(driver.StartContentDownload({}, ending.Binder()));
                        ASSERT_TRUE(driver.WaitForContentThread(kBound));
                        EXPECT_EQ(ending.completed.load(), 1);
                    }
                }
                EXPECT_EQ(Archived("p_a_01.pak"), (Entries{{"p/a/b", "b stays"}, {"p/a/x", current}}));
                driver.RescanContent();
                EXPECT_TRUE(driver.GetSnapshot().needed.empty());
                EXPECT_TRUE(driver.GetSnapshot().deletes.empty());
            }
        }
    }
}

// Archives another tool wrote into the content folder: one whose entries have data descriptors
// is read whole and left byte for byte (its files are present); one of more entries than a
// directory counts (zip64) is left as it is by the rescan and the clean-up, its files counted
// missing; one without entries (an end record alone) is removed by the clean-up.
TEST_F(ContentDriverTest, ArchivesOfOtherToolsAreKeptWholeOrRemovedWhole) {
    Describe("p/a/one", "one, behind a data descriptor");
    Describe("p/a/two", "two, behind a data descriptor");
    Describe("p/b/many", "in an archive of too many entries");
    ASSERT_TRUE(LoadTables());
    using Vel::Test::MakeZipBytes;
    using Vel::Test::ZipBytesEntry;
    std::vector<ZipBytesEntry> described = {{"p/a/one", contents_["p/a/one"]}, {"p/a/two", contents_["p/a/two"]}};
    for (auto& e : described) e.dataDescriptor = true;
    std::vector<ZipBytesEntry> many;
    char name[32];
    for (int k = 0; k < 65'540; ++k) {
        std::snprintf(name, sizeof name, "p/b/f%05d", k);
        many.emplace_back(name, "");
    }
    many.emplace_back("p/b/many", contents_["p/b/many"]);
    const std::map<std::string, std::string> images = {{"p_a_01.pak", MakeZipBytes(described)},
                                                       {"p_b_01.pak", MakeZipBytes(many, true)}};
    for (const auto& [archive, image] : images) dir_.Write("content/" + archive, image);
    dir_.Write("content/p_c_01.pak", MakeZipBytes({}));
    auto unchanged = [&] {
        for (const auto& [archive, image] : images)
            EXPECT_TRUE(Vel::Test::ReadFile(dir_ / "content" / archive) == image) << archive << " was changed";
    };

    auto& driver = Driver();
    driver.RescanContent();
    const auto snap = driver.GetSnapshot();
    std::set<std::string> needed;
    for (const auto& [name, file] : snap.needed) needed.insert(name);
    EXPECT_EQ(needed, std::set<std::string>{"p/b/many"});
    EXPECT_TRUE(snap.deletes.empty());
    EXPECT_TRUE(snap.moves.empty());
    unchanged();

    const auto job = std::make_shared<ThreadJob>();
    std::atomic<bool> completed{false};
    job->AddCompletionCallback([&] { completed = true; });
    driver.CleanupPaks(job);
    EXPECT_TRUE(completed.load());
    unchanged();
    EXPECT_FALSE(std::filesystem::exists(dir_ / "content/p_c_01.pak"));

    // Damaged too (its end record gone, so that the download would take it as a target): the
    // repair cannot rebuild it whole and removes it.
    const std::string& wide = images.at("p_b_01.pak");
    dir_.Write("content/p_b_01.pak", wide.substr(0, wide.find("PK\1\2")));
    const auto repair = std::make_shared<ThreadJob>();
    driver.RepairPak(repair, Content() + "p_b_01.pak");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "content/p_b_01.pak"));
    EXPECT_FALSE(driver.IsScanned());
}

// The delete map names places as the rescan saw them. A clean-up before the content job removes
// the second copy itself, and a move then writes the file into the place that copy left: the
// deletion passes over what the move wrote there.
TEST_F(ContentDriverTest, ADeletionNeverRemovesWhatAMoveWroteIntoThePlaceItNames) {
    Describe("p/a/n", "the current n");
    Describe("p/a/twin", "the current n");  // the source of the move
    Describe("p/a/b", "b stays");
    ASSERT_TRUE(LoadTables());
    const std::string path = Content() + "p_a_01.pak";
    // "p/a/first" leaves a gap of 44 bytes at the start, which "a wrong n" fills; the old
    // "p/a/n" stays behind it, 81 bytes long.
    Put("p_a_01.pak", "p/a/first", std::string(5, 'f'));
    Put("p_a_01.pak", "p/a/n", "the old n, long enough to take the current one");
    Put("p_a_01.pak", "p/a/b", "b stays");
    {
        Zip zip(path, kZipWritable);
        zip.RemoveEntry("p/a/first");
    }
    Put("p_a_01.pak", "p/a/n", "a wrong n");
    {
        // As a launcher before this one left it: the old local header of "p/a/n" still signed.
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(30 + 9 + 5);
        file.write("PK\3\4", 4);
    }
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - 1);
    Put("p_a_02.pak", "p/a/twin", "the current n");

    auto& driver = Driver();
    driver.RescanContent();
    const auto snap = driver.GetSnapshot();
    ASSERT_EQ(snap.deletes, (DeleteSet{{path, "p/a/n", 30 + 9 + 5}}));
    ASSERT_EQ(snap.moves, (MoveMap{{{path, "p/a/n"}, {Content() + "p_a_02.pak", "p/a/twin"}}}));
    driver.CleanupPaks(std::make_shared<ThreadJob>());
    using Entries = std::map<std::string, std::string>;
    ASSERT_EQ(Archived("p_a_01.pak"), (Entries{{"p/a/b", "b stays"}, {"p/a/n", "a wrong n"}}));

    Ending ending;
    ASSERT_TRUE(driver.StartContentDownload(driver.BuildFileSet({1}), ending.Binder()));
    ASSERT_TRUE(driver.WaitForContentThread(kBound));
    EXPECT_EQ(ending.completed.load(), 1);
    {
        Zip zip(path, 0);
        ZipEntry n;
        ASSERT_TRUE(zip.GetEntryInfo("p/a/n", n));
        EXPECT_EQ(n.localHeaderOffset, 44u) << "the move did not write into the place the deletion names";
    }
    EXPECT_EQ(Archived("p_a_01.pak"), (Entries{{"p/a/b", "b stays"}, {"p/a/n", "the current n"}}));
    driver.RescanContent();
    EXPECT_TRUE(driver.GetSnapshot().needed.empty());
}

// Free gaps just below and at the threshold, with a version-1 table, a version-2 table (read
// but reported) and no table at all: the described entry stays, compaction runs at 10,000,000.
TEST_F(ContentDriverTest, CompactionStartsAtTenMillionBytesOfGaps) {
    struct Case {
        std::uint64_t gap;
        int tables;  // 1, 2: table version; 0: no table
        bool compacted;
    };
    const std::string name = "p/a/gap";  // its extent is 30 + 7 + stored size
    for (const Case c : {Case{9'999'999, 1, false}, Case{10'000'000, 1, true}, Case{10'000'000, 2, true},
                         Case{9'999'999, 0, false}, Case{10'000'000, 0, true}}) {
        SCOPED_TRACE(std::to_string(c.gap) + " table " + std::to_string(c.tables));
        std::filesystem::remove_all(dir_ / "content");
        std::filesystem::remove_all(dir_ / "pd");
        described_.clear();
        const std::string filler(c.gap - 30 - name.size(), 'g');
        Put("p_a_01.pak", name, filler);
        Put("p_a_01.pak", "p/a/keep", "kept");
        {
            Zip zip(Content() + "p_a_01.pak", kZipWritable);
            zip.RemoveEntry(name);
        }
        if (c.tables != 0) {
            Describe("p/a/keep", "kept");
            EXPECT_EQ(LoadTables(static_cast<std::uint16_t>(c.tables)), c.tables == 1);
        } else {
            LoadFileDescriptors(Folder("none"));
        }
        const std::uint64_t before = std::filesystem::file_size(dir_ / "content/p_a_01.pak");
        auto& driver = Driver();
        const auto job = std::make_shared<ThreadJob>();
        std::atomic<bool> completed{false};
        job->AddCompletionCallback([&] { completed = true; });
        driver.CleanupPaks(job);
        EXPECT_TRUE(completed.load());
        EXPECT_EQ(Archived("p_a_01.pak"), (std::map<std::string, std::string>{{"p/a/keep", "kept"}}));
        const std::uint64_t after = std::filesystem::file_size(dir_ / "content/p_a_01.pak");
        EXPECT_EQ(after < before - c.gap / 2, c.compacted) << before << " -> " << after;
        EXPECT_EQ(job->GetProgress()->GetDone(), before);
    }
}

TEST_F(ContentDriverTest, ARepairThatRemovesNothingStillAsksForARescan) {
    Describe("p/a/fine", "fine");
    ASSERT_TRUE(LoadTables());
    Put("p_a_01.pak", "p/a/fine", "fine");
    auto& driver = Driver();
    driver.RescanContent();
    ASSERT_TRUE(driver.IsScanned());
    const auto job = std::make_shared<ThreadJob>();
    driver.RepairPak(job, Content() + "p_a_01.pak");
    EXPECT_FALSE(driver.IsScanned());
    EXPECT_EQ(Archived("p_a_01.pak").size(), 1u);
}

TEST_F(ContentDriverTest, PlanetSizeQueriesAnswerOnTheCollectorAndARescanEndsAtShutdown) {
    Describe("t/p1/have", "present", "1");
    Describe("t/p1/miss", "missing file", "1,2");
    ASSERT_TRUE(LoadTables());
    WritePlanetList();
    Put("t_p1_01.pak", "t/p1/have", "present");
    Background("");
    auto& driver = Driver(1);
    driver.Init();
    std::mutex lock;
    std::map<std::uint16_t, std::tuple<bool, std::uint64_t, std::uint64_t>> answers;
    const StopsDriver stops(*this);
    for (std::uint16_t id : {1, 2, 77})
        driver.QueryPlanetDownloadSize(id, [&, id](bool ok, std::uint64_t total, std::uint64_t needed) {
            std::lock_guard guard(lock);
            answers[id] = {ok, total, needed};
        });
    ASSERT_TRUE(WaitFor(
        [&] {
            std::lock_guard guard(lock);
            return answers.size() == 3;
        },
        kBound));
    const std::uint64_t have = described_["t/p1/have"].storedSize, miss = described_["t/p1/miss"].storedSize;
    EXPECT_EQ(answers[1], std::make_tuple(true, have + miss, miss));
    EXPECT_EQ(answers[2], std::make_tuple(true, miss, miss));
    EXPECT_EQ(answers[77], std::make_tuple(true, std::uint64_t{0}, std::uint64_t{0}));

    driver.RepairPak(std::make_shared<ThreadJob>(), Content() + "t_p1_01.pak");  // the next collection rescans
    driver.Shutdown();
    EXPECT_THROW(driver.BuildFileSet({1}), Exception);
}

// A worker that arrives after the shutdown (the queue's threads are gone) starts nothing: a job
// then would wait for the queue for ever and outlive the driver.
TEST_F(ContentDriverTest, NothingStartsAfterShutdown) {
    Describe("t/p1/late", "asked for after the shutdown", "1");
    ASSERT_TRUE(LoadTables());
    WritePlanetList();
    Background("1");
    auto& driver = Driver();
    driver.Init();
    const UpdatedFileSet files = driver.BuildFileSet({1});
    ASSERT_EQ(files.size(), 1u);
    driver.Shutdown();

    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        auto job = mode == 0 ? driver.StartContentDownload(files) : driver.StartPlanetDataDownload(1);
        EXPECT_FALSE(job);
        EXPECT_FALSE(driver.IsContentDownloadRunning());
        if (job) job->Abort();  // so that a failure here does not hang the run
    }
}

// The content folder moved to another parent: what the last rescan found names archives that
// are no longer there, so the next collection rescans the new folder.
TEST_F(ContentDriverTest, TheNextCollectionAfterAContentMoveRescansTheNewFolder) {
    struct ParentFolder {
        void Set(const std::string& value) {
            WriteRegistrySettingString(Settings::PublicUsersDataParentFolder.section,
                                       Settings::PublicUsersDataParentFolder.name, value,
                                       Settings::PublicUsersDataParentFolder.scope);
            ReloadPublicUsersDataParentFolder();
        }
        ~ParentFolder() { Set(""); }
    } parent;
    parent.Set(Folder("old"));
    Describe("p/a/wrongcrc", "the current version");
    Describe("p/a/renamed", "content found under an old name");
    ASSERT_TRUE(LoadTables());
    const std::string oldFolder = MakeDynamicContentFolderPath();
    std::filesystem::create_directories(oldFolder);
    {
        Zip zip(oldFolder + "p_a_01.pak", kZipWritable);
        for (const auto& [name, content] : {std::pair<std::string, std::string>{"p/a/wrongcrc", "an old version"},
                                            {"p/a/oldname", "content found under an old name"}})
            zip.AddEntry(name, ContentFormat::kStored, CrcOf(content), static_cast<std::uint32_t>(content.size()),
                         static_cast<std::uint32_t>(content.size()), content.data(),
                         static_cast<std::uint32_t>(content.size()));
    }
    auto& driver = Driver(2, true);
    driver.RescanContent();
    ASSERT_EQ(driver.GetSnapshot().needed.at("p/a/wrongcrc").archivePath, oldFolder + "p_a_01.pak");

    // What the updater does with "--move-content", and the launcher's reload after it.
    std::filesystem::create_directories(dir_ / "new");
    std::filesystem::rename(dir_ / "old/public_users_data", dir_ / "new/public_users_data");
    parent.Set(Folder("new"));
    const std::string newFolder = MakeDynamicContentFolderPath();
    ASSERT_NE(newFolder, oldFolder);

    const UpdatedFileSet files = driver.BuildFileSet({1});
    std::map<std::string, std::string> paths;
    for (const UpdatedFile& file : files) paths[file.Name()] = file.archivePath;
    EXPECT_EQ(paths,
              (std::map<std::string, std::string>{{"p/a/wrongcrc", newFolder + "p_a_01.pak"}, {"p/a/renamed", ""}}));
    const auto snap = driver.GetSnapshot();
    for (const auto& [target, source] : snap.moves) EXPECT_EQ(source.archive.rfind(newFolder, 0), 0u) << source.archive;
    for (const auto& entry : snap.deletes) EXPECT_EQ(entry.archive.rfind(newFolder, 0), 0u) << entry.archive;
    EXPECT_FALSE(std::filesystem::exists(oldFolder));
}

// A rescan for new tables that fails on an archive it cannot read leaves the content unscanned:
// the next collection tries again instead of handing out the old tables' needed set.
TEST_F(ContentDriverTest, ARescanThatFailedIsTriedAgain) {
    Describe("p/a/old", "in the first tables", "1");
    ASSERT_TRUE(LoadTables());
    auto& driver = Driver();
    ASSERT_EQ(driver.BuildFileSet({1}).size(), 1u);

    Describe("p/a/new", "added by the next tables", "1");
    ASSERT_TRUE(LoadTables());
    // An archive whose unflushed marker cannot be cleared cannot be opened.
    Put("p_a_01.pak", "p/a/old", "in the first tables");
    dir_.Write("content/p_a_01.pak.unflushed/in-the-way", "");
    EXPECT_THROW(driver.BuildFileSet({1}), Exception);
    std::filesystem::remove_all(dir_ / "content/p_a_01.pak.unflushed");

    std::set<std::string> names;
    for (const UpdatedFile& file : driver.BuildFileSet({1})) names.insert(file.Name());
    EXPECT_EQ(names, (std::set<std::string>{"p/a/new"}));
}

// The content thread fails (a move meets a damaged archive); the player's Retry runs the job
// again on the same thread, which then repairs, fetches and completes.
TEST_F(ContentDriverTest, RetryAfterAFailureOfTheContentThreadRunsTheJobAgain) {
    Describe("p/a/renamed", "content found under an old name");
    Describe("p/a/fetched", "content only the server has");
    ASSERT_TRUE(LoadTables());
    Put("p_a_01.pak", "p/a/oldname", "content found under an old name");
    StartServer();
    auto& driver = Driver();
    queue_->StartDownloadThreads();
    driver.RescanContent();
    ASSERT_EQ(driver.GetSnapshot().moves.size(), 1u);
    // The move's source is damaged when the job starts, and sound again once the player answers.
    const std::string sound = Vel::Test::ReadFile(dir_ / "content/p_a_01.pak");
    dir_.Write("content/p_a_01.pak", "not an archive at all, and long enough to be looked at");

    std::atomic<int> questions{0};
    Ending ending;
    const StopsDriver stops(*this);
    const auto job = driver.StartContentDownload(driver.BuildFileSet({1}), [&](const std::shared_ptr<ThreadJob>& j) {
        ending.Binder()(j);
        j->SetErrorHandler([&] {
            if (++questions > 1) return false;
            dir_.Write("content/p_a_01.pak", sound);
            return true;
        });
    });
    ASSERT_TRUE(job);
    ASSERT_TRUE(driver.WaitForContentThread(kBound));
    EXPECT_EQ(questions.load(), 1);
    EXPECT_EQ(ending.completed.load(), 1);
    const auto archived = Archived("p_a_01.pak");
    EXPECT_EQ(archived.count("p/a/oldname"), 0u);
    EXPECT_EQ(archived.at("p/a/renamed"), contents_["p/a/renamed"]);
    EXPECT_EQ(archived.at("p/a/fetched"), contents_["p/a/fetched"]);
    EXPECT_TRUE(driver.GetSnapshot().needed.empty());
    // The second run counted what it fetched, once.
    EXPECT_EQ(job->GetProgress()->GetTotal(), described_["p/a/fetched"].storedSize);
    EXPECT_EQ(job->GetProgress()->GetDone(), job->GetProgress()->GetTotal());
}

// A new content version drops two of every three files of an archive of 300, changes every
// fifteenth and adds one. The clean-up's removals need room for the crash marker that holds the
// archive's directory until they are written. With too little, the question comes before any
// file is fetched and asks for the room the clean-up and the download after it need. The player
// frees exactly that: Retry runs the clean-up again and then the download, with no second
// question, and the figure is at most a tenth above the room the retry took. The changed files
// fit into the gaps the clean-up leaves, or are too large for them and go to the archive's end.
TEST_F(ContentDriverTest, ACleanUpWithoutRoomAsksForWhatItNeedsAndRetryRunsIt) {
    struct Case {
        const char* what;
        std::size_t changedSize;
        std::int64_t room;
        bool asks;
    };
    StartServer();
    for (const Case c :
         {Case{"changes that fit the gaps", 2000, 5000, true}, Case{"changes larger than the gaps", 12000, 5000, true},
          Case{"room for everything", 2000, 150'000, false}}) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir_ / "content");
        server_->ClearLog();
        MakeNewContentVersion(c.changedSize);
        auto& driver = Driver();
        queue_->StartDownloadThreads();
        const UpdatedFileSet files = driver.BuildFileSet({1});
        ASSERT_EQ(files.size(), 21u);
        ASSERT_EQ(driver.GetSnapshot().deletes.size(), 200u);

        Vel::Test::SmallVolume volume;
        volume.SetRoom(c.room);
        const Vel::Platform::ScopedFileDurability small(volume);
        FullDiskQuestion question(*server_, [&](std::uint64_t asked) {
            volume.AddRoom(static_cast<std::int64_t>(asked));  // the player frees what is asked for
            volume.TakeLeastRoom();
        });
        Ending ending;
        const StopsDriver stops(*this);
        ASSERT_TRUE(driver.StartContentDownload(files, [&](const std::shared_ptr<ThreadJob>& job) {
            ending.Binder()(job);
            question.Install(job);
        }));
        ASSERT_TRUE(driver.WaitForContentThread(kBound));
        EXPECT_EQ(question.questions.load(), c.asks ? 1 : 0) << "asked again after the room asked for was freed";
        EXPECT_EQ(ending.completed.load(), 1);
        EXPECT_EQ(NotAsDescribed("p_a_01.pak"), "") << "the clean-up did not run before the download";
        if (c.asks) {
            const std::uint64_t asked = question.asked.load();
            EXPECT_EQ(question.fetchedBefore.load(), 0u) << "files were fetched before the clean-up had run";
            const auto taken = static_cast<std::uint64_t>(static_cast<std::int64_t>(asked) - volume.TakeLeastRoom());
            EXPECT_GT(asked, 0u);
            EXPECT_LE(asked, taken + taken / 10 + 2) << "the retry took " << taken;
        }
    }
}

// The same on a real small file system, which gives room in blocks of 4 KiB: one block is
// free, the clean-up's crash marker takes four. The question asks for no more than the
// clean-up's blocks (the download after it fits into its gaps), and freeing that, in whole
// blocks, is enough for the retry.
TEST_F(ContentDriverTest, OnASmallFileSystemTheCleanUpAsksForItsBlocksAndTheRetryRunsIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    const Vel::Test::MountedTmpfs tmpfs(dir_ / "content", 1u << 20);
    if (!tmpfs.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    StartServer();
    MakeNewContentVersion(2000);
    auto& driver = Driver();
    queue_->StartDownloadThreads();
    const UpdatedFileSet files = driver.BuildFileSet({1});
    ASSERT_EQ(driver.GetSnapshot().deletes.size(), 200u);
    const std::uint64_t block = tmpfs.Block();
    ASSERT_GT(block, 0u);
    const std::uint64_t cleanupBlocks = (Zip::MarkerSize(300 * (46 + 8)) + block - 1) / block * block;

    // Everything but one block taken by another program's file.
    const std::string filler = Content() + "filler";
    const std::uint64_t taken = tmpfs.Free() - block;
    {
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::posix_fallocate(fd, 0, static_cast<off_t>(taken)), 0);
        ::close(fd);
    }
    ASSERT_EQ(tmpfs.Free(), block);
    FullDiskQuestion question(*server_, [&](std::uint64_t asked) {
        EXPECT_EQ(::truncate(filler.c_str(), static_cast<off_t>(taken - std::min(asked, taken))), 0);
    });
    Ending ending;
    const StopsDriver stops(*this);
    ASSERT_TRUE(driver.StartContentDownload(files, [&](const std::shared_ptr<ThreadJob>& job) {
        ending.Binder()(job);
        question.Install(job);
    }));
    ASSERT_TRUE(driver.WaitForContentThread(kBound));
    EXPECT_EQ(question.questions.load(), 1) << "asked again after the room asked for was freed";
    EXPECT_EQ(question.fetchedBefore.load(), 0u) << "files were fetched before the clean-up had run";
    EXPECT_GT(question.asked.load(), 0u);
    EXPECT_LE(question.asked.load(), cleanupBlocks - block) << "more than the clean-up needs";
    EXPECT_EQ(ending.completed.load(), 1);
    EXPECT_EQ(NotAsDescribed("p_a_01.pak"), "") << "the clean-up did not run before the download";
}

// An entry with the right content in the wrong format is rebuilt locally only when the rebuilt
// bytes are exactly the stored form the tables describe: here the rebuild has the stored size
// but another CRC-32, so the file comes from the server instead.
TEST_F(ContentDriverTest, ALocalRebuildWithTheWrongStoredCrcIsFetchedInstead) {
    const std::string name = "p/a/rebuilt";
    const std::string content(3000, 'r');
    Describe(name, content, "1", ContentFormat::kDeflated);
    // The server's stored form: as long as the local rebuild, but not the same bytes.
    const std::string rebuilt = Stored(content, ContentFormat::kDeflated);
    std::string served = rebuilt;
    served[served.size() / 2] = static_cast<char>(served[served.size() / 2] ^ 0x5a);
    ASSERT_EQ(served.size(), described_[name].storedSize);
    described_[name].storedCrc = CrcOf(served);
    const std::string remotePath = "/dynamic_content/" + name + "_" + std::to_string(CrcOf(served));
    dir_.Write("site" + remotePath, served);
    ASSERT_TRUE(LoadTables());
    Put("p_a_01.pak", name, content, ContentFormat::kStored);
    StartServer();
    auto& driver = Driver();
    queue_->StartDownloadThreads();

    const UpdatedFileSet files = driver.BuildFileSet({1});
    ASSERT_EQ(files.size(), 1u);
    ASSERT_TRUE(files.begin()->replace) << "the entry should count as the right content in another format";
    Ending ending;
    const StopsDriver stops(*this);
    ASSERT_TRUE(driver.StartContentDownload(files, ending.Binder()));
    ASSERT_TRUE(driver.WaitForContentThread(kBound));
    EXPECT_EQ(ending.completed.load(), 1);

    bool requested = false;
    for (const auto& request : server_->RequestLog()) requested = requested || request.path == remotePath;
    EXPECT_TRUE(requested) << "the wrong local rebuild was kept";
    Zip zip(Content() + "p_a_01.pak", 0);
    ZipEntry entry;
    ASSERT_TRUE(zip.GetEntryInfo(name, entry));
    EXPECT_EQ(entry.method, ContentFormat::kDeflated);
    EXPECT_EQ(Bytes(*zip.ReadEntry(entry)), served);
}

// A planet download started while another content job runs: the running job is aborted, its
// queued file dropped, before the new job is bound and started; only the new job completes.
TEST_F(ContentDriverTest, StartingAPlanetDownloadAbortsTheRunningJobFirst) {
    Describe("t/p1/slow", std::string(4000, 's'), "1");
    Describe("r/q/required", "every installation needs this", "9999");
    ASSERT_TRUE(LoadTables());
    WritePlanetList();
    Background("1");
    StartServer();
    StallFile("t/p1/slow");
    auto& driver = Driver();
    driver.Init();

    Ending first;
    const auto firstJob = driver.StartPlanetDataDownload(1, first.Binder());
    ASSERT_TRUE(firstJob);
    ASSERT_TRUE(WaitFor([&] { return queue_->GetPending(kTypeContent) == 1; }, kBound));

    // Seen when the second job is bound, before its thread runs.
    bool firstAbortedAtBind = false;
    int pendingAtBind = -1;
    Ending second;
    std::shared_ptr<ThreadJob> secondJob;
    const StopsDriver stops(*this);
    EXPECT_NO_THROW(secondJob = driver.StartPlanetDataDownload(0, [&](const std::shared_ptr<ThreadJob>& job) {
        firstAbortedAtBind = firstJob->IsAborted();
        pendingAtBind = queue_->GetPending(kTypeContent);
        second.Binder()(job);
    }));
    ASSERT_TRUE(secondJob);
    ASSERT_TRUE(WaitFor([&] { return second.completed.load() == 1; }, kBound));
    ASSERT_TRUE(driver.WaitForContentThread(kBound));
    EXPECT_TRUE(firstAbortedAtBind);
    EXPECT_EQ(pendingAtBind, 0) << "the first job's file was still queued";
    EXPECT_TRUE(firstJob->IsAborted());
    EXPECT_FALSE(secondJob->IsAborted());
    EXPECT_EQ(first.completed.load(), 0);
    EXPECT_EQ(Archived("r_q_01.pak").at("r/q/required"), contents_["r/q/required"]);
}

// A name the game client listed as corrupt, with no entry in any archive: the download of its
// file takes it out of the list, and the client's other lines stay.
TEST_F(ContentDriverTest, ADownloadedCorruptFileLeavesTheList) {
    Describe("p/a/listed", "listed by the client, in no archive");
    ASSERT_TRUE(LoadTables());
    dir_.Write("corrupt_files.lst", "p/a/other\np/a/listed\n");
    StartServer();
    auto& driver = Driver();
    queue_->StartDownloadThreads();
    const UpdatedFileSet files = driver.BuildFileSet({1});
    ASSERT_EQ(files.size(), 1u);
    ASSERT_TRUE(driver.GetSnapshot().deletes.empty());
    Ending ending;
    const StopsDriver stops(*this);
    ASSERT_TRUE(driver.StartContentDownload(files, ending.Binder()));
    ASSERT_TRUE(driver.WaitForContentThread(kBound));
    EXPECT_EQ(ending.completed.load(), 1);
    EXPECT_EQ(Archived("p_a_01.pak").at("p/a/listed"), contents_["p/a/listed"]);
    EXPECT_EQ(Vel::Test::ReadFile(dir_ / "corrupt_files.lst"), "p/a/other\n");
}

// Another player of the group plants a link in place of dynamic_content/, to a folder of files
// (an archive of the group's name among them) that must survive. The download, the rescan, the
// clean-up and the repair each fail with the file error (the system's reason for the link); the
// folder gains nothing and loses nothing, and no file is fetched. The chosen folder above is
// itself a link to another disk: once the planted link is gone every one of them works.
TEST_F(ContentDriverTest, ALinkInPlaceOfTheContentFolderIsAFileErrorAndNeverFollowed) {
    struct ParentFolder {
        void Set(const std::string& value) {
            WriteRegistrySettingString(Settings::PublicUsersDataParentFolder.section,
                                       Settings::PublicUsersDataParentFolder.name, value,
                                       Settings::PublicUsersDataParentFolder.scope);
            ReloadPublicUsersDataParentFolder();
        }
        ~ParentFolder() { Set(""); }
    } parent;
    std::filesystem::create_directories(dir_ / "disk/public_users_data/dynamic_content");
    Vel::Test::PlantForeignLink(dir_ / "disk", dir_ / "chosen");
    parent.Set(Folder("chosen"));
    const std::filesystem::path real = dir_ / "disk/public_users_data/dynamic_content";
    const std::filesystem::path victim = dir_ / "victim";
    {
        std::filesystem::create_directories(victim);
        Zip theirs((victim / "p_a_01.pak").string(), kZipWritable);
        theirs.AddEntry("their/file", ContentFormat::kStored, CrcOf("theirs"), 6, 6, "theirs", 6);
    }
    dir_.Write("victim/notes.txt", "keep");
    const auto victimBefore = Vel::Test::Snapshot(victim);

    Describe("p/a/fetched", "content only the server has");
    ASSERT_TRUE(LoadTables());
    StartServer();
    auto& driver = Driver(2, true);
    queue_->StartDownloadThreads();
    const StopsDriver stops(*this);

    // Each gives the error code of the file error it failed with, 0 when it did its work.
    const auto errorOf = [](const std::function<void()>& run) -> unsigned {
        try {
            run();
            return 0;
        } catch (const FileException& e) {
            return e.GetErrorCode() == 0 ? 1 : e.GetErrorCode();
        }
    };
    struct Operation {
        const char* name;
        std::function<unsigned(const std::function<void()>& plant)> run;
    };
    const Operation operations[] = {
        {"download",
         [&](const auto& plant) {
             const UpdatedFileSet files = driver.BuildFileSet({1});
             plant();
             unsigned error = 0;
             Ending ending;
             const auto job = driver.StartContentDownload(files, [&](const std::shared_ptr<ThreadJob>& j) {
                 ending.Binder()(j);
                 j->SetErrorHandler([&] {
                     error = errorOf([] { throw; });
                     return false;
                 });
             });
             if (!job) return 2u;
             EXPECT_TRUE(driver.WaitForContentThread(kBound));
             return ending.completed.load() == 1 ? 0u : error;
         }},
        {"rescan",
         [&](const auto& plant) {
             plant();
             return errorOf([&] { driver.RescanContent(); });
         }},
        {"clean-up",
         [&](const auto& plant) {
             plant();
             return errorOf([&] { driver.CleanupPaks(std::make_shared<ThreadJob>()); });
         }},
        {"repair",
         [&](const auto& plant) {
             plant();
             return errorOf([&] {
                 driver.RepairPak(std::make_shared<ThreadJob>(), MakeDynamicContentFolderPath() + "p_a_01.pak");
             });
         }},
    };
    for (const Operation& op : operations) {
        SCOPED_TRACE(std::string("a link: ") + op.name);
        bool planted = false;
        const unsigned error = op.run([&] {
            Vel::Test::SwapForLink(real, victim);
            planted = true;
        });
        EXPECT_TRUE(error == ELOOP || error == ENOTDIR) << error;
        EXPECT_EQ(Vel::Test::Snapshot(victim), victimBefore);
        ASSERT_TRUE(planted);
        Vel::Test::SwapBack(real);
    }
    EXPECT_TRUE(server_->RequestLog().empty());
    EXPECT_TRUE(std::filesystem::is_empty(real));

    for (const Operation& op : operations) {
        SCOPED_TRACE(std::string("no link: ") + op.name);
        EXPECT_EQ(op.run([] {}), 0u);
    }
    {
        Zip ours((real / "p_a_01.pak").string(), 0);
        ZipEntry fetched;
        EXPECT_TRUE(ours.GetEntryInfo("p/a/fetched", fetched));
    }
    EXPECT_EQ(Vel::Test::Snapshot(victim), victimBefore);
}

// A content folder that cannot be made or written fails the job before the first file is
// fetched (the server sees no request), with the folder and the system's reason, and the way
// to another folder.
TEST_F(ContentDriverTest, AContentFolderThatCannotBeWrittenFailsBeforeAnyFetch) {
    struct Case {
        const char* name;
        std::string folder;  // below dir_
        const char* reason;
        bool exists;  // the folder was there before
    } cases[] = {
        {"read-only installation", "locked/public_users_data/dynamic_content/", "Permission denied (error code 13)",
         false},
        {"read-only content folder", "locked/dynamic_content/", "Permission denied (error code 13)", true},
        {"a file where a folder belongs", "file/public_users_data/dynamic_content/", "Not a directory (error code 20)",
         false},
    };
    Describe("p/a/fetched", "content only the server has");
    ASSERT_TRUE(LoadTables());
    StartServer();
    std::filesystem::permissions(dir_.Path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                  std::filesystem::perms::group_exec |
                                                  std::filesystem::perms::others_read |
                                                  std::filesystem::perms::others_exec);
    std::filesystem::create_directories(dir_ / "locked/dynamic_content");
    ASSERT_EQ(::chmod((dir_ / "locked/dynamic_content").c_str(), 0555), 0);
    ASSERT_EQ(::chmod((dir_ / "locked").c_str(), 0555), 0);
    dir_.Write("file", "an ordinary file");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        contentFolder_ = Folder(c.folder.substr(0, c.folder.size() - 1));
        auto& driver = Driver();
        queue_->StartDownloadThreads();
        const UpdatedFileSet files = driver.BuildFileSet({1});
        ASSERT_EQ(files.size(), 1u);

        std::string failedFile, reason;
        int failures = 0;
        Ending ending;
        const StopsDriver stops(*this);
        {
            ActAsPlayer player;
            const auto job = driver.StartContentDownload(files, [&](const std::shared_ptr<ThreadJob>& j) {
                ending.Binder()(j);
                j->SetErrorHandler([&] {
                    ++failures;
                    try {
                        throw;
                    } catch (const FileException& e) {
                        failedFile = e.GetFileName();
                        reason = e.GetErrorText();
                    } catch (...) {
                    }
                    return false;
                });
            });
            ASSERT_TRUE(job);
            ASSERT_TRUE(driver.WaitForContentThread(kBound));
        }
        EXPECT_EQ(failures, 1);
        EXPECT_EQ(ending.completed.load(), 0);
        EXPECT_EQ(failedFile, contentFolder_);
        EXPECT_EQ(reason.rfind(std::string(c.reason) + "\n\n", 0), 0u) << reason;
        EXPECT_NE(reason.find("write access"), std::string::npos) << reason;
        EXPECT_NE(reason.find("Tools, Folders"), std::string::npos) << reason;
        EXPECT_TRUE(server_->RequestLog().empty());
        EXPECT_EQ(std::filesystem::exists(contentFolder_), c.exists);
        if (c.exists) {
            EXPECT_TRUE(std::filesystem::is_empty(contentFolder_));
        }
    }
    ASSERT_EQ(::chmod((dir_ / "locked").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((dir_ / "locked/dynamic_content").c_str(), 0755), 0);
}
