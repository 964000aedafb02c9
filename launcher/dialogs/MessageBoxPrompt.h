#pragma once
// The launcher's message boxes, and the prompt that shows them for every thread.
//
// Contract:
// - MessageBoxPrompt shows a modal QMessageBox with the caption, text, buttons and icon asked
//   for and answers the button chosen (the escape button when the box is closed otherwise). It
//   runs on the GUI thread only: called on another thread, or with no QApplication, it shows
//   nothing and answers kIdCancel. A word of the text too wide for the box's line breaks
//   anywhere (BreakLongWords), so the box keeps within its screen and shows the whole text.
// - LauncherPrompt, made on the GUI thread after the QApplication, is the process's prompt
//   (Platform::SetPrompt) while it lives: a GuiThreadPrompt over the message boxes with a dialog
//   service of its own. A question asked on the GUI thread shows at once; one asked on another
//   thread is shown by the GUI thread while the caller waits, and answers kIdCancel when the
//   caller's wait is cancelled or the LauncherPrompt goes. Its destructor releases every waiter
//   first, then puts back the prompt it replaced; it must outlive the threads that ask.

#include "launcher/dialogs/GuiDialogService.h"
#include "launcher/dialogs/GuiThreadPrompt.h"
#include "platform/Prompt.h"

#include <QObject>

#include <memory>
#include <string>

namespace Vel {

class MessageBoxPrompt final : public Platform::IPrompt {
public:
    int Show(const std::string& text, const std::string& caption, Platform::PromptButtons buttons,
             Platform::PromptIcon icon) override;
};

class LauncherPrompt {
public:
    LauncherPrompt();
    ~LauncherPrompt();
    LauncherPrompt(const LauncherPrompt&) = delete;
    LauncherPrompt& operator=(const LauncherPrompt&) = delete;

private:
    QObject anchor_;  // lives on the GUI thread: the questions of other threads are queued to it
    MessageBoxPrompt boxes_;
    std::shared_ptr<GuiDialogService> service_;
    GuiThreadPrompt prompt_;
    Platform::IPrompt* previous_;
};

}  // namespace Vel
