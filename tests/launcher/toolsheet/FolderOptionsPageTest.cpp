/*
 * Checks the tools sheet's content-folder page with injected and real disk queries: its folder
 * box, its free, needed and used figures, the invalid-path and low-space warnings, its read-only
 * state while some workers run, the checks Apply makes before a move, the browse button and folder
 * picker, and one move run by the real updater. Services hands each page closures over fixture
 * fields, so a test sets free_ or needed_ before building a page and reads asked_ to learn which
 * paths were measured. The worker runner is reset around every test so one test's worker is not
 * seen by the next.
 */
#include "launcher/toolsheet/FolderOptionsPage.h"

#include "delivery/workers/MainWindowMessages.h"
#include "delivery/update/UpdateManager.h"
#include "delivery/update/UpdateRun.h"
#include "delivery/UpdateWorkerBackend.h"
#include "delivery/workers/WorkerRunner.h"
#include "foundation/core/AppEnvironment.h"
#include "foundation/text/LocalizedStrings.h"
#include "foundation/core/ParameterStore.h"
#include "foundation/files/Paths.h"
#include "foundation/config/RegistrySettings.h"
#include "foundation/config/SettingKey.h"
#include "foundation/core/StringUtils.h"
#include "foundation/config/UserFolders.h"
#include "launcher/toolsheet/BrowseForFolder.h"
#include "launcher/toolsheet/ToolsDialog.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/CurrentDirGuard.h"
#include "tests/support/FakeWorkers.h"
#include "tests/support/IsolatedSettings.h"
#include "tests/support/ManualRequestScheduler.h"
#include "tests/support/QtApp.h"
#include "tests/support/RecordedResults.h"
#include "tests/support/ScriptedPrompt.h"
#include "tests/support/ScriptedUpdatePrompt.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>

#include <sys/statvfs.h>

#include <filesystem>
#include <limits>

namespace Vel {
namespace {

namespace fs = std::filesystem;

using Vel::Test::App;

// 2^30 bytes. The fixture starts with five of these free and one needed, so a fresh page sits
// above the low-space threshold.
constexpr std::uint64_t kGiB = 1073741824;

// Stores the parent folder setting and reloads it, so the page and GetPublicUsersDataParentFolder
// read the new value; SetUp and TearDown pass an empty string, which leaves the content in its
// default place below the installation root.
void SetParentFolder(const std::string& value) {
    WriteRegistrySettingString(Settings::PublicUsersDataParentFolder.section,
                               Settings::PublicUsersDataParentFolder.name, value,
                               Settings::PublicUsersDataParentFolder.scope);
    ReloadPublicUsersDataParentFolder();
}

// The installation root as the current directory, the content in its default place below it.
class FolderOptionsPageTest : public ::testing::Test {
protected:
    // App() comes first because every test here builds Qt widgets; the current directory then
    // moves into the temporary installation, which Root() reads back.
    void SetUp() override {
        App();
        fs::current_path(install_.Path());
        SetParentFolder("");
        GetWorkerRunner().Reset();
    }
    // The runner is reset before anything else, so a worker a test left running, such as the
    // unfinished move in ApplyChecksTheFolderBeforeItStartsTheMove, does not carry into the next
    // test.
    void TearDown() override {
        GetWorkerRunner().Reset();
        SetParentFolder("");
    }

    // Free space and the space needed as the test says; the folder size fixed.
    FolderPageServices Services() {
        // freeSpace logs each path it is asked for and returns free_ as it is at call time, so
        // changing free_ before building a page changes the shown figure; spaceNeeded reads
        // needed_ the same way, and folderSize is fixed at 2048 bytes.
        FolderPageServices s;
        s.freeSpace = [this](const std::string& path) {
            asked_.push_back(path);
            return free_;
        };
        s.spaceNeeded = [this] { return needed_; };
        s.folderSize = [] { return std::uint64_t{2048}; };
        return s;
    }
    std::string Root() const { return fs::current_path().string(); }

    Vel::Test::CurrentDirGuard cwd_;
    Vel::Test::TempDir install_{"install"};
    Vel::Test::TempDir elsewhere_{"games"};
    Vel::Test::ScriptedPrompt prompt_;
    std::uint64_t free_ = 5 * kGiB;
    std::uint64_t needed_ = kGiB;
    // Paths handed to freeSpace; an empty list means the page measured nothing, which is how an
    // invalid path is told apart from a full disk.
    std::vector<std::string> asked_;
};

// With no stored parent folder every figure comes straight from Services: 5 GiB free, 1 GiB needed
// and 2048 bytes used, each passed through FormatByteSize, and the root passes validation.
TEST_F(FolderOptionsPageTest, ShowsTheContentRootAndItsFigures) {
    FolderOptionsDlg page(Services());
    page.Activate();
    EXPECT_EQ(page.FolderEdit()->text().toStdString(), Root());
    EXPECT_EQ(page.FreeSpace()->text().toStdString(), FormatByteSize(5 * kGiB));
    EXPECT_EQ(page.RecommendedSpace()->text().toStdString(), FormatByteSize(kGiB));
    EXPECT_EQ(page.UsedSpace()->text().toStdString(), FormatByteSize(2048));
    EXPECT_EQ(page.Description()->text().toStdString(), LoadLocalizedString(148));
    EXPECT_TRUE(page.IsPathValidated());
    EXPECT_TRUE(page.InvalidPathWarning()->isHidden());
}

// Each case only sets the box text, with no second Activate, so the page must re-check on every
// text change. The filesystem root in either slash form, a relative path and an empty box show "0"
// and ask freeSpace nothing; an absolute folder that does not exist yet is valid and measured
// once. The closing "/" follows the valid case, so the warning has to come back and the figure
// drop to "0" again.
TEST_F(FolderOptionsPageTest, TheRootARelativePathOrNothingShowsZeroAndTheInvalidPathWarning) {
    FolderOptionsDlg page(Services());
    page.Activate();
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"/", false},
        {"\\", false},
        {"games/content", false},
        {"", false},
        {(elsewhere_ / "not made yet/deeper").string(), true},  // asked about its volume
        {"/", false},
    };
    for (const auto& c : cases) {
        asked_.clear();
        page.FolderEdit()->setText(QString::fromStdString(c.text));
        EXPECT_EQ(page.InvalidPathWarning()->isHidden(), c.valid) << c.text;
        EXPECT_EQ(page.FreeSpace()->text().toStdString(), c.valid ? FormatByteSize(free_) : "0") << c.text;
        // Hidden in every case: for the invalid ones the "0" is not a measured figure, and the
        // valid one has 5 GiB against 1 GiB needed.
        EXPECT_TRUE(page.LowSpaceWarning()->isHidden()) << c.text;
        EXPECT_EQ(asked_.size(), c.valid ? 1u : 0u) << c.text;
    }
    // The folder does not exist: the free space of the volume that would hold it.
    page.FolderEdit()->setText(QString::fromStdString((elsewhere_ / "not made yet").string()));
    ASSERT_EQ(asked_.size(), 1u);
    // The path measured is the volume root that holds elsewhere_, not the missing folder itself.
    EXPECT_EQ(asked_.front(), GetVolumeRoot(elsewhere_.Path().string()));
}

// The warning shows only when free space is strictly below the space needed: against 1 GiB, one
// byte less and 0 warn, exactly 1 GiB and one byte more do not. A 0 here is a measured figure,
// unlike the "0" an invalid path shows.
TEST_F(FolderOptionsPageTest, TheLowSpaceWarningShowsOnlyBelowTheSpaceNeeded) {
    const struct {
        std::uint64_t free;
        bool warn;
    } cases[] = {{kGiB - 1, true}, {kGiB, false}, {kGiB + 1, false}, {0, true}};
    for (const auto& c : cases) {
        free_ = c.free;
        FolderOptionsDlg page(Services());
        page.Activate();
        // The page is never shown on screen, so the warning's visibility is judged relative to the
        // page's own widget; the label holds string 1102 whether or not it shows.
        EXPECT_EQ(page.LowSpaceWarning()->isVisibleTo(page.Widget()), c.warn) << c.free;
        EXPECT_EQ(page.LowSpaceWarning()->text().toStdString(), LoadLocalizedString(1102));
    }
}

// The real volumes. /proc reports no blocks: a folder there (made or not) cannot be measured and
// reads as an invalid path, not as a full disk; a folder not made yet on a real disk shows that
// disk's free space.
TEST_F(FolderOptionsPageTest, AVolumeWithoutBlocksCannotBeMeasuredAMissingFolderOnADiskCan) {
    // The precondition is asserted so the test stops, instead of giving misleading results, on a
    // system where /proc does report blocks.
    struct statvfs proc {};
    ASSERT_EQ(::statvfs("/proc/self", &proc), 0);
    ASSERT_EQ(proc.f_blocks, 0u) << "/proc is expected to report no blocks";

    needed_ = std::numeric_limits<std::uint64_t>::max();  // any measured figure is low
    FolderPageServices services = Services();
    services.freeSpace = nullptr;  // the real query
    // The stored parent folder makes the page open on the blockless volume.
    SetParentFolder("/proc/self");
    FolderOptionsDlg page(std::move(services));
    page.Activate();
    EXPECT_EQ(page.FolderEdit()->text().toStdString(), "/proc/self");
    // Unmeasurable reads as invalid: "0", the invalid-path warning, no low-space warning even
    // though needed_ is the maximum, and the path not validated.
    EXPECT_EQ(page.FreeSpace()->text().toStdString(), "0");
    EXPECT_FALSE(page.InvalidPathWarning()->isHidden());
    EXPECT_TRUE(page.LowSpaceWarning()->isHidden());
    EXPECT_FALSE(page.IsPathValidated());

    const fs::path missing = elsewhere_ / "not made yet/deeper";
    const std::string disk = GetVolumeRoot(elsewhere_.Path().string());
    // The disk's free space can change while the page measures it, so the shown figure must equal
    // the formatted value read just before or just after.
    const std::string before = FormatByteSize(GetDiskSpace(disk).available);
    page.FolderEdit()->setText(QString::fromStdString(missing.string()));
    const std::string after = FormatByteSize(GetDiskSpace(disk).available);
    const std::string shown = page.FreeSpace()->text().toStdString();
    EXPECT_NE(shown, "0");
    EXPECT_TRUE(shown == before || shown == after) << shown << " for " << before;
    EXPECT_TRUE(page.InvalidPathWarning()->isHidden());
    // With needed_ at the maximum, the low-space warning proves a real figure was measured.
    EXPECT_FALSE(page.LowSpaceWarning()->isHidden());
    EXPECT_TRUE(page.IsPathValidated());

    // Going back to /proc after a valid path, both an existing folder and a missing one under it
    // return the page to the unmeasurable state.
    for (const char* folder : {"/proc/self", "/proc/self/not made yet"}) {
        page.FolderEdit()->setText(QString::fromLatin1(folder));
        EXPECT_EQ(page.FreeSpace()->text().toStdString(), "0") << folder;
        EXPECT_FALSE(page.InvalidPathWarning()->isHidden()) << folder;
        EXPECT_TRUE(page.LowSpaceWarning()->isHidden()) << folder;
    }
}

// No worker and the update worker leave the page editable with description 148; the move worker
// and the three planet-data workers disable the box, browse button, free-space figure and
// low-space warning and show description 1260 or 1259 instead.
TEST_F(FolderOptionsPageTest, ThePageIsReadOnlyWhilePlanetDataDownloadsOrMoves) {
    const struct {
        WorkerType type;
        unsigned description;
        bool enabled;
    } cases[] = {
        {kNoWorker, 148, true},
        {kUpdateWorker, 148, true},
        {kMoveContentWorker, 1260, false},
        {kDownloadPlanetDataWorker, 1259, false},
        {kCompactPlanetDataWorker, 1259, false},
        {kRepairPlanetDataWorker, 1259, false},
    };
    for (const auto& c : cases) {
        GetWorkerRunner().Reset();
        Vel::Test::RecordingBackend backend;
        // The worker is started before the page is built, so the page already finds it running
        // when it activates.
        if (c.type != kNoWorker) StartWorker(std::make_shared<Vel::Test::FakeWorker>(c.type, 0));
        FolderOptionsDlg page(Services());
        page.Activate();
        EXPECT_EQ(page.Description()->text().toStdString(), LoadLocalizedString(c.description)) << c.type;
        for (QWidget* w : {static_cast<QWidget*>(page.FolderEdit()), static_cast<QWidget*>(page.BrowseButton()),
                           static_cast<QWidget*>(page.FreeSpace()), static_cast<QWidget*>(page.LowSpaceWarning())})
            EXPECT_EQ(w->isEnabled(), c.enabled) << c.type << " " << w->objectName().toStdString();
    }
}

// OK with the folder unchanged, or with a folder that fails the checks and then Cancel, starts
// no move; a good folder starts one with its letter case kept.
TEST_F(FolderOptionsPageTest, ApplyChecksTheFolderBeforeItStartsTheMove) {
    Vel::Test::RecordingBackend backend;
    backend.move = [](std::shared_ptr<ThreadJob>) {};  // the move keeps running
    {
        // An unchanged folder, also when typed with a trailing slash, lets Apply succeed without a
        // question or a backend call.
        FolderOptionsDlg page(Services());
        page.Activate();
        EXPECT_TRUE(page.Apply());
        page.FolderEdit()->setText(QString::fromStdString(Root() + "/"));
        EXPECT_TRUE(page.Apply());
        EXPECT_TRUE(backend.Calls().empty());
        EXPECT_TRUE(prompt_.Questions().empty());
    }
    {
        // Inside the current parent folder (the installation root): Retry asks again, Cancel ends.
        Vel::Test::ScriptedPrompt prompt({Platform::kIdRetry, Platform::kIdCancel});
        // Retry runs the check again and asks again; after Cancel, Apply still returns true, but
        // no move has reached the backend.
        FolderOptionsDlg page(Services());
        page.Activate();
        page.FolderEdit()->setText(QString::fromStdString(Root() + "/sub"));
        EXPECT_TRUE(page.Apply());
        const auto questions = prompt.Questions();
        ASSERT_EQ(questions.size(), 2u);
        EXPECT_EQ(questions[0].text, LoadLocalizedString(147));
        EXPECT_EQ(questions[0].buttons, Platform::PromptButtons::RetryCancel);
        EXPECT_TRUE(backend.Calls().empty());
    }
    {
        FolderOptionsDlg page(Services());
        page.Activate();
        // The text has a leading space, a backslash separator, a trailing slash and a trailing
        // space; the recorded move shows the spaces and slash dropped, the backslash turned into
        // '/', and the case of "My Games" kept.
        page.FolderEdit()->setText(QString::fromStdString(" " + (elsewhere_ / "My Games\\Solvenda").string() + "/ "));
        EXPECT_TRUE(page.Apply());
        // The folder exists after Apply although the recorded move does nothing, so it was made
        // before the move was handed on.
        EXPECT_TRUE(fs::is_directory(elsewhere_ / "My Games/Solvenda"));
        EXPECT_EQ(backend.Calls(), std::vector<std::string>{"move " + (elsewhere_ / "My Games/Solvenda").string()});
        // The move never finishes, so it stays the current worker until TearDown resets the
        // runner.
        EXPECT_EQ(GetCurrentWorkerType(), kMoveContentWorker);
    }
}

// A running worker that refuses to stop makes the runner refuse the move: the page says so and
// the sheet stays open, nothing is thrown.
TEST_F(FolderOptionsPageTest, ARefusedMoveIsShownAndKeepsTheSheetOpen) {
    Vel::Test::RecordingBackend backend;
    auto stubborn = std::make_shared<Vel::Test::FakeWorker>(kUpdateWorker, 0);
    // With agreesToAbort false the worker turns down the stop request a new move needs.
    stubborn->agreesToAbort = false;
    FolderOptionsDlg page(Services());
    page.Activate();
    // Started after Activate, so the page opened editable and only Apply meets the running worker.
    StartWorker(stubborn);
    page.FolderEdit()->setText(QString::fromStdString((elsewhere_ / "new").string()));
    // Starts true so that EXPECT_FALSE shows Apply really returned false rather than the
    // assignment being skipped by a throw.
    bool applied = true;
    EXPECT_NO_THROW(applied = page.Apply());
    EXPECT_FALSE(applied);
    const auto questions = prompt_.Questions();
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].text, LoadLocalizedString(kRunWorkerRefusedTextId));
    // The stubborn worker is still current: the refused move replaced nothing.
    EXPECT_EQ(GetCurrentWorker(), stubborn);
}

TEST_F(FolderOptionsPageTest, BrowsePutsTheChosenFolderIntoTheBox) {
    FolderPageServices services = Services();
    std::string startedAt;
    // The fake browse checks the fixed title, records the folder it starts from and hands back a
    // choice ending in a slash.
    services.browse = [&](QWidget*, const std::string& title, std::string& folder) {
        EXPECT_EQ(title, "Select Content Folder");
        startedAt = folder;
        folder = (elsewhere_ / "picked").string() + "/";
        return true;
    };
    FolderOptionsDlg page(services);
    page.Activate();
    page.BrowseButton()->click();
    // The browse starts at the folder in the box, and the slash on the choice is dropped when it
    // goes back into the box.
    EXPECT_EQ(startedAt, Root());
    EXPECT_EQ(page.FolderEdit()->text().toStdString(), (elsewhere_ / "picked").string());
}

// The folder picker's OK follows the validator, and an OK it refuses does not end it.
TEST_F(FolderOptionsPageTest, ThePickersOkFollowsTheValidator) {
    fs::create_directories(elsewhere_ / "good");
    fs::create_directories(elsewhere_ / "bad");
    std::vector<std::string> seen;
    // The start folder does not exist, so the candidate becomes its nearest existing ancestor with
    // a trailing slash. The validator refuses any path containing "/bad/".
    FolderPickerDialog picker(nullptr, "Pick", (elsewhere_ / "good/not made").string(), [&](const std::string& f) {
        seen.push_back(f);
        return f.find("/bad/") == std::string::npos;
    });
    ASSERT_NE(picker.OkButton(), nullptr);
    EXPECT_EQ(picker.CandidateFolder(), (elsewhere_ / "good").string() + "/");
    EXPECT_TRUE(picker.OkButton()->isEnabled());

    // UpdateOk is called after each setDirectory so the validator judges the new candidate before
    // the button is read.
    picker.setDirectory(QString::fromStdString((elsewhere_ / "bad").string()));
    picker.UpdateOk();
    EXPECT_FALSE(picker.OkButton()->isEnabled());
    // An accept while the validator refuses does not end the picker: the result stays Rejected and
    // nothing is chosen.
    picker.accept();
    EXPECT_EQ(picker.result(), QDialog::Rejected);
    EXPECT_TRUE(picker.ChosenFolder().empty());

    picker.setDirectory(QString::fromStdString((elsewhere_ / "good").string()));
    picker.UpdateOk();
    EXPECT_TRUE(picker.OkButton()->isEnabled());
    picker.accept();
    EXPECT_EQ(picker.ChosenFolder(), (elsewhere_ / "good").string() + "/");
    ASSERT_FALSE(seen.empty());
    // Every candidate ends in '/', which is what lets "/bad/" match the bad folder itself and not
    // only paths below it.
    for (const std::string& f : seen) EXPECT_EQ(f.back(), '/');
}

// The player's path in the running launcher: the folders tab of the tools sheet, a new folder,
// OK; the installed backend runs the real updater, which moves the content there.
TEST_F(FolderOptionsPageTest, OkOnTheFoldersTabMovesTheContentThroughTheUpdater) {
    // The updater built next to the test tools is copied into the installation, with one content
    // file for it to move.
    fs::create_directories(install_ / "bin32");
    fs::copy_file(fs::path(Vel::Test::ToolPath("updater")).parent_path() / "SolvendaUpdater",
                  install_ / "bin32/SolvendaUpdater");
    install_.Write("public_users_data/dynamic_content/planets.pak", "pak bytes");
    // UpdateManager is reset and given a scripted prompt, a manual scheduler on a fake clock, a
    // recorder for MoveFinished results and the real worker backend; all of it is undone below
    // before the results are checked.
    UpdateManager::ResetForTesting();
    Vel::Test::ScriptedUpdatePrompt updatePrompt;
    UpdateManager::UpdateRunEnvironment environment;
    environment.prompt = &updatePrompt;
    UpdateManager::SetUpdateRunEnvironment(environment);
    // Every folder here is writable: the updater runs plainly, an elevation would fail.
    GetParameterStore().Set("trailstarter.elevationCommand", ParameterType::String, "/bin/false");
    FakeClock clock;
    Vel::Test::ManualRequestScheduler scheduler(clock);
    Vel::Test::RecordedResults results(MainWindowMessage::MoveFinished);
    SetMainWindowTarget(&results);
    UpdateManager::Init(&scheduler);
    UpdateWorkerBackend backend;
    SetWorkerBackend(&backend);

    // Declared outside the sheet's scope because the sheet holds only a pointer to it, so the page
    // must outlive the sheet.
    FolderOptionsDlg page;
    ToolsPages pages;
    pages.folders = &page;
    {
        ToolsDialog sheet(0, false, pages);
        // The folders page is activated only when its tab is selected, as ToolsDialogTest counts;
        // the assert guards the pointer used next.
        sheet.Tabs()->setCurrentIndex(1);
        ASSERT_NE(page.FolderEdit(), nullptr);
        page.FolderEdit()->setText(QString::fromStdString((elsewhere_ / "Content").string()));
        // The OK button is found by its object name and clicked, the route a player takes.
        sheet.findChild<QPushButton*>("IDOK")->click();
        EXPECT_EQ(sheet.result(), QDialog::Accepted);
    }
    // The sheet was destroyed at the closing brace; the move runs on in the updater and reports
    // one MoveFinished result of 0 before the worker stops.
    EXPECT_TRUE(TestSupport::WaitFor([&] { return !results.Results().empty(); }));
    EXPECT_EQ(results.Results(), std::vector<int>{0});
    EXPECT_TRUE(TestSupport::WaitFor([] { return !IsWorkerRunning(); }));

    UpdateManager::Shutdown();
    SetWorkerBackend(nullptr);
    SetMainWindowTarget(nullptr);
    UpdateManager::SetUpdateRunEnvironment({});
    UpdateManager::ResetForTesting();
    // A fresh ParameterStore drops the elevation command set above.
    GetParameterStore() = ParameterStore();

    // The content now sits under the new folder, none is left in the installation, the stored
    // parent folder is the new path without a trailing slash, and the updater asked nothing.
    EXPECT_EQ(Vel::Test::ReadFile(elsewhere_ / "Content/public_users_data/dynamic_content/planets.pak"), "pak bytes");
    EXPECT_FALSE(fs::exists(install_ / "public_users_data"));
    EXPECT_EQ(GetPublicUsersDataParentFolder(), (elsewhere_ / "Content").string());
    EXPECT_TRUE(updatePrompt.Questions().empty());
}

}  // namespace
}  // namespace Vel
