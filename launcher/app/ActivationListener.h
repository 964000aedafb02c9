#pragma once
// The running instance's side of its activation (platform/InstanceActivation.h): it listens on
// the object's activation socket and raises the launcher's window when a second start asks.
//
// Contract:
// - Lives on the GUI thread (it is a Qt object); made after the QApplication, by the instance
//   that holds the single-instance object.
// - On the line "activate" it raises the application's active window, else its first visible
//   top-level window, and answers "ok"; any other line gets no answer. Either way it then
//   closes the connection, as it does when 64 bytes come without a line end.
// - A socket left at the path is stale (we hold the instance object) and is replaced; the
//   socket is private to the user. With no runtime folder there is no socket: IsListening is
//   false and a second start says that the launcher is running.
// - Nothing leaves its event handlers.

#include <memory>
#include <string>

class QLocalServer;

namespace Vel {

class ActivationListener {
public:
    explicit ActivationListener(const std::string& objectName);
    ~ActivationListener();
    ActivationListener(const ActivationListener&) = delete;
    ActivationListener& operator=(const ActivationListener&) = delete;
    bool IsListening() const;

private:
    std::unique_ptr<QLocalServer> server_;
};

}  // namespace Vel
