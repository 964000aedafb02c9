/*
 * Serves a one-shot HTTP answer on a loopback listener whose port the system picks. The
 * constructor binds and listens, reads back the port, and only then starts the serving thread.
 * That thread accepts one connection at a time and reads it up to the end of its headers. It
 * records the first line under the mutex, sends the fixed status and body, and closes the
 * connection. The destructor shuts the listener down so the blocked accept fails and the loop
 * ends, then joins the thread.
 */
#include "tests/support/StandinProxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <stdexcept>

namespace Vel::Test {

// The address's port is left zero by the value-initialisation, so bind takes any free port and
// getsockname below reports which one.
StandinProxy::StandinProxy(unsigned status, std::string body) : status_(status), body_(std::move(body)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 ||
        ::listen(listener_, 16) != 0) {
        // The destructor never runs when the constructor throws, so a socket that was made but
        // could not bind or listen is closed here.
        if (listener_ >= 0) ::close(listener_);
        throw std::runtime_error("StandinProxy: cannot listen");
    }
    socklen_t length = sizeof in;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&in), &length);
    port_ = ntohs(in.sin_port);
    // Started last, so the thread never sees listener_ before it listens.
    thread_ = std::thread([this] { Serve(); });
}

// The listener is closed only after the join, while Serve can no longer be inside accept4 on it.
StandinProxy::~StandinProxy() {
    ::shutdown(listener_, SHUT_RDWR);  // wakes the accept
    thread_.join();
    ::close(listener_);
}

std::string StandinProxy::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> StandinProxy::RequestLines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

void StandinProxy::Serve() {
    for (;;) {
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // Any accept failure, including the one the destructor's shutdown causes, ends the thread.
        if (connection < 0) return;
        Answer(connection);
        ::close(connection);
    }
}

void StandinProxy::Answer(int connection) {
    // A client that never finishes its headers makes recv fail after ten seconds, and the single
    // thread goes on to the next connection.
    const timeval limit{10, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        // A connection closed, failed or timed out before the blank line gets no answer and leaves
        // no line.
        if (n <= 0) return;
        request.append(buffer, static_cast<std::size_t>(n));
    }
    {
        std::lock_guard lock(mutex_);
        // The text up to the first CRLF, such as "CONNECT host:443 HTTP/1.1".
        lines_.push_back(request.substr(0, request.find("\r\n")));
    }
    std::string answer = "HTTP/1.1 " + std::to_string(status_) + " Stand-in\r\n";
    if (status_ == 407) answer += "Proxy-Authenticate: Basic realm=\"standin\"\r\n";
    // The connection is closed after this one answer, so the header says so.
    answer += "Content-Length: " + std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
    ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
}

}  // namespace Vel::Test
