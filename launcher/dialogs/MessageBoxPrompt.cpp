/*
 * Maps prompt buttons and icons to QMessageBox, maps its answer back, and shows the box on the GUI
 * thread. LauncherPrompt builds its members in declaration order: the anchor before the service
 * that queues to it, the boxes before the GuiThreadPrompt wrapping them. While it lives it is the
 * process prompt; its destructor shuts the service down before putting back the previous prompt.
 */
#include "launcher/dialogs/MessageBoxPrompt.h"
#include "launcher/controls/BreakableText.h"

#include <QApplication>
#include <QMessageBox>
#include <QThread>

namespace Vel {
namespace {

using Platform::PromptButtons;
using Platform::PromptIcon;

QMessageBox::StandardButtons ToQt(PromptButtons buttons) {
    switch (buttons) {
        case PromptButtons::Ok: return QMessageBox::Ok;
        case PromptButtons::OkCancel: return QMessageBox::Ok | QMessageBox::Cancel;
        case PromptButtons::RetryCancel: return QMessageBox::Retry | QMessageBox::Cancel;
        case PromptButtons::YesNo: return QMessageBox::Yes | QMessageBox::No;
        case PromptButtons::YesNoCancel: return QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
    }
    // A value outside the listed enumerators falls back to a box with OK only.
    return QMessageBox::Ok;
}

QMessageBox::Icon ToQt(PromptIcon icon) {
    switch (icon) {
        case PromptIcon::None: return QMessageBox::NoIcon;
        case PromptIcon::Information: return QMessageBox::Information;
        case PromptIcon::Warning: return QMessageBox::Warning;
        case PromptIcon::Error: return QMessageBox::Critical;
        case PromptIcon::Question: return QMessageBox::Question;
    }
    return QMessageBox::NoIcon;
}

int FromQt(int button) {
    switch (button) {
        case QMessageBox::Ok: return Platform::kIdOk;
        case QMessageBox::Retry: return Platform::kIdRetry;
        case QMessageBox::Yes: return Platform::kIdYes;
        case QMessageBox::No: return Platform::kIdNo;
        // Cancel, and any answer not listed above, maps to kIdCancel.
        default: return Platform::kIdCancel;
    }
}

}  // namespace

int MessageBoxPrompt::Show(const std::string& text, const std::string& caption, PromptButtons buttons,
                           PromptIcon icon) {
    auto* app = QCoreApplication::instance();
    // No user interface to ask, or not its thread: GuiThreadPrompt brings questions here.
    if (app == nullptr || QThread::currentThread() != app->thread()) return Platform::kIdCancel;
    // The text is set afterwards so that BreakLongWords measures with the box's own font and
    // width.
    QMessageBox box(ToQt(icon), QString::fromStdString(caption), QString(), ToQt(buttons));
    // A word too long for the box's line (an address with a long token) breaks anywhere
    // instead of being cut at the box's edge.
    box.setText(BreakLongWords(QString::fromStdString(text), box.fontMetrics(), LongWordWidth(box)));
    return FromQt(box.exec());
}

LauncherPrompt::LauncherPrompt()
    : service_(std::make_shared<GuiDialogService>(&anchor_)),
      prompt_(boxes_, service_),
      previous_(&Platform::GetPrompt()) {
    Platform::SetPrompt(&prompt_);
}

LauncherPrompt::~LauncherPrompt() {
    // Waiters are released first, so they return kIdCancel before anything is torn down. The
    // anchor, declared first, is destroyed last, and its queued dialogs are dropped with it.
    service_->Shutdown();
    Platform::SetPrompt(previous_);
}

}  // namespace Vel
