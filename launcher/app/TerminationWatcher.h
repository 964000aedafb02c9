#pragma once
// The GUI thread's side of SIGTERM, SIGHUP and SIGINT (platform/TerminationSignals.h): a
// signal closes the launcher as the main window's close box does.
//
// Contract:
// - Made on the GUI thread after the QApplication; watches the notice descriptor with a
//   QSocketNotifier, so it acts when an event loop runs (the main window's, or that of any
//   modal dialog on top of it).
// - On the notice every open dialog is closed as its close box would close it, innermost
//   first and the main window last: a question answers its Cancel (a message box its escape
//   button: Cancel, No, or the only button), the language and terms dialogs end the start,
//   and the main window's close aborts the current worker. Any dialog shown later (a question
//   the close asks, or one asked for another thread) is closed the same way once its modal
//   loop runs. Each close is posted, never run inside another dialog's show.
// - IsEnding is true from the first signal on (also before the notice has been read); the
//   start-up asks it between its steps.
// - Nothing leaves its event handlers.

#include <QObject>

#include <memory>

class QSocketNotifier;
class QWidget;

namespace Vel {

class TerminationWatcher final : public QObject {
    Q_OBJECT
public:
    explicit TerminationWatcher(QObject* parent = nullptr);
    ~TerminationWatcher() override;

    static bool IsEnding();

    // Closes every open dialog as described; what the notice runs (tests call it directly).
    void CloseEverything();

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void OnNotice();
    static void PostClose(QWidget* window);

    std::unique_ptr<QSocketNotifier> notifier_;
    bool closing_ = false;
};

}  // namespace Vel
