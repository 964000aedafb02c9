// SIGTERM, SIGHUP and SIGINT: the watch thread's notice, its bound and the second signal (each
// in a forked child, since they end the process), and the GUI side that closes every open
// dialog as its close box would.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QMessageBox>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "launcher/app/TerminationWatcher.h"
#include "launcher/dialogs/ErrorDlg.h"
#include "launcher/dialogs/GuiDialogService.h"
#include "launcher/dialogs/MessageBoxPrompt.h"
#include "platform/Prompt.h"
#include "platform/TerminationSignals.h"
#include "tests/support/IsolatedSettings.h"
#include "tests/support/ModalAnswer.h"
#include "tests/support/PumpUntil.h"
#include "tests/support/QtApp.h"

namespace {

using namespace std::chrono_literals;

// Runs body in a forked child and gives its exit code (-1: ended by a signal, -2: did not end
// within the limit, then killed).
template <class F>
int InChild(F body, std::chrono::milliseconds limit = 20s) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        body();
        ::_exit(99);
    }
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -2;
        }
        ::poll(nullptr, 0, 5);  // bounded poll on the child's end
    }
}

// In the child: waits up to 10 s for the notice; its byte, or 0.
int AwaitNotice() {
    pollfd watched{Vel::Platform::TerminationNoticeFd(), POLLIN, 0};
    if (::poll(&watched, 1, 10000) != 1) return 0;
    unsigned char sig = 0;
    return ::read(watched.fd, &sig, 1) == 1 ? sig : 0;
}

[[noreturn]] void WaitForTheEnd() {
    for (;;) ::pause();
}

TEST(TerminationSignals, TheFirstSignalIsANoticeTheBoundOrASecondOneEndsWithItsStatus) {
    // A close that finishes in time leaves the status to the program.
    EXPECT_EQ(InChild([] {
                  if (!Vel::Platform::InstallTerminationSignals(30s)) ::_exit(2);
                  ::kill(::getpid(), SIGHUP);
                  const int notice = AwaitNotice();
                  ::_exit(notice == SIGHUP && Vel::Platform::TerminationSignalReceived() == SIGHUP ? 0 : 3);
              }),
              0);
    // A close that never finishes: the bound ends it with the first signal's status.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(InChild([] {
                  if (!Vel::Platform::InstallTerminationSignals(300ms)) ::_exit(2);
                  ::kill(::getpid(), SIGTERM);
                  if (AwaitNotice() != SIGTERM) ::_exit(3);
                  WaitForTheEnd();
              }),
              128 + SIGTERM);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    // A second signal while closing ends it at once, long before the bound, with its own status.
    EXPECT_EQ(InChild(
                  [] {
                      if (!Vel::Platform::InstallTerminationSignals(60s)) ::_exit(2);
                      ::kill(::getpid(), SIGTERM);
                      if (AwaitNotice() != SIGTERM) ::_exit(3);
                      ::kill(::getpid(), SIGINT);
                      WaitForTheEnd();
                  },
                  30s),
              128 + SIGINT);
}

class TerminationWatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        Vel::Test::App();
        boxes_ = std::make_unique<Vel::LauncherPrompt>();  // the launcher's real message boxes
    }
    // A fallback that closes whatever is still open, so that a broken watcher fails the test
    // instead of hanging it.
    void ArmFallback() {
        fallback_.setInterval(10000);
        fallback_.callOnTimeout([this] {
            fallbackUsed_ = true;
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (!w->isVisible()) continue;
                if (auto* box = qobject_cast<QMessageBox*>(w))
                    box->done(QMessageBox::Ok);
                else if (auto* dialog = qobject_cast<QDialog*>(w))
                    dialog->done(12345);
            }
        });
        fallback_.start();
    }
    QTimer fallback_;
    bool fallbackUsed_ = false;
    std::unique_ptr<Vel::LauncherPrompt> boxes_;
};

TEST_F(TerminationWatcherTest, OpenQuestionsAndThoseAskedLaterAnswerTheirCancel) {
    struct Case {
        const char* name;
        Vel::Platform::PromptButtons buttons;
        int expected;
    };
    const Case cases[] = {
        {"yes or no", Vel::Platform::PromptButtons::YesNo, Vel::Platform::kIdNo},
        {"retry or cancel", Vel::Platform::PromptButtons::RetryCancel, Vel::Platform::kIdCancel},
        {"yes, no or cancel", Vel::Platform::PromptButtons::YesNoCancel, Vel::Platform::kIdCancel},
        {"ok alone", Vel::Platform::PromptButtons::Ok, Vel::Platform::kIdOk},
    };
    // The first question is open when the close begins; the later ones are asked after it.
    auto watcher = std::make_unique<Vel::TerminationWatcher>();
    ArmFallback();
    QTimer::singleShot(0, watcher.get(), [&] { watcher->CloseEverything(); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Vel::Platform::ShowPrompt("Sure?", c.buttons, Vel::Platform::PromptIcon::Question), c.expected);
    }
    EXPECT_FALSE(fallbackUsed_);
    watcher.reset();
}

TEST_F(TerminationWatcherTest, ADialogShownForAnotherThreadAnswersCancelToThatThread) {
    QObject anchor;
    auto service = std::make_shared<Vel::GuiDialogService>(&anchor);
    const auto previous = Vel::SetProcessDialogService(service);
    auto watcher = std::make_unique<Vel::TerminationWatcher>();
    ArmFallback();
    std::atomic<int> answer{-1};
    // The close begins from inside the dialog's own modal loop, once it shows.
    Vel::Test::ModalAnswer<Vel::VelErrorDlg> closeWhenShown([&](Vel::VelErrorDlg&) { watcher->CloseEverything(); });
    std::thread asking([&] { answer = Vel::RunErrorDialog(1262, "", false, nullptr); });
    EXPECT_TRUE(Vel::Test::PumpUntil([&] { return answer.load() != -1; }, 20s));
    EXPECT_TRUE(closeWhenShown.Answered());
    asking.join();
    EXPECT_EQ(answer.load(), Vel::VelErrorDlg::kCancel);
    EXPECT_FALSE(fallbackUsed_);
    watcher.reset();
    service->Shutdown();
    Vel::SetProcessDialogService(previous);
}

}  // namespace
