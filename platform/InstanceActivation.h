#pragma once
// Raising the running instance: the instance that holds its single-instance object listens on
// a local socket named after the object; a second start sends "activate" and the first brings
// its active window to the front and answers "ok".
//
// Contract:
// - RequestActivation asks over that socket, from any process and thread, with or without a
//   user interface: first in the primary runtime folder, then in each other runtime folder
//   (InstanceObject.h), as the running instance may have started while the user's runtime
//   folder was missing, or had it taken away since. It waits at most timeoutMs for each step
//   (connect, send, each part of the answer) in each folder where a socket answers a connect,
//   and returns true only when a listener answered "ok".
// - Listening is the user interface's: the launcher's ActivationListener
//   (launcher/app/ActivationListener.h) answers while its application runs. A process without
//   one has nobody listening, so RequestActivation from a second start is false and that start
//   says that the launcher is running.
// - The listener's socket lives in the primary runtime folder (InstanceObject.h), the one that
//   stays from one start to the next, as "<object name>.sock"; a name that would not fit a
//   socket address is replaced by 16 hex digits of its hash. With no runtime folder there is no
//   socket: ActivationSocketPath is empty, nobody listens and RequestActivation is false.

#include <string>

namespace Vel::Platform {

std::string ActivationSocketPath(const std::string& objectName);

bool RequestActivation(const std::string& objectName, int timeoutMs = 2000);

}  // namespace Vel::Platform
