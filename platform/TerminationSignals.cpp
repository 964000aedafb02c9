/*
 * Turns SIGTERM, SIGHUP and SIGINT into a request to close that must finish within a time bound.
 * The handler records the first signal in g_first and writes each signal's number as one byte to
 * the signal pipe. The detached watch thread is the only reader of that pipe: it forwards the
 * first byte to the notice pipe and arms a deadline g_boundMs ahead. A further byte, or the
 * deadline passing, ends the process through End. Install sets the bound and both pipes, then
 * starts the thread, and only then installs the handlers, so a handler never writes to a pipe that
 * is not yet open.
 */
#include "platform/TerminationSignals.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/Environment.h"

namespace Vel::Platform {
namespace {

// Only lock-free atomics may be touched from a signal handler.
static_assert(std::atomic<int>::is_always_lock_free, "the handler stores to it");

constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};

std::atomic<int> g_first{0};
std::atomic<bool> g_installed{false};
bool g_installResult = false;
std::int64_t g_boundMs = 0;  // written before the watch thread starts
int g_signalPipe[2] = {-1, -1};
int g_noticePipe[2] = {-1, -1};

void OnTerminationSignal(int sig) {
    const int saved = errno;
    int none = 0;
    // The exchange succeeds only while g_first is 0, so later signals leave the first one's number
    // in place.
    g_first.compare_exchange_strong(none, sig);
    const unsigned char byte = static_cast<unsigned char>(sig);
    // The pipe is non-blocking, so if it is full the write fails at once instead of stalling the
    // handler.
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &byte, 1);
    errno = saved;
}

std::int64_t NowMs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // The monotonic clock keeps changes to the wall clock from shortening or stretching the bound.
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Async-signal-safe text output: the watch thread may run while the process exits.
void WriteText(const char* text) {
    std::size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, text, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        left -= static_cast<std::size_t>(n);
    }
}

void WriteNumber(int value) {
    char digits[12];
    char* p = digits + sizeof digits;
    *--p = '\0';
    // Digits are filled from the end backwards: for 15, '5' is written and then '1', leaving p at
    // "15".
    do {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 && p > digits);
    WriteText(p);
}

// The exit status is 128 plus the signal, so SIGTERM (15) gives 143. _exit skips atexit handlers
// and stream flushing.
[[noreturn]] void End(int sig, const char* why) {
    WriteText("Trailstarter: ");
    WriteText(why);
    WriteText("; ended by signal ");
    WriteNumber(sig);
    WriteText(".\n");
    ::_exit(128 + sig);
}

void* Watch(void*) {
    int first = 0;
    std::int64_t deadline = 0;
    for (;;) {
        // Before the first signal the poll waits indefinitely; after it, the timeout is the time
        // left, clamped to int range.
        int timeout = -1;
        if (first != 0) {
            const std::int64_t left = deadline - NowMs();
            if (left <= 0) End(first, "the close did not finish in time");
            timeout = static_cast<int>(left > 0x7fffffff ? 0x7fffffff : left);
        }
        pollfd watched{g_signalPipe[0], POLLIN, 0};
        const int ready = ::poll(&watched, 1, timeout);
        // After a timeout the loop runs again, finds no time left and ends the process.
        if (ready <= 0) continue;  // the bound (checked above), or EINTR
        unsigned char received[16];
        const ssize_t n = ::read(g_signalPipe[0], received, sizeof received);
        // One read can return several signals. For {15, 2}, first becomes 15, then 2 ends the
        // process with status 130.
        for (ssize_t i = 0; i < n; ++i) {
            const int sig = received[i];
            if (first != 0) End(sig, "a second signal came while closing");
            first = sig;
            deadline = NowMs() + g_boundMs;
            [[maybe_unused]] const ssize_t w = ::write(g_noticePipe[1], &received[i], 1);
        }
    }
}

bool Install(std::chrono::milliseconds bound) {
    g_boundMs = bound.count();
    // O_CLOEXEC keeps the pipes out of child processes, and O_NONBLOCK keeps writes from blocking.
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    if (::pipe2(g_noticePipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;

    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return false;
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Signals are caught by the handlers on every other thread; this one only waits.
    sigset_t all;
    sigset_t previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t thread;
    const bool started = ::pthread_create(&thread, &attr, &Watch, nullptr) == 0;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::pthread_attr_destroy(&attr);
    if (!started) return false;

    struct sigaction action {};
    action.sa_handler = &OnTerminationSignal;
    ::sigemptyset(&action.sa_mask);
    // While a handler runs, all three signals are blocked, so a second one waits until the first
    // handler has returned.
    for (int sig : kSignals) ::sigaddset(&action.sa_mask, sig);
    action.sa_flags = SA_RESTART;
    bool all_set = true;
    for (int sig : kSignals) {
        if (::sigaction(sig, &action, nullptr) != 0) all_set = false;
        // A signal blocked by whoever started us would never reach the handler.
        sigset_t one;
        ::sigemptyset(&one);
        ::sigaddset(&one, sig);
        ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    }
    return all_set;
}

}  // namespace

std::chrono::milliseconds TerminationBoundFromEnvironment() {
    const std::optional<std::string> value = EnvironmentValue("TRAILSTARTER_TERMINATION_BOUND_MS");
    if (!value) return kTerminationBound;
    const char* text = value->c_str();
    const char* end = text + value->size();
    long long ms = 0;
    const auto [rest, error] = std::from_chars(text, end, ms);
    // "250" is accepted. "250ms" stops parsing before the end and "50" is below 100, so both give
    // the default.
    if (error != std::errc() || rest != end || ms < 100 || ms > 600000) return kTerminationBound;
    return std::chrono::milliseconds(ms);
}

bool InstallTerminationSignals(std::chrono::milliseconds bound) {
    // Only the first caller runs Install; later calls return its stored result.
    if (g_installed.exchange(true)) return g_installResult;
    g_installResult = Install(bound);
    return g_installResult;
}

int TerminationNoticeFd() { return g_noticePipe[0]; }

int TerminationSignalReceived() { return g_first.load(); }

}  // namespace Vel::Platform
