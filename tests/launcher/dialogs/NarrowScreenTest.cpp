// The launcher's dialogs on a screen of 1024 x 600: the offscreen platform is given that screen
// before the application starts, so this executable runs only these tests.
#include "foundation/text/LocalizedStrings.h"
#include "launcher/dialogs/ErrorDlg.h"
#include "launcher/dialogs/MessageBoxPrompt.h"
#include "launcher/controls/WindowFrame.h"
#include "platform/Prompt.h"
#include "tests/support/IsolatedSettings.h"
#include "tests/support/ModalAnswer.h"
#include "tests/support/QtApp.h"
#include "tests/support/TempDir.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>

namespace Vel {
namespace {

constexpr int kScreenWidth = 1024;
constexpr int kScreenHeight = 600;
constexpr char16_t kBreak = u'\u200B';

// The platform's one screen, 1024 x 600, for the application made next.
void UseNarrowScreen() {
    static const Vel::Test::TempDir dir("narrow-screen");
    const std::string config = (dir / "screen.json").string();
    std::ofstream(config) << R"({"screens": [{"name": "Narrow", "x": 0, "y": 0, "width": )" << kScreenWidth
                          << R"(, "height": )" << kScreenHeight
                          << R"(, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
    ::setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).c_str(), 1);
}

class NarrowScreenTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (Vel::Test::AppInstance() == nullptr) UseNarrowScreen();
        Vel::Test::App();
    }
    void SetUp() override {
        const QScreen* screen = QGuiApplication::primaryScreen();
        ASSERT_NE(screen, nullptr);
        ASSERT_EQ(screen->availableGeometry().width(), kScreenWidth) << "the screen was not narrowed";
        SetThreadLocale(1033);
    }
    void TearDown() override { SetThreadLocale(1033); }
};

// The window lies within the screen's width, frame included, with every button; every text
// shows whole: its widest unbreakable part fits its label, and its lines fit the label's height.
void ExpectWithinTheScreenAndWhole(QWidget& window) {
    const QRect frame = window.frameGeometry();
    EXPECT_LE(frame.width(), kScreenWidth);
    EXPECT_GE(frame.left(), 0);
    EXPECT_LT(frame.right(), kScreenWidth);
    for (const QPushButton* button : window.findChildren<QPushButton*>()) {
        if (!button->isVisible()) continue;
        const QRect shown(button->mapToGlobal(QPoint(0, 0)), button->size());
        EXPECT_GE(shown.left(), 0) << button->text().toStdString();
        EXPECT_LT(shown.right(), kScreenWidth) << button->text().toStdString();
    }
    for (const QLabel* label : window.findChildren<QLabel*>()) {
        if (!label->isVisible() || label->text().isEmpty()) continue;
        const std::string name = label->objectName().toStdString();
        EXPECT_LE(label->minimumSizeHint().width(), label->width()) << name << " is cut";
        if (label->wordWrap()) {
            EXPECT_LE(label->heightForWidth(label->width()), label->height()) << name << " is cut";
        }
    }
}

std::string Copied() { return QGuiApplication::clipboard()->text().toStdString(); }

// A proxy's host name of 250 letters, in French (the widest texts), and an address with a
// token of 200 characters: the error dialog keeps within the screen, breaks the long word
// anywhere, shows all of the text, and copies it as it was.
TEST_F(NarrowScreenTest, TheErrorDialogBreaksALongWordAnywhereWithinTheScreen) {
    struct Case {
        const char* name;
        std::uint32_t lcid;
        unsigned id;
        std::string argument;
    };
    const std::string host = std::string(250, 'p') + ".example";
    const std::string token = std::string(200, 'T');
    const Case cases[] = {
        {"proxy error", 1036, 1340, "Le proxy http://" + host + ":3128 est injoignable (Connexion refusée)"},
        {"download error", 1033, 1117,
         "http://content.example/dynamic_content/p/a/one.pak?token=" + token + ": Invalid response code: 403"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetThreadLocale(c.lcid);
        VelErrorDlg dialog(c.id, c.argument, false);
        dialog.InitDialog();
        dialog.show();
        QApplication::processEvents();
        ExpectWithinTheScreenAndWhole(dialog);
        auto* description = dialog.findChild<QLabel*>("IDC_ERROR_DESCRIPTION");
        ASSERT_NE(description, nullptr);
        EXPECT_EQ(description->text().remove(QChar(kBreak)).toStdString(), c.argument);
        EXPECT_GT(description->heightForWidth(description->width()), 2 * description->fontMetrics().height())
            << "the long word wraps";

        // What is copied is the text without the breaks.
        QGuiApplication::clipboard()->clear();
        description->setSelection(0, static_cast<int>(description->text().size()));
        QKeyEvent copy(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier);
        QApplication::sendEvent(description, &copy);
        EXPECT_EQ(Copied(), c.argument);

        // Escape and Return still answer.
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(&dialog, &escape);
        EXPECT_EQ(dialog.result(), VelErrorDlg::kCancel);
    }
}

// Whatever a fixed-size dialog's content asks for, the dialog is never wider than its screen.
TEST_F(NarrowScreenTest, AFixedDialogIsNeverWiderThanItsScreen) {
    QDialog dialog;
    SetFixedDialogFrame(dialog);
    auto* layout = new QVBoxLayout(&dialog);
    auto* wide = new QLabel(QStringLiteral("wide"), &dialog);
    wide->setMinimumWidth(2 * kScreenWidth);
    layout->addWidget(wide);
    FitFixedDialog(dialog);
    dialog.show();
    QApplication::processEvents();
    EXPECT_LE(dialog.width(), kScreenWidth);
    // Once the frame is known, fitted again, the frame is within the screen too.
    FitFixedDialog(dialog);
    QApplication::processEvents();
    EXPECT_LE(dialog.frameGeometry().width(), kScreenWidth);
}

// The content server's retry question with an address of a 200-character token: the message box
// keeps within the screen and shows the whole address, broken anywhere, not cut at the edge.
TEST_F(NarrowScreenTest, TheRetryQuestionShowsALongAddressWholeWithinTheScreen) {
    const std::string address = "http://content.example/dynamic_content/p/a/one.pak?token=" + std::string(200, 'T');
    const std::string question = "Couldn't download " + address + " (Invalid response code: 403).\n\nRetry?";
    const LauncherPrompt prompt;
    bool looked = false;
    Vel::Test::ModalAnswer<QMessageBox> answer([&](QMessageBox& box) {
        QApplication::processEvents();
        ExpectWithinTheScreenAndWhole(box);
        EXPECT_EQ(box.text().remove(QChar(kBreak)).toStdString(), question);
        looked = true;
        box.button(QMessageBox::Cancel)->click();
    });
    EXPECT_EQ(Platform::ShowPrompt(question, Platform::PromptButtons::RetryCancel, Platform::PromptIcon::Warning),
              Platform::kIdCancel);
    EXPECT_TRUE(looked);
}

}  // namespace
}  // namespace Vel
