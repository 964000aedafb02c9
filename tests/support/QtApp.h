#pragma once
// The one QApplication of a Qt test executable, made at the first call. It is not a static
// object: Qt's own statics (the input devices) must not outlive it at exit. It lives until
// EndApp, or to the end of the process. Only the main thread, which runs the tests, may call
// these. For tests only.

#include <QApplication>

namespace Vel::Test {

inline QApplication*& AppInstance() {
    static QApplication* app = nullptr;
    return app;
}

inline QApplication& App() {
    static int argc = 1;
    static char name[] = "trailstarter-tests";
    static char* argv[] = {name, nullptr};
    QApplication*& app = AppInstance();
    if (app == nullptr) app = new QApplication(argc, argv);
    return *app;
}

// Destroys the application after the last test, as a program's main does: an executable that
// starts the browser engine must, because the engine stops its threads only then, and a thread
// of it still running while the process's statics are destroyed corrupts the heap at exit.
inline void EndApp() {
    delete AppInstance();
    AppInstance() = nullptr;
}

}  // namespace Vel::Test
