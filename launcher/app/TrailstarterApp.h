#pragma once
// The application object: declares the command line, starts the runtime, handles the special
// start modes, enforces the single instance, settles language and terms, starts the services,
// runs the main window, stops the services in order and restarts after a self-update.
//
// Contract: constructed and run on the main thread after the QApplication exists. InitInstance
// runs the whole life of the launcher and always returns false; ExitInstance follows it and
// gives the process's exit status (8 bits). One instance per process (the runtime starts once).
// Only an instance object that another process holds counts as a running instance; one that
// cannot be made (no private runtime folder, see platform/InstanceObject.h) ends the start with
// the folder and the system's reason.
// SIGTERM, SIGHUP and SIGINT close the launcher as the main window's close does (see
// TerminationWatcher.h): a start not yet at its main window ends at its next step, the services
// that run stop in their order, and no restart follows. ExitInstance then gives 0; only the
// bound of platform/TerminationSignals.h or a second signal ends the process with 128 + the
// signal.

#include <memory>
#include <string>
#include <vector>

#include "launcher/app/StartupServices.h"

namespace Vel {

class ActivationListener;

class CTrailstarterApp {
public:
    // `arguments` is the command line without the program's path, copied before Qt saw it.
    CTrailstarterApp(IStartupServices& services, std::vector<std::string> arguments);
    ~CTrailstarterApp();

    bool InitInstance();
    int ExitInstance();

    // Brings the running instance's window to the front, or says that it is running.
    static void ActivateRunningInstance();

private:
    IStartupServices& services_;
    std::vector<std::string> arguments_;
    std::unique_ptr<ActivationListener> activationListener_;
};

int RunTrailstarter(int argc, char** argv);

}  // namespace Vel
