#include "launcher/app/TerminationWatcher.h"

#include "launcher/controls/SlotGuard.h"
#include "launcher/window/TrailstarterDlg.h"
#include "platform/TerminationSignals.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QPointer>
#include <QSocketNotifier>
#include <QWidget>

#include <unistd.h>

#include <vector>

namespace Vel {

TerminationWatcher::TerminationWatcher(QObject* parent) : QObject(parent) {
    const int fd = Platform::TerminationNoticeFd();
    if (fd >= 0) {
        notifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { OnNotice(); });
    }
}

TerminationWatcher::~TerminationWatcher() {
    if (closing_ && QCoreApplication::instance() != nullptr) QCoreApplication::instance()->removeEventFilter(this);
}

bool TerminationWatcher::IsEnding() { return Platform::TerminationSignalReceived() != 0; }

void TerminationWatcher::OnNotice() {
    // Whatever fails here, the watch thread's bound still ends the process.
    GuardSlot("termination notice", [this] {
        unsigned char received[16];
        while (::read(notifier_->socket(), received, sizeof received) > 0) {
        }
        notifier_->setEnabled(false);  // one close; a further signal ends the process itself
        CloseEverything();
    });
}

void TerminationWatcher::CloseEverything() {
    if (!closing_) {
        closing_ = true;
        if (QCoreApplication::instance() != nullptr) QCoreApplication::instance()->installEventFilter(this);
    }
    // The questions and other dialogs first, so that the main window's close, which may ask a
    // question of its own, comes after them.
    std::vector<QWidget*> mainWindows;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (!window->isVisible() || qobject_cast<QDialog*>(window) == nullptr) continue;
        if (qobject_cast<CTrailstarterDlg*>(window) != nullptr) {
            mainWindows.push_back(window);
            continue;
        }
        PostClose(window);
    }
    for (QWidget* window : mainWindows) PostClose(window);
}

void TerminationWatcher::PostClose(QWidget* window) {
    QPointer<QWidget> target(window);
    QMetaObject::invokeMethod(
        window,
        [target] {
            // A dialog's close handler that throws must not cross this event.
            GuardSlot("closing a window at termination", [&] {
                if (target && target->isVisible()) target->close();
            });
        },
        Qt::QueuedConnection);
}

bool TerminationWatcher::eventFilter(QObject* watched, QEvent* e) {
    // A dialog shown after the close began: a question of the close itself, or one another
    // thread asked for. Closed once its modal loop runs (a close inside its show would leave
    // that loop waiting).
    if (closing_ && e->type() == QEvent::Show && watched->isWidgetType()) {
        auto* widget = static_cast<QWidget*>(watched);
        GuardSlot("termination's window watch", [&] {
            if (widget->isWindow() && qobject_cast<QDialog*>(widget) != nullptr) PostClose(widget);
        });
    }
    return false;
}

}  // namespace Vel
