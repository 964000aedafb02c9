#pragma once
// An HTTP proxy stand-in on 127.0.0.1, port chosen by the system: it reads each request (a
// plain one in absolute form, or CONNECT for a tunnel), records its request line, answers
// with the status and body it was given ("Proxy-Authenticate" with 407) and closes the
// connection. It forwards nothing. One thread serves the connections one after another;
// the destructor stops and joins it. RequestLines may be read from any thread.

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Vel::Test {

class StandinProxy {
public:
    // Throws std::runtime_error when it cannot listen.
    explicit StandinProxy(unsigned status, std::string body = {});
    ~StandinProxy();
    StandinProxy(const StandinProxy&) = delete;
    StandinProxy& operator=(const StandinProxy&) = delete;

    std::uint16_t Port() const noexcept { return port_; }
    // "http://127.0.0.1:PORT"
    std::string Url() const;
    std::vector<std::string> RequestLines() const;

private:
    void Serve();
    void Answer(int connection);

    const unsigned status_;
    const std::string body_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::thread thread_;
};

}  // namespace Vel::Test
