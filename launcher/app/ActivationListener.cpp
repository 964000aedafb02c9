/*
 * Lets another launch of the program bring this one forward. The constructor listens on a per-user
 * local socket named from the object name, and a client that sends the line "activate" gets the
 * window raised and "ok" back. Sockets delete themselves once disconnected, and each complete line
 * ends its connection.
 */
#include "launcher/app/ActivationListener.h"

#include <QApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QWidget>

#include "platform/InstanceActivation.h"

namespace Vel {
namespace {

// Prefers the active window, else the first visible top-level widget; showNormal undoes minimizing
// before the window is raised.
void RaiseWindow() {
    QWidget* window = QApplication::activeWindow();
    if (window == nullptr) {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->isVisible()) {
                window = w;
                break;
            }
        }
    }
    if (window == nullptr) return;
    window->showNormal();
    window->raise();
    window->activateWindow();
}

}  // namespace

ActivationListener::ActivationListener(const std::string& objectName) : server_(std::make_unique<QLocalServer>()) {
    const std::string socketPath = Platform::ActivationSocketPath(objectName);
    if (socketPath.empty()) return;  // no runtime folder: nobody can ask us anyway
    const QString path = QString::fromStdString(socketPath);
    QLocalServer::removeServer(path);  // we hold the instance object: any socket there is stale
    // Only the same user may connect.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // On failure IsListening stays false.
    if (!server_->listen(path)) return;
    QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [server = server_.get()] {
        while (QLocalSocket* socket = server->nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket] {
                // A Qt slot: nothing may leave it.
                try {
                    if (!socket->canReadLine()) {
                        // A partial line waits for more data, but past 64 bytes the connection is
                        // closed.
                        if (socket->bytesAvailable() > 64) socket->disconnectFromServer();
                        return;
                    }
                    // trimmed drops the line end before the comparison.
                    if (socket->readLine(64).trimmed() == "activate") {
                        RaiseWindow();
                        socket->write("ok\n");
                        socket->flush();
                    }
                } catch (...) {
                }
                socket->disconnectFromServer();
            });
        }
    });
}

ActivationListener::~ActivationListener() = default;

bool ActivationListener::IsListening() const { return server_->isListening(); }

}  // namespace Vel
