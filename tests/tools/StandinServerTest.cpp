// ctest: threading
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "delivery/net/HttpClient.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"
#include "tools/standin-server/StandinServer.h"

namespace {

// Sends one raw request and reads the answer until the server closes, for at most 20 s without
// a byte; `closed` tells whether the server closed the connection.
std::string Exchange(std::uint16_t port, const std::string& request, bool* closed = nullptr) {
    // The 20 s receive limit bounds every recv below, so a server that neither answers nor closes
    // makes recv fail instead of hanging the test; in that case `closed` ends up false.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    const timeval limit{20, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect returns an empty answer and leaves `*closed` untouched, so callers see the
    // value they set before the call.
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return {};
    }
    ::send(s, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(s, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
    if (closed) *closed = n == 0;
    ::close(s);
    return answer;
}

// "Connection: close" asks for one answer and a close, which is what lets Exchange's
// read-until-close loop end promptly.
std::string Get(std::uint16_t port, const std::string& target, bool* closed = nullptr) {
    return Exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", closed);
}

// Takes everything after the first blank line. For example, "HTTP/1.1 200 OK\r\n…\r\n\r\nzipbytes"
// gives "zipbytes". An answer without a header end gives an empty body.
std::string BodyOf(const std::string& answer) {
    const auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

class StandinServerTest : public ::testing::Test {
protected:
    // secret.txt lies beside "site", outside the server's root, so the traversal cases below can
    // show it stays unreachable.
    void SetUp() override {
        dir_.Write("site/client_files/Data/X_ab.zip", "zipbytes");
        dir_.Write("site/dynamic_content/planets/a%b.pak_12", "content");
        dir_.Write("site/(fr)/trailstarter/terms-of-use/index.xml", "<html/>");
        dir_.Write("secret.txt", "outside");
        Standin::ServerConfig config;
        config.root = (dir_ / "site").string();
        server_ = std::make_unique<Standin::HttpServer>(config);
        server_->Start();
    }
    Vel::Test::TempDir dir_;
    std::unique_ptr<Standin::HttpServer> server_;
};

}  // namespace

TEST_F(StandinServerTest, TargetsAreMappedIntoTheRoot) {
    const auto port = server_->Port();
    const std::string self = "http://127.0.0.1:" + std::to_string(port);
    struct Case {
        std::string target;
        std::string body;  // "" for 404
    };
    // "%25" decodes to "%", and the query is dropped before the lookup. Both the raw ".." and the
    // percent-encoded ".." must stay inside the root. A folder and a missing file both give 404.
    const Case cases[] = {
        {"/client_files/Data/X_ab.zip", "zipbytes"},
        {"/client_files\\data\\x_ab.zip", "zipbytes"},       // "\" and another letter case
        {self + "/client_files/Data/X_ab.zip", "zipbytes"},  // absolute form
        {"/dynamic_content/planets/a%25b.pak_12?x=1", "content"},
        {"/client_files/../../secret.txt", ""},
        {"/client_files/%2e%2e/%2e%2e/secret.txt", ""},
        {"/client_files/Data", ""},
        {"/nothing", ""},
    };
    for (const auto& c : cases) {
        const std::string answer = Get(port, c.target);
        if (c.body.empty()) {
            // rfind(prefix, 0) == 0 is a starts-with test, because rfind from position 0 can only
            // match at 0.
            EXPECT_EQ(answer.rfind("HTTP/1.1 404", 0), 0u) << c.target;
        } else {
            EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << c.target;
            EXPECT_EQ(BodyOf(answer), c.body) << c.target;
        }
    }
    // A browser shows an XML page only when it is told the type.
    struct Typed {
        const char* target;
        const char* type;
    };
    for (const auto& t : {Typed{"/(fr)/trailstarter/terms-of-use/index.xml", "application/xml"},
                          Typed{"/client_files/Data/X_ab.zip", "application/octet-stream"}}) {
        const std::string answer = Get(port, t.target);
        EXPECT_NE(answer.find(std::string("\r\nContent-Type: ") + t.type + "\r\n"), std::string::npos) << answer;
    }
    // download_servers.xml is not written into the root. The server answers it with a list naming
    // its own BaseUrl.
    const std::string list = BodyOf(Get(port, "/download_servers.xml"));
    EXPECT_NE(list.find("<downloadServer>" + server_->BaseUrl() + "</downloadServer>"), std::string::npos) << list;

    const auto log = server_->RequestLog();
    // The log holds one entry per request, in order: 8 cases, 2 typed checks and 1 list, which
    // makes 11. log[2] is therefore the absolute-form case. Its raw target keeps the scheme and
    // host, while its path does not.
    ASSERT_EQ(log.size(), std::size(cases) + 3);
    EXPECT_EQ(log[2].target, self + "/client_files/Data/X_ab.zip");
    EXPECT_EQ(log[2].path, "/client_files/Data/X_ab.zip");
    EXPECT_EQ(log[0].connection, "close");
    // Each Get opens a new socket, so consecutive requests carry different connection ids.
    EXPECT_NE(log[0].connectionId, log[1].connectionId);
}

// The page the browser shows during every update check: one page for every language, which
// picks its text from the launcher's "lang" in the page itself.
TEST(StandinSite, ServesThePatchingPageForEveryLanguage) {
    Standin::ServerConfig config;
    // This uses the real site from the source tree, not the fixture's temporary one.
    config.root = TRAILSTARTER_SOURCE_DIR "/tools/standin-server/site";
    Standin::HttpServer server(config);
    server.Start();
    const std::string answer = Get(server.Port(), "/trailstarter/sf/patching.html?memory=4096&lang=DE&territoryid=0");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\nContent-Type: text/html; charset=utf-8\r\n"), std::string::npos);
    const std::string page = BodyOf(answer);
    for (const char* text :
         {"<title>Solvenda Frontier is being updated</title>", "EN: ['Solvenda Frontier is being updated'",
          "FR: ['Solvenda Frontier est en cours de mise à jour'", "DE: ['Solvenda Frontier wird aktualisiert'",
          "ES: ['Solvenda Frontier se está actualizando'"})
        EXPECT_NE(page.find(text), std::string::npos) << text;
}

TEST_F(StandinServerTest, FaultsChangeTheBody) {
    const auto port = server_->Port();
    const std::string path = "/client_files/Data/X_ab.zip";
    struct Case {
        const char* fault;
        std::string status;
        std::string body;
    };
    // The status faults keep the body. "flip" inverts the fifth byte, 'y' at index 4. "extra:3"
    // appends three 'X'. "truncate" leaves 4 of the 8 bytes here. "slow:3:1" only changes timing.
    const Case cases[] = {
        {"404", "404", "zipbytes"},        {"500", "500", "zipbytes"},
        {"status:299", "299", "zipbytes"}, {"flip", "200", std::string("zipb") + static_cast<char>(~'y') + "tes"},
        {"extra:3", "200", "zipbytesXXX"}, {"truncate", "200", "zipb"},
        {"slow:3:1", "200", "zipbytes"},
    };
    for (const auto& c : cases) {
        Standin::Fault fault;
        ASSERT_TRUE(Standin::ParseFault(c.fault, fault)) << c.fault;
        // The expectations assume each SetFault on the same path takes the place of the one set in
        // the previous iteration.
        server_->SetFault(path, fault);
        const std::string answer = Get(port, path);
        // In "HTTP/1.1 NNN …" the three status digits start at index 9.
        EXPECT_EQ(answer.substr(9, 3), c.status) << c.fault;
        EXPECT_EQ(BodyOf(answer), c.body) << c.fault;
    }
    Standin::Fault f;
    // These are refused: an empty text, a non-numeric status, "status:42" (while 299 is accepted),
    // a zero first field for slow or trickle, slow without its second field, and an unknown name.
    for (const char* bad : {"", "status:abc", "status:42", "slow:0:1", "slow:5", "trickle:0:1", "sometimes"})
        EXPECT_FALSE(Standin::ParseFault(bad, f)) << bad;
    ASSERT_TRUE(Standin::ParseFault("trickle:2:30", f));
    EXPECT_EQ(f.kind, Standin::FaultKind::kTrickle);
    EXPECT_EQ(f.chunk, 2u);
    EXPECT_EQ(f.intervalMs, 30u);
    ASSERT_TRUE(Standin::ParseFault("silent", f));
    EXPECT_EQ(f.kind, Standin::FaultKind::kSilent);
    // After ClearFaults the same path serves its plain content again.
    server_->ClearFaults();
    EXPECT_EQ(BodyOf(Get(port, path)), "zipbytes");
}

// A stall, a silence and a trickle (announced far longer than its body) hold the connection
// until Stop, which ends them.
TEST_F(StandinServerTest, StopEndsStalledAndIdleConnections) {
    const struct {
        Standin::FaultKind kind;
        const char* answerStart;  // what may have come before Stop
    } cases[] = {
        {Standin::FaultKind::kStall, "HTTP/1.1 200"},
        {Standin::FaultKind::kSilent, nullptr},
        {Standin::FaultKind::kTrickle, "HTTP/1.1 200 OK\r\nServer: standin-server\r\nContent-Length: 1073741832\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        Standin::ServerConfig config;
        config.root = (dir_ / "site").string();
        // Assigning to server_ destroys the previous case's server before the new one starts.
        server_ = std::make_unique<Standin::HttpServer>(config);  // a server of its own for each case
        server_->Start();
        Standin::Fault fault;
        fault.kind = c.kind;
        // "*" puts the fault on every path.
        server_->SetFault("*", fault);
        std::string answer;
        bool closed = false;
        // Get blocks until the server closes, so it runs on its own thread while this thread calls
        // Stop.
        std::thread client([&] { answer = Get(server_->Port(), "/client_files/Data/X_ab.zip", &closed); });
        // An idle keep-alive connection as well.
        const int idle = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(server_->Port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // Waits up to 2000 × 5 ms = 10 s for the request to be logged, so Stop hits a connection
        // already inside its fault rather than one still reading the request.
        for (int i = 0; i < 2000 && server_->RequestLog().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        server_->Stop();
        // If Stop left the connection open, join would wait out the 20 s receive limit, and
        // `closed` would stay false.
        client.join();  // within the exchange's receive limit
        ::close(idle);
        EXPECT_TRUE(closed) << "Stop left the stalled connection open";
        // Stop may come before or after the answer's first piece went out.
        if (c.answerStart == nullptr) {
            EXPECT_EQ(answer, "");
        } else {
            // Depending on timing, the client may have received nothing or a prefix of the answer,
            // but never anything else.
            EXPECT_TRUE(answer.empty() || answer.rfind(c.answerStart, 0) == 0) << answer;
        }
    }
}

TEST(StandinServerExecutable, ServesAGeneratedSiteFromTheCommandLine) {
    Vel::Test::TempDir dir;
    dir.Write("root/client_files.xml", "<files/>");
    const std::string logFile = (dir / "requests.log").string();
    Vel::Test::ChildProcess server(Vel::Test::ToolPath("standin-server"),
                                   {"--root", (dir / "root").string(), "--listen", "127.0.0.1:0", "--log", logFile,
                                    "--fault", "/missing.txt=500"});
    // With port 0 the system picks a free port. The first output line reports the actual address,
    // and the base URL is built from it.
    const std::string line = server.ReadLine();
    ASSERT_EQ(line.rfind("listening on 127.0.0.1:", 0), 0u)
        << line << " from " << Vel::Test::ToolPath("standin-server");
    const std::string base = "http://" + line.substr(std::string("listening on ").size()) + "/";
    std::string text;
    bool sent = false;
    // This fetches through the client's own HTTP code rather than the raw socket helper, so both
    // sides are exercised together.
    EXPECT_TRUE(HttpGetToString(VelURI(base + "client_files.xml", true), text, sent));
    EXPECT_EQ(text, "<files/>");
    server.Terminate();
    // Terminate must lead to a clean exit with code 0, which also flushes the request log read
    // next.
    EXPECT_EQ(server.Wait(), 0);
    const std::string log = Vel::Test::ReadFile(logFile);
    // Each logged line carries the status, method, path and the quoted user agent, whose start is
    // checked here.
    EXPECT_NE(log.find("status=200 GET /client_files.xml agent=\"Corvane/"), std::string::npos) << log;

    // ::1 is a loopback address too, written in brackets as in a URL.
    const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 loopback6{};
    loopback6.sin6_family = AF_INET6;
    loopback6.sin6_addr = in6addr_loopback;
    // Binding a probe socket to ::1 decides whether IPv6 loopback is available. Without it, the
    // IPv6 part is skipped.
    const bool hasIpv6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&loopback6), sizeof loopback6) == 0;
    if (probe >= 0) ::close(probe);
    if (hasIpv6) {
        Vel::Test::ChildProcess server6(Vel::Test::ToolPath("standin-server"),
                                        {"--root", (dir / "root").string(), "--listen", "[::1]:0"});
        const std::string line6 = server6.ReadLine();
        ASSERT_EQ(line6.rfind("listening on [::1]:", 0), 0u) << line6;
        // The port is taken after the last colon, because "[::1]" itself contains colons.
        loopback6.sin6_port = htons(static_cast<std::uint16_t>(std::stoi(line6.substr(line6.rfind(':') + 1))));
        const int s = ::socket(AF_INET6, SOCK_STREAM, 0);
        const timeval limit{20, 0};
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&loopback6), sizeof loopback6), 0);
        const std::string request = "GET /client_files.xml HTTP/1.1\r\nHost: [::1]\r\nConnection: close\r\n\r\n";
        ::send(s, request.data(), request.size(), MSG_NOSIGNAL);
        std::string answer;
        char buf[4096];
        for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
        ::close(s);
        EXPECT_EQ(BodyOf(answer), "<files/>") << answer;
        server6.Terminate();
        EXPECT_EQ(server6.Wait(), 0);
    }

    Vel::Test::ChildProcess refused(Vel::Test::ToolPath("standin-server"),
                                    {"--root", dir.Path().string(), "--listen", "10.1.2.3:0"});
    EXPECT_EQ(refused.Wait(), 1);
    Vel::Test::ChildProcess badFault(Vel::Test::ToolPath("standin-server"),
                                     {"--root", dir.Path().string(), "--fault", "/x=often"});
    EXPECT_EQ(badFault.Wait(), 2);
}
