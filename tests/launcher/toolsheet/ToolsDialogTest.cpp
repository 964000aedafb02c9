/*
 * Checks the tools sheet and its client options page: how stored settings pick the bandwidth and
 * language entries and build the launch switches, what OK and Cancel save, that only the showing
 * page applies while every page hears the end, how a failed settings write is reported, and that
 * clearing the shader cache removes a linked "shaders" entry without touching what it points to.
 * RecordingPage stands in for the other pages and counts what the sheet calls on it.
 */
#include "launcher/toolsheet/ToolsDialog.h"

#include "foundation/config/RegistrySettings.h"
#include "foundation/config/SettingKey.h"
#include "foundation/config/UserFolders.h"
#include "tests/support/IsolatedSettings.h"
#include "tests/support/QtApp.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScriptedPrompt.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QSlider>
#include <QTabWidget>
#include <QWidget>

namespace Vel {
namespace {

using Vel::Test::App;

void SetBool(const BoolSettingKey& key, bool value) { WriteSettingBool(key.section, key.name, value, key.scope); }
// Reads fall back to the opposite of the key's default, and GetInt to -1, so a value that was
// never stored cannot pass for the expected one.
bool GetBool(const BoolSettingKey& key) { return ReadSettingBool(key.section, key.name, !key.defaultValue, key.scope); }
void SetInt(const IntSettingKey& key, int value) { WriteSettingInt(key.section, key.name, value, key.scope); }
int GetInt(const IntSettingKey& key) { return ReadSettingInt(key.section, key.name, -1, key.scope); }

// A page standing in for the folders and planet-data pages.
class RecordingPage final : public IToolsPage {
public:
    QWidget* Widget() override { return &widget; }
    void Activate() override { ++activations; }
    bool Apply() override {
        ++applied;
        return true;
    }
    // One entry per end notice, in order, holding whether the sheet applied this page.
    void SheetEnded(bool wasApplied) override { ended.push_back(wasApplied); }

    QWidget widget;
    int activations = 0;
    int applied = 0;
    std::vector<bool> ended;
};

class ToolsDialogTest : public ::testing::Test {
protected:
    void SetUp() override { App(); }
    Vel::Test::ScriptedPrompt prompt_;
};

TEST_F(ToolsDialogTest, StoredBandwidthSelectsTheLargestValueNotAboveIt) {
    const struct {
        int stored;
        const char* shown;
    } cases[] = {
        {999, "512 kbit"}, {10000, "10.0 Mbit"}, {250000, "10.0 Mbit"}, {50, "56 kbit (Modem)"}, {1000, "1.0 Mbit"}};
    for (const auto& c : cases) {
        SetInt(Settings::Bandwidth, c.stored);
        VelClientOptionsDlg page([] { return true; });
        page.Activate();
        EXPECT_EQ(page.BandwidthList()->currentText().toStdString(), c.shown) << c.stored;
    }
}

// Switches follow a fixed order, each with a leading space: -quiet, -disable_streaming_audio, then
// -windowmode or -fullscreen, then -safemode.
TEST_F(ToolsDialogTest, LaunchSwitchesFollowTheStoredSettings) {
    const struct {
        bool sounds, streaming, window, safe;
        const char* switches;
    } cases[] = {
        {true, false, true, false, " -quiet -windowmode"},
        {false, false, false, false, " -fullscreen"},
        {true, true, false, true, " -quiet -disable_streaming_audio -fullscreen -safemode"},
    };
    for (const auto& c : cases) {
        SetBool(Settings::DisableSounds, c.sounds);
        SetBool(Settings::DisableStreamingAudio, c.streaming);
        SetBool(Settings::WindowMode, c.window);
        SetBool(Settings::SafeMode, c.safe);
        VelClientOptionsDlg page;  // never shown: the switches come from the settings
        // Read without Activate, and the page stays uninitialised.
        EXPECT_EQ(page.GetLaunchArguments(), c.switches);
        EXPECT_FALSE(page.IsInitialised());
    }
}

TEST_F(ToolsDialogTest, ALanguageWithoutInterfaceStringsSelectsEnglish) {
    // A stored 7 is replaced by the entry with data 1, while a stored 3 is kept as is.
    SetInt(Settings::Language, 7);
    VelClientOptionsDlg page([] { return true; });
    page.Activate();
    EXPECT_EQ(page.LanguageList()->currentData().toInt(), 1);
    SetInt(Settings::Language, 3);
    VelClientOptionsDlg stored([] { return true; });
    stored.Activate();
    EXPECT_EQ(stored.LanguageList()->currentData().toInt(), 3);
}

TEST_F(ToolsDialogTest, OkSavesTheShowingOptionsPageAndA32BitSystemStoresNo64BitClient) {
    SetBool(Settings::Use64bitClient, true);
    SetInt(Settings::Bandwidth, 1000);
    // The sheet opens on tab 0 and initialises the options page at once; the last closure returns
    // false, which disables the 64-bit box, and OK then stores false over the true written above.
    ToolsDialog sheet(0, false, {}, nullptr, [] { return false; });
    VelClientOptionsDlg& page = sheet.OptionsPage();
    ASSERT_TRUE(page.IsInitialised());
    EXPECT_FALSE(page.Use64bitBox()->isEnabled());
    page.BandwidthList()->setCurrentIndex(1);  // 64 kbit: streaming audio goes off
    // OnOk saves the bandwidth of 64 and the thread count of 5, together with the streaming-audio
    // switch the low bandwidth turned on.
    page.ThreadSlider()->setValue(5);
    sheet.OnOk();
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
    EXPECT_FALSE(GetBool(Settings::Use64bitClient));
    EXPECT_TRUE(GetBool(Settings::DisableStreamingAudio));
    EXPECT_EQ(GetInt(Settings::Bandwidth), 64);
    EXPECT_EQ(GetInt(Settings::DownloadThreadCount), 5);
}

TEST_F(ToolsDialogTest, OnlyTheShowingPageAppliesAndEveryPageHearsTheEnd) {
    SetInt(Settings::Bandwidth, 1000);
    RecordingPage folders, planet;
    {
        ToolsDialog sheet(0, false, {&folders, &planet}, nullptr, [] { return true; });
        sheet.OptionsPage().BandwidthList()->setCurrentIndex(0);
        sheet.Tabs()->setCurrentIndex(1);  // the folders page
        EXPECT_EQ(folders.activations, 1);
        // OnOk applies only the showing folders page, so the options page's bandwidth change is
        // discarded and the planet page is never applied.
        sheet.OnOk();
        EXPECT_EQ(folders.applied, 1);
    }
    EXPECT_EQ(GetInt(Settings::Bandwidth), 1000);  // the options page was not showing
    EXPECT_EQ(planet.applied, 0);
    // Both pages heard the end once when the sheet closed, true only for the page that applied.
    EXPECT_EQ(planet.ended, std::vector<bool>{false});
    EXPECT_EQ(folders.ended, std::vector<bool>{true});

    {
        // Opening on index 2 activates the planet page at once; Cancel applies nothing and its end
        // notice carries false.
        ToolsDialog sheet(2, false, {&folders, &planet}, nullptr, [] { return true; });
        EXPECT_EQ(planet.activations, 1);
        sheet.OnCancel();
        EXPECT_EQ(sheet.result(), QDialog::Rejected);
    }
    EXPECT_EQ(planet.applied, 0);
    EXPECT_EQ(planet.ended, (std::vector<bool>{false, false}));
}

TEST_F(ToolsDialogTest, AFailedSettingsWriteIsShownAndKeepsTheSheetOpen) {
    Vel::Test::TempDir dir("hive");
    ToolsDialog sheet(0, false, {}, nullptr, [] { return true; });
    std::vector<int> ends;
    // Every finished signal is recorded, to tell whether the sheet closed.
    QObject::connect(&sheet, &QDialog::finished, [&](int r) { ends.push_back(r); });
    {
        // A folder where the settings file should be: every write fails.
        Vel::Test::ScopedEnv env;
        // Only OnOk runs with the variable set; it is restored when the block ends, before Cancel.
        env.Set("TRAILSTARTER_USER_HIVE", dir.Path().c_str());
        sheet.OnOk();
    }
    // The failed OK showed one message and left the sheet open; the later Cancel closes it with
    // Rejected, the only finish recorded.
    ASSERT_EQ(prompt_.Questions().size(), 1u);
    EXPECT_TRUE(ends.empty());  // still open
    sheet.OnCancel();
    EXPECT_EQ(ends, std::vector<int>{QDialog::Rejected});
}

// "shaders" planted as a link to someone else's folder: clearing the cache takes the link away
// and reports success; nothing in the folder it points to is touched, also on a second click.
TEST_F(ToolsDialogTest, ClearingTheShaderCacheRemovesAPlantedLinkNotItsTarget) {
    Vel::Test::TempDir dir("shared");
    const std::string parent = dir.Path().string() + "/";
    dir.Write("victim/home.txt", "mine");
    dir.Write("victim/deep/notes.txt", "also mine");
    dir.Write("public_users_data/settings-ce.cfg", "x");
    const std::string link = parent + "public_users_data/shaders";
    // The link stands where the cache folder would be and points to a folder beside the content
    // folder.
    ASSERT_EQ(::symlink((parent + "victim").c_str(), link.c_str()), 0);
    // As root the link's own owner is changed; lchown leaves the target's owner alone.
    if (::geteuid() == 0) {
        ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);  // another player's link, not root's
    }
    const auto& key = Settings::PublicUsersDataParentFolder;
    WriteRegistrySettingString(key.section, key.name, parent, key.scope);
    ReloadPublicUsersDataParentFolder();
    // A stored parent with a trailing slash gives the content folder as that parent plus
    // "public_users_data/".
    ASSERT_EQ(GetPublicUsersDataFolder(), parent + "public_users_data/");

    VelClientOptionsDlg page([] { return true; });
    page.ClearShaderCache();
    // The second call finds no link left and still ends in an OK-only message, as the two
    // questions checked below show.
    page.ClearShaderCache();
    WriteRegistrySettingString(key.section, key.name, "", key.scope);
    ReloadPublicUsersDataParentFolder();

    const auto questions = prompt_.Questions();
    ASSERT_EQ(questions.size(), 2u);
    for (const auto& q : questions) EXPECT_EQ(q.buttons, Platform::PromptButtons::Ok) << q.text;
    struct stat st;
    // lstat failing means the link itself is gone.
    EXPECT_NE(::lstat(link.c_str(), &st), 0);
    EXPECT_EQ(Vel::Test::ReadFile(dir.Path() / "victim/home.txt"), "mine");
    EXPECT_EQ(Vel::Test::ReadFile(dir.Path() / "victim/deep/notes.txt"), "also mine");
    // The sibling settings file survives, so only the "shaders" entry was removed.
    EXPECT_EQ(Vel::Test::ReadFile(dir.Path() / "public_users_data/settings-ce.cfg"), "x");
}

}  // namespace
}  // namespace Vel
