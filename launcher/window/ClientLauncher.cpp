/*
 * Starts the game client as a separate process and watches it from a worker thread until it ends.
 * The chooser decides the switches and whether the 32- or 64-bit build runs. LaunchClient checks
 * the executable, starts it in a new session and hands its pid to StartClientMonitor. The monitor
 * thread shares an atomic flag with the launcher: StopMonitor clears it and joins the thread,
 * which then leaves without posting ClientEnded.
 */
#include "launcher/window/ClientLauncher.h"

#include "delivery/workers/MainWindowMessages.h"
#include "delivery/update/UpdateManager.h"
#include "foundation/core/AppEnvironment.h"
#include "foundation/text/LocalizedStrings.h"
#include "foundation/files/Paths.h"
#include "foundation/runtime/ProcessRuntime.h"
#include "foundation/threads/Thread.h"
#include "launcher/toolsheet/ClientOptionsPage.h"
#include "platform/InstanceObject.h"
#include "platform/Process.h"
#include "platform/Prompt.h"

#include <sstream>

namespace Vel {

std::string ClientExecutablePath(bool use64, const std::string& nameSuffix) {
    // Example: use64 true with suffix "_d" gives "bin64/Solvenda_d", relative to the current
    // folder.
    return std::string(use64 ? "bin64/" : "bin32/") + "Solvenda" + nameSuffix;
}

std::vector<std::string> ClientArguments(const std::string& switches) {
    // Splits on whitespace with no quoting: "-a  -b" gives {"--run", "-a", "-b"}, and a quoted "x
    // y" becomes two words.
    std::vector<std::string> arguments{"--run"};
    std::istringstream in(switches);
    for (std::string word; in >> word;) arguments.push_back(word);
    return arguments;
}

ClientLauncher::ClientLauncher(std::function<Choice()> chooser) : chooser_(std::move(chooser)) {
    if (!chooser_) {
        chooser_ = [] {
            VelClientOptionsDlg page;
            Choice choice;
            choice.switches = page.GetLaunchArguments();
            // The 64-bit client is used only when IsWow64 holds and the option is set.
            choice.use64 = IsWow64() && page.GetUse64bitClient();
            return choice;
        };
    }
}

ClientLauncher::~ClientLauncher() {
    // Exceptions are swallowed so the destructor never throws while stopping the thread.
    try {
        StopMonitor();
    } catch (...) {
    }
}

bool ClientLauncher::LaunchClient(QWidget*) {
    const Choice choice = chooser_();
    const std::string folder = GetCurrentDir(false, false);
    const std::string path = ClientExecutablePath(choice.use64, GetExeNameSuffix());
    const std::string absolute = JoinPath(folder, path);
    if (!FileExists(absolute)) {
        Platform::ShowPrompt(
            "Client executable not found.\nPlease restart Solvenda Frontier and try again.\nFile: " + path,
            Platform::PromptButtons::Ok, Platform::PromptIcon::None);
        // A missing executable still posts ClientEnded with 0, as a failed StartProcess does
        // below.
        PostMainWindowMessage(MainWindowMessage::ClientEnded, 0);
        return false;
    }
    Platform::ProcessStart start;
    start.program = absolute;
    start.arguments = ClientArguments(choice.switches);
    start.workingDirectory = folder;
    start.newSession = true;  // the game outlives whatever ends the launcher's process group
    const pid_t pid = Platform::StartProcess(start);
    if (pid <= 0) {
        PostMainWindowMessage(MainWindowMessage::ClientEnded, 0);
        return false;
    }
    StartClientMonitor(pid);
    return true;
}

void ClientLauncher::StartClientMonitor(pid_t pid) {
    // StopMonitor joins any previous monitor before the new one starts. Each monitor gets a fresh
    // flag, so clearing an old one never stops the new thread.
    UpdateManager::SetClientRunning();
    StopMonitor();
    active_ = std::make_shared<std::atomic<bool>>(true);
    monitor_ = std::make_shared<VelThread>(
        [pid, name = UpdateManager::ClientInstanceObjectName(), active = active_, poll = pollMs_] {
            try {
                Monitor(pid, name, active, poll);
            } catch (...) {
                // The client is simply no longer watched.
            }
        },
        "SolvendaMonitor", VelThread::kKindWorker);
    monitor_->Start();
}

void ClientLauncher::StopMonitor() {
    if (active_) active_->store(false);
    if (monitor_) monitor_->Join();
    monitor_.reset();
}

void ClientLauncher::Monitor(pid_t pid, std::string objectName, std::shared_ptr<std::atomic<bool>> active, int pollMs) {
    ApplyThreadUiLanguage();
    bool seen = false;
    bool reaped = false;
    int status = 0;
    // WaitForChildFor with pollMs also serves as the loop's pause. seen turns true the first time
    // the client's instance object exists.
    while (active->load()) {
        const bool held = Platform::InstanceObject::Exists(objectName);
        if (held) seen = true;
        if (seen && !held) {
            // The client let its object go; it normally ends right after.
            reaped = Platform::WaitForChildFor(pid, pollMs, status) != Platform::ChildWait::Running;
            break;
        }
        const Platform::ChildWait wait = Platform::WaitForChildFor(pid, pollMs, status);
        if (wait != Platform::ChildWait::Running) {
            reaped = true;
            break;
        }
    }
    if (!active->load()) return;  // the window goes: nobody waits for the message
    UpdateManager::OnClientExited();
    // The message carries 1 when the client's object was ever seen and 0 when the client ended
    // before creating it.
    PostMainWindowMessage(MainWindowMessage::ClientEnded, seen ? 1 : 0);
    // A client that let its object go but still runs is reaped when it ends.
    while (!reaped && active->load()) {
        if (Platform::WaitForChildFor(pid, pollMs, status) != Platform::ChildWait::Running) reaped = true;
    }
    // When a stop comes before the child is reaped, one last wait of 0 ms is made.
    if (!reaped) Platform::WaitForChildFor(pid, 0, status);
}

}  // namespace Vel
