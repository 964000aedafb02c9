// Every text of every window, page and dialog fits its control in each of the four languages:
// each window is built under the language, shown (so its layouts place the controls), and every
// label, button, check box, group box and list is measured with its own font.

#include "launcher/dialogs/AboutDlg.h"
#include "launcher/controls/CustomButton.h"
#include "launcher/toolsheet/DynamicContentDlg.h"
#include "launcher/dialogs/ErrorDlg.h"
#include "launcher/toolsheet/FolderOptionsPage.h"
#include "launcher/dialogs/LanguageDlg.h"
#include "launcher/controls/LauncherStyle.h"
#include "launcher/dialogs/NDADlg.h"
#include "launcher/toolsheet/ToolsDialog.h"
#include "launcher/window/NewsPage.h"
#include "launcher/window/TrailstarterDlg.h"

#include "delivery/net/HttpClient.h"
#include "delivery/workers/WorkerRunner.h"
#include "delivery/workers/WorkerStatus.h"
#include "foundation/text/ErrorTexts.h"
#include "foundation/text/LocalizedStrings.h"
#include "platform/NetworkErrors.h"
#include "foundation/config/SiteName.h"
#include "tests/support/FakeWorkers.h"
#include "tests/support/IsolatedSettings.h"
#include "tests/support/MainWindowFakes.h"
#include "tests/support/QtApp.h"
#include "tests/support/ScriptedPrompt.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace Vel {
namespace {

using Vel::Test::App;

// Room a push button's caption keeps from each of its borders, and a drawn button's caption
// from each edge of its face.
constexpr int kButtonTextMargin = 6;
// Applied on each side, so a drawn button with a 60 px caption needs a face 66 px wide.
constexpr int kDrawnButtonTextMargin = 3;

// Windows locale ids for English, French, German and Spanish, with the names used in failure
// messages.
const struct {
    std::uint32_t lcid;
    const char* name;
} kLanguages[] = {{1033, "English"}, {1036, "French"}, {1031, "German"}, {1034, "Spanish"}};

// Trace: "Save && &Exit" becomes "Save \x01 &Exit", then "Save \x01 Exit", then "Save & Exit"; the
// placeholder keeps a literal ampersand from being removed with the mnemonic marks.
QString Plain(QString text) {
    // "&&" is a literal ampersand, a single "&" only marks the mnemonic.
    text.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
    text.remove(QLatin1Char('&'));
    text.replace(QLatin1Char('\x01'), QLatin1Char('&'));
    return text;
}

// Measured with the control's own font, so a font that the style or the window gives one control
// is the one counted.
int Width(const QWidget* w, const QString& text) { return QFontMetrics(w->font()).horizontalAdvance(text); }

// The controls of `window` whose texts do not fit, one line each.
std::vector<std::string> Misfits(QWidget& window) {
    // Shown and given one pass of events so the layouts assign real geometry before anything is
    // measured.
    window.show();
    QCoreApplication::processEvents();
    std::vector<std::string> out;
    // A text that needs exactly the room it has still fits; only a larger need is reported.
    auto report = [&](const QWidget* w, const QString& text, int need, int have) {
        if (need <= have) return;
        out.push_back(w->objectName().toStdString() + " \"" + text.toStdString() + "\": needs " + std::to_string(need) +
                      " px, has " + std::to_string(have));
    };
    for (QWidget* w : window.findChildren<QWidget*>()) {
        // A hidden control that a layout places has no size of its own until it shows; one placed
        // by hand keeps its place while hidden and is measured there.
        const bool laidOut = w->parentWidget() != nullptr && w->parentWidget()->layout() != nullptr;
        if (laidOut && !w->isVisibleTo(&window)) continue;
        // A drawn button is measured against the face size it reports, not against its widget
        // width.
        if (auto* drawn = qobject_cast<CustomButton*>(w)) {
            const QString text = Plain(drawn->text());
            report(w, text, Width(w, text) + 2 * kDrawnButtonTextMargin, drawn->FrameSize().width());
        } else if (auto* box = qobject_cast<QCheckBox*>(w)) {
            // Check boxes and radio buttons use their size hint, which includes the indicator
            // beside the text.
            report(w, box->text(), box->sizeHint().width(), box->width());
        } else if (auto* radio = qobject_cast<QRadioButton*>(w)) {
            report(w, radio->text(), radio->sizeHint().width(), radio->width());
        } else if (auto* button = qobject_cast<QPushButton*>(w)) {
            const QString text = Plain(button->text());
            // Captions get 6 px on each side plus 4 more, e.g. a 50 px caption needs 66 px; a
            // button with no caption is skipped.
            if (!text.isEmpty()) report(w, text, Width(w, text) + 2 * kButtonTextMargin + 4, button->width());
        } else if (auto* label = qobject_cast<QLabel*>(w)) {
            const QString text = label->text();
            // Rich text is skipped, since measuring the raw string would count its markup as text.
            if (text.isEmpty() || label->textFormat() == Qt::RichText) continue;
            const QRect room = label->contentsRect();
            // A wrapping label is judged by height: the height it needs at its current width
            // against the height it has.
            if (label->wordWrap())
                report(w, text, label->heightForWidth(label->width()), label->height());
            else
                report(w, text, Width(w, Plain(text)), room.width());
        } else if (auto* group = qobject_cast<QGroupBox*>(w)) {
            // A group box title gets 16 px added to its text width.
            report(w, group->title(), Width(w, Plain(group->title())) + 16, group->width());
        } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
            // Every item of a combo box is checked, not only the selected one, with 24 px added to
            // each item's width.
            for (int i = 0; i < combo->count(); ++i)
                report(w, combo->itemText(i), Width(w, combo->itemText(i)) + 24, combo->width());
        }
    }
    // Hidden again so the window is closed before its caller destroys it or measures the next one.
    window.hide();
    return out;
}

// Clears the worker runner and every worker status global, so a window built for the next language
// starts with no status, progress or listener left over from the last.
void ResetWorkerState() {
    GetWorkerRunner().Reset();
    EndWorkerStatus();
    SetWorkerStatusText("");
    SetWorkerProgress(nullptr);
    SetWorkerStatusListener({});
}

class TextFitTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The launcher style is installed before any window is built, so the fonts measured are
        // the ones the windows get.
        InstallLauncherStyle(App());
        GetWorkerRunner().Reset();
        SetSiteNameForTesting("");
    }
    void TearDown() override {
        // Every test switches the thread locale, so it is set back to English here.
        SetThreadLocale(1033);
        ResetWorkerState();
    }
    void Expect(QWidget& window, const char* language, const char* what) {
        // Each misfit is its own non-fatal failure, so a single run lists every misfit of every
        // language and window.
        for (const std::string& misfit : Misfits(window)) ADD_FAILURE() << language << ", " << what << ": " << misfit;
    }

    Vel::Test::ScriptedPrompt prompt_;
};

// In the full layout and in the reduced one of a 1024 x 600 screen.
TEST_F(TextFitTest, TheMainWindowsTextsAndButtonsFit) {
    // 1280 x 1024 gets the full layout; 1024 x 600 gets the reduced one because its height is
    // under 720.
    const struct {
        const char* name;
        QSize screen;
    } layouts[] = {{"full layout", {1280, 1024}}, {"reduced layout", {1024, 600}}};
    for (const auto& layout : layouts) {
        for (const auto& language : kLanguages) {
            SetThreadLocale(language.lcid);
            const std::string what = std::string("main window, ") + layout.name;
            Vel::Test::RecordingBackend backend;
            // Four download steps are scripted, each giving a new ThreadJob.
            for (int i = 0; i < 4; ++i)
                backend.downloads.push_back([](int, const ThreadJobBinder&) { return std::make_shared<ThreadJob>(); });
            Vel::Test::MainWindowFakes fakes;
            fakes.clientRunning = true;  // the status line says the game runs
            // The page's screen callback is what decides which layout the main window takes.
            NewsPage page([&] { return layout.screen; });
            MainWindowServices services = fakes.Services();
            services.newsPage = &page;
            bool awake = false;
            // Held in a unique_ptr so the window is destroyed through owned.reset() before the
            // worker state is cleared at the end of each pass.
            auto owned =
                std::make_unique<CTrailstarterDlg>(services, std::make_unique<Vel::Test::RecordingInhibitor>(&awake));
            CTrailstarterDlg& window = *owned;
            window.InitDialog();
            // Captions are set before measuring, so the measured texts are the ones shown under
            // the current language.
            window.UpdateButtonCaptions();
            // The widest figures the progress texts show.
            for (auto [name, text] : {std::pair{"IDC_TIME_REMAINING", LoadLocalizedString(1196) + " 99:59:59"},
                                      std::pair{"IDC_RATE", std::string("9999.9 kB/s")},
                                      std::pair{"IDC_SIZES", std::string("9999 MB / 9999 MB")}}) {
                auto* label = window.findChild<QLabel*>(name);
                ASSERT_NE(label, nullptr) << name;
                label->setText(QString::fromStdString(text));
            }
            Expect(window, language.name, what.c_str());
            // The drawn buttons stay inside the window and clear of the progress bar and the texts.
            const QRect client = window.rect();
            // Both drawn buttons must lie wholly inside the window and touch neither the progress
            // bar nor any status text.
            for (const char* name : {"IDOK", "IDC_TOOLS"}) {
                auto* button = window.findChild<CustomButton*>(name);
                ASSERT_NE(button, nullptr);
                const QRect face(button->pos(), button->FrameSize());
                EXPECT_TRUE(client.contains(face)) << what << " " << name;
                for (const char* other :
                     {"IDC_PROGRESS", "IDC_STATUS", "IDC_TIME_REMAINING", "IDC_RATE", "IDC_SIZES"}) {
                    const QRect place = window.findChild<QWidget*>(other)->geometry();
                    EXPECT_TRUE(client.contains(place)) << what << " " << other;
                    EXPECT_FALSE(face.intersects(place)) << what << " " << name << " " << other;
                }
            }
            // The launch and tools buttons must not overlap each other either.
            const QRect launch(window.findChild<CustomButton*>("IDOK")->pos(),
                               window.findChild<CustomButton*>("IDOK")->FrameSize());
            const QRect tools(window.findChild<CustomButton*>("IDC_TOOLS")->pos(),
                              window.findChild<CustomButton*>("IDC_TOOLS")->FrameSize());
            EXPECT_FALSE(launch.intersects(tools));
            owned.reset();
            ResetWorkerState();
        }
    }
}

class NoPlanetSizes final : public IPlanetSizeQuery {
public:
    // Ignores each request and never calls back, so the planets page is built without any sizes.
    void Query(std::uint16_t, Callback) override {}
};

TEST_F(TextFitTest, EveryPageOfTheToolsSheetFits) {
    for (const auto& language : kLanguages) {
        SetThreadLocale(language.lcid);
        FolderPageServices services;
        // Less free space than needed: the running-out-of-space warning shows.
        services.freeSpace = [](const std::string&) { return std::uint64_t{123456789}; };
        services.spaceNeeded = [] { return std::uint64_t{12345678901}; };
        services.folderSize = [] { return std::uint64_t{1234567890}; };
        FolderOptionsDlg folders(services);
        NoPlanetSizes sizes;
        DynamicContentDlg planets(sizes);
        ToolsDialog sheet(0, false, ToolsPages{&folders, &planets}, nullptr, [] { return true; });
        // Each tab is made current before measuring, since controls placed by a layout are skipped
        // while hidden and only the current page shows.
        for (int i = 0; i < sheet.Tabs()->count(); ++i) {
            sheet.Tabs()->setCurrentIndex(i);
            Expect(sheet, language.name, sheet.Tabs()->tabText(i).toStdString().c_str());
        }
        // The sheet is cancelled before it goes out of scope.
        sheet.OnCancel();
    }
}

TEST_F(TextFitTest, TheSmallDialogsFit) {
    for (const auto& language : kLanguages) {
        SetThreadLocale(language.lcid);
        {
            VelNDADlg terms;
            Expect(terms, language.name, "terms");
        }
        {
            VelLanguageDlg choice;
            Expect(choice, language.name, "language");
        }
        {
            CAboutDlg about;
            Expect(about, language.name, "about");
        }
        for (unsigned id : {105u, 113u, 1117u, 1136u}) {
            // A long file address is given so the error text that shows it is tested at a
            // realistic width.
            VelErrorDlg error(id, "http://127.0.0.1/a/rather/long/address/of/a/file.zip", false);
            Expect(error, language.name, ("error " + std::to_string(id)).c_str());
        }
    }
}

// The program's own texts (1300 to 1349, 1390 to 1396) are in all four tables, translated, and
// the error dialogs that show them as their description fit in each language.
TEST_F(TextFitTest, TheProgramsOwnTextsAreTranslatedAndTheirDialogsFit) {
    // 50 ids from 1300 to 1349 and 7 from 1390 to 1396, 57 in all.
    std::vector<unsigned> ids;
    for (const auto& [first, last] : {std::pair{1300u, 1349u}, std::pair{1390u, 1396u}})
        for (unsigned id = first; id <= last; ++id) ids.push_back(id);
    std::map<unsigned, std::string> english;
    // The English table is read once; each id must load, and its text is the baseline the other
    // languages are compared with.
    for (unsigned id : ids) EXPECT_TRUE(LoadStringForLanguage(id, 1033, english[id])) << id;
    for (const auto& language : kLanguages) {
        SetThreadLocale(language.lcid);
        // English is not compared, since its texts would always equal themselves.
        if (language.lcid != 1033) {
            for (unsigned id : ids) {
                std::string text;
                EXPECT_TRUE(LoadStringForLanguage(id, language.lcid, text)) << language.name << " " << id;
                // A text identical to the English one counts as not translated.
                EXPECT_NE(text, english[id]) << language.name << " " << id;
            }
        }
        // The causes cover a network error, a system error, a certificate error naming a host, and
        // two download failures, the last one nesting formatted strings with a 40-character
        // argument so the description is as long as it gets.
        const std::pair<unsigned, std::string> shown[] = {
            {1136, LocalizedNetworkErrorMessage(Platform::kNetCannotConnect)},
            {1136, LocalizedSystemErrorText(Platform::kNetConnectionAborted)},
            {1139, CertificateErrorText(Platform::kNetSecureCertCnInvalid, "update.solvenda-frontier.example")},
            {1117, "Failed downloading: client.pak\r\n\r\n" + LoadLocalizedString(1337)},
            {1117, "Failed downloading: client.pak\r\n\r\n" +
                       FormatLocalizedString(
                           1391, {"bin64/Solvenda.zip",
                                  FormatLocalizedString(1392, {"Solvenda", "2998765", std::string(40, 'a')}),
                                  LoadLocalizedString(1395)})},
        };
        for (const auto& [id, cause] : shown) {
            VelErrorDlg error(id, cause, true);
            // The dialog must show the cause as its description, unchanged.
            EXPECT_EQ(error.Parts().description, cause);
            Expect(error, language.name, ("error " + std::to_string(id) + " with its cause").c_str());
        }
    }
}

}  // namespace
}  // namespace Vel
