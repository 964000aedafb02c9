#include <gtest/gtest.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QPushButton>

#include <filesystem>
#include <fstream>
#include <thread>

#include "foundation/config/RegistrySettings.h"
#include "foundation/config/SettingKey.h"
#include "foundation/core/Exception.h"
#include "foundation/text/LanguageTable.h"
#include "foundation/text/LocalizedStrings.h"
#include "launcher/dialogs/LanguageDlg.h"
#include "launcher/dialogs/SettingsStoreNotice.h"
#include "tests/support/IsolatedSettings.h"
#include "tests/support/ModalAnswer.h"
#include "tests/support/PumpUntil.h"
#include "tests/support/QtApp.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScriptedPrompt.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace Vel {
namespace {

// A user settings file that cannot be written, for root too: its folder is a file.
class SettingsStoreNoticeTest : public ::testing::Test {
protected:
    void SetUp() override {
        Vel::Test::App();
        std::ofstream(dir_ / "file") << "not a folder";
        hive_ = (dir_ / "file" / "settings.reg").string();
        env_.Set("TRAILSTARTER_USER_HIVE", hive_.c_str());
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) env_.Set(name, nullptr);
        KeepUnstoredLanguage(0);
        SetThreadLocale(1033);
        ResetSettingsStoreNoticeForTesting();
        InstallSettingsStoreNotice();
    }
    void TearDown() override {
        UninstallSettingsStoreNotice();
        ResetSettingsStoreNoticeForTesting();
        KeepUnstoredLanguage(0);
        SetThreadLocale(1033);
    }

    // Lets the GUI thread show what was handed to it, then a little more, so that a second box
    // would be seen too.
    void Settle(std::size_t expected) {
        EXPECT_TRUE(Vel::Test::PumpUntil([&] { return prompt_.Questions().size() >= expected; }));
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    }

    Vel::Test::TempDir dir_;
    Vel::Test::ScopedEnv env_;
    std::string hive_;
    Vel::Test::ScriptedPrompt prompt_;
};

// The language chosen at a start that cannot store it: the start goes on in it, and the player
// is told once, in it, with the file and the reason, although a worker's setting and the
// options fail to store after it.
TEST_F(SettingsStoreNoticeTest, OneNoticePerStartInTheChosenLanguageWithTheFileAndTheReason) {
    Vel::Test::ModalAnswer<VelLanguageDlg> choose([](VelLanguageDlg& dialog) {
        dialog.findChild<QComboBox*>("IDC_LANGUAGE_LIST")->setCurrentIndex(1);  // Français
        dialog.findChild<QPushButton*>("IDC_LANGUAGE_OK")->click();
    });
    ASSERT_TRUE(EnsureLanguageChosenWithDialog());
    EXPECT_TRUE(choose.Answered());
    EXPECT_EQ(GetThreadLocale(), 1036u);  // this start goes on in the choice
    EXPECT_EQ(LoadStoredLanguage().id, 2);
    EXPECT_FALSE(fs::exists(hive_));

    std::thread worker([] {
        const auto& key = Settings::BGDownloadList;
        EXPECT_THROW(WriteRegistrySettingString(key.section, key.name, "1,2", key.scope), Exception);
    });
    worker.join();
    const auto& bandwidth = Settings::Bandwidth;
    EXPECT_THROW(WriteSettingInt(bandwidth.section, bandwidth.name, 500, bandwidth.scope), Exception);

    Settle(1);
    ASSERT_EQ(prompt_.Questions().size(), 1u);
    EXPECT_EQ(prompt_.Questions()[0].text,
              "Trailstarter ne peut pas enregistrer vos paramètres dans " + hive_ +
                  ". Vos choix ne valent que jusqu'à la fermeture de Trailstarter.\n\nNot a directory (error code 20)");
    EXPECT_EQ(prompt_.Questions()[0].icon, Platform::PromptIcon::Warning);

    // The next start (a new process) tells it again, in its thread's language then.
    ResetSettingsStoreNoticeForTesting();
    KeepUnstoredLanguage(0);
    SetThreadLocale(1031);
    EXPECT_THROW(WriteSettingInt(bandwidth.section, bandwidth.name, 500, bandwidth.scope), Exception);
    Settle(2);
    ASSERT_EQ(prompt_.Questions().size(), 2u);
    EXPECT_EQ(prompt_.Questions()[1].text, "Trailstarter kann Ihre Einstellungen nicht in " + hive_ +
                                               " speichern. Ihre Auswahl gilt nur, bis Trailstarter beendet "
                                               "wird.\n\nNot a directory (error code 20)");
}

// A settings file that can be written tells nothing; the choice is stored.
TEST_F(SettingsStoreNoticeTest, AWritableFileTellsNothing) {
    env_.Set("TRAILSTARTER_USER_HIVE", (dir_ / "settings.reg").c_str());
    Vel::Test::ModalAnswer<VelLanguageDlg> choose([](VelLanguageDlg& dialog) {
        dialog.findChild<QComboBox*>("IDC_LANGUAGE_LIST")->setCurrentIndex(2);  // Deutsch
        dialog.findChild<QPushButton*>("IDC_LANGUAGE_OK")->click();
    });
    ASSERT_TRUE(EnsureLanguageChosenWithDialog());
    EXPECT_EQ(GetThreadLocale(), 1031u);
    const auto& key = Settings::Language;
    EXPECT_EQ(ReadSettingInt(key.section, key.name, 0, key.scope), 3);
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    EXPECT_TRUE(prompt_.Questions().empty());
}

}  // namespace
}  // namespace Vel
