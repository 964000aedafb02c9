/*
 * Shows the player one notice the first time a settings write fails in the process. OnWriteFailure
 * is installed as the settings layer's write-failure handler. It claims a process-wide flag, then
 * queues a warning prompt to the Qt application object, or prints to standard error when there is
 * no application.
 */
#include "launcher/dialogs/SettingsStoreNotice.h"

#include "foundation/config/RegistrySettings.h"
#include "foundation/core/SystemErrorText.h"
#include "foundation/text/ErrorTexts.h"
#include "foundation/text/LocalizedStrings.h"
#include "platform/Prompt.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <atomic>
#include <cstdio>

namespace Vel {
namespace {

constexpr unsigned kSettingsNotSaved = 1292;  // "... cannot save your settings in %s ...\n\n%s"

std::atomic<bool> g_told{false};

void Tell(const std::string& file, unsigned error) {
    const std::string text = FormatLocalizedString(kSettingsNotSaved, {file, LocalizedSystemErrorText(error)});
    Platform::ShowPrompt(text, Platform::PromptButtons::Ok, Platform::PromptIcon::Warning);
}

void OnWriteFailure(const std::string& file, unsigned error) {
    // exchange returns the previous value, so among concurrent failures on any threads exactly one
    // sees false and goes on. The flag stays set even when the notice only goes to standard error.
    if (g_told.exchange(true)) return;
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) {
        std::fprintf(stderr, "Trailstarter: cannot save the settings in %s: %s\n", file.c_str(),
                     SystemErrorText(error).c_str());
        return;
    }
    // The call is queued even from the GUI thread, so the prompt waits for the event loop and its
    // text is localized at that moment. The file name and error are captured by value.
    QMetaObject::invokeMethod(
        app, [file, error] { Tell(file, error); }, Qt::QueuedConnection);
}

}  // namespace

void InstallSettingsStoreNotice() { SetSettingsWriteFailureHandler(&OnWriteFailure); }

void UninstallSettingsStoreNotice() { SetSettingsWriteFailureHandler({}); }

void ResetSettingsStoreNoticeForTesting() { g_told = false; }

}  // namespace Vel
