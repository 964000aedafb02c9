// ctest: threading
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <cstdlib>
#include <thread>

#include "delivery/jobs/ThreadJob.h"
#include "delivery/net/HttpClient.h"
#include "foundation/core/SystemErrorText.h"
#include "foundation/text/LocalizedStrings.h"
#include "foundation/time/Clock.h"
#include "platform/LastError.h"
#include "platform/NetworkErrors.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/StandinProxy.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/Trickle.h"
#include "tools/standin-server/StandinServer.h"

using namespace Vel::Platform;
using Standin::Fault;
using Standin::FaultKind;

namespace {

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // a.bin holds the short Body() text; big.bin holds 2048 bytes, which the stall, truncate
        // and reset faults cut after its first 1024.
        dir_.Write("files/a.bin", Body());
        dir_.Write("files/big.bin", std::string(2048, 'b'));
        Standin::ServerConfig config;
        // The server's root is the files subfolder, so a path such as "a.bin" given to Url names
        // files/a.bin.
        config.root = (dir_ / "files").string();
        server_ = std::make_unique<Standin::HttpServer>(config);
        server_->Start();
    }

    static std::string Body() { return "hello from the stand-in server"; }
    // The path is appended to BaseUrl() unchanged, so callers pass it without a leading slash.
    VelURI Url(const std::string& path) const { return VelURI(server_->BaseUrl() + path, true); }

    // GET into a string; returns the request's result.
    bool Get(const std::string& path, std::string& body, bool& sent, const HttpRequestOptions& options = {}) {
        // Cleared first so that a test reusing one string sees only this request's bytes.
        body.clear();
        return HttpGet(
            Url(path),
            [&](const char* d, std::size_t n) {
                // Returning true keeps the transfer going; a sink that returns false cancels it,
                // as RefusingSinkFailsTheRequestThatWasSent shows.
                body.append(d, n);
                return true;
            },
            options, sent);
    }

    Vel::Test::TempDir dir_;
    std::unique_ptr<Standin::HttpServer> server_;
};

// Makes the server answer a path with the given status.
Fault Status(unsigned status) {
    Fault f;
    f.kind = FaultKind::kStatus;
    f.status = status;
    return f;
}

// Makes the server answer a path with a redirect status and a Location header. Unless the caller
// passes another code, that status is 302.
Fault Redirect(const std::string& location, unsigned status = 302) {
    Fault f;
    f.kind = FaultKind::kRedirect;
    f.status = status;
    f.location = location;
    return f;
}

// A local port that nobody listens on.
std::uint16_t ClosedPort() {
    // Binding to port 0 lets the kernel choose a free loopback port, and getsockname reads which
    // one it chose. The socket is closed without ever listening, so a connection to that port is
    // refused.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

}  // namespace

// The boundaries 199/200 and 299/300 bracket the success range. A 404 shows that a failing status
// still hands its body to the sink.
TEST_F(HttpClientTest, SuccessIsAStatusFrom200To299AndTheBodyAlwaysReachesTheSink) {
    struct Case {
        unsigned status;
        bool ok;
        bool body;
    };
    // 204 carries no body by definition; a 1xx answer is interim to HTTP/1.1, so curl never
    // sees a final answer and the request fails.
    const Case cases[] = {{199, false, false}, {200, true, true},  {204, true, false},
                          {299, true, true},   {300, false, true}, {404, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // Each pass sets the fault on /a.bin again, so every status is tried on the same path.
        server_->SetFault("/a.bin", Status(c.status));
        std::string body;
        bool sent = false;
        HttpRequestOptions options;
        options.timeoutMs = 5000;  // bounds an exchange that goes wrong
        // sent is expected true in every row, failures included, because each request reached the
        // server before its answer was judged.
        EXPECT_EQ(Get("a.bin", body, sent, options), c.ok);
        EXPECT_TRUE(sent);
        EXPECT_EQ(body, c.body ? Body() : "");
    }
}

// The sink refuses the first chunk, so HttpGet must stop there rather than keep reading.
TEST_F(HttpClientTest, RefusingSinkFailsTheRequestThatWasSent) {
    bool sent = false;
    int calls = 0;
    // Cleared so the check below can only see an error that this HttpGet set.
    SetLastError(0);
    EXPECT_FALSE(HttpGet(
        Url("a.bin"),
        [&](const char*, std::size_t) {
            ++calls;
            return false;
        },
        {}, sent));
    EXPECT_TRUE(sent);
    // One call proves that no chunk is handed to the sink after it has refused one.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(GetLastError(), kNetOperationCancelled);
}

TEST_F(HttpClientTest, RefusedConnectionIsNotSent) {
    // Starts true so that the expectation below proves HttpGet cleared it, not that it was never
    // touched.
    bool sent = true;
    std::string body;
    SetLastError(0);
    EXPECT_FALSE(HttpGet(
        VelURI("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x", true),
        [](const char*, std::size_t) { return true; }, {}, sent));
    EXPECT_FALSE(sent);
    EXPECT_EQ(GetLastError(), kNetCannotConnect);
    // The last error must map to a readable text through SystemErrorText, not just to a code.
    EXPECT_EQ(SystemErrorText(GetLastError()),
              "A connection with the server could not be established (error code 12029)");
}

TEST_F(HttpClientTest, StallTripsTheIdleLimitButASlowSteadyBodyDoesNot) {
    HttpRequestOptions options;
    // Generous margins: sanitizer builds on a loaded machine must not starve the server past
    // the idle limit between two chunks.
    options.timeoutMs = 3000;
    Fault slow;
    slow.kind = FaultKind::kSlowBody;
    slow.chunk = 64;
    slow.intervalMs = 100;  // 2048 bytes take about 3.1 s, longer than the idle limit
    server_->SetFault("/big.bin", slow);
    std::string body;
    bool sent = false;
    EXPECT_TRUE(Get("big.bin", body, sent, options));
    EXPECT_EQ(body, std::string(2048, 'b'));

    // The stall fault sends the first half and then nothing, so 3000 ms pass with no byte and the
    // idle limit ends the transfer.
    Fault stall;
    stall.kind = FaultKind::kStall;
    server_->SetFault("/big.bin", stall);
    SetLastError(0);
    EXPECT_FALSE(Get("big.bin", body, sent, options));
    EXPECT_TRUE(sent);
    // The half that arrived before the stall still reached the sink.
    EXPECT_EQ(body, std::string(1024, 'b'));
    EXPECT_EQ(GetLastError(), kNetTimeout);
}

// Each byte of a trickle restarts the idle limit; the low-speed floor still cuts it as a
// time-out once a stretch of its span moves less than its bytes, with or without an idle limit,
// while a body a little above the floor arrives whole. The sink moves the clock with the bytes,
// so the rates are exact however the bytes are split and however fast the threads run; the
// trickle never ends, so only the floor can end its transfer in time.
TEST_F(HttpClientTest, ATransferBelowTheLowSpeedFloorTimesOutAndOneAboveItArrives) {
    // The HTTP client reads time from this fake clock, so the low-speed floor is judged by time
    // the sink advances rather than by wall time.
    Vel::FakeClock clock;
    SetHttpClockForTesting(&clock);
    // The destructor puts the real clock back on every way out of the test, a failed ASSERT
    // included.
    struct RestoreClock {
        ~RestoreClock() { SetHttpClockForTesting(nullptr); }
    } restore;
    // This converts the floor from bytes per span into bytes per second. For example, a floor of
    // 1000 bytes per 10 s would give 100 bytes per second.
    const double floorRate =  // bytes per second
        static_cast<double>(kHttpLowSpeedFloor.bytes) / std::chrono::duration<double>(kHttpLowSpeedFloor.span).count();
    struct Case {
        const char* what;
        double rate;  // in parts of the floor
        std::int32_t timeoutMs;
        bool arrives;
    };
    // The rate column is a multiple of floorRate. At 1.1 the fake clock always sees more than the
    // floor and the body arrives; at 0.9 it always sees less. The third row shows that the floor
    // works even with no idle limit.
    const Case cases[] = {
        {"a tenth above the floor", 1.1, 30000, true},
        {"a tenth below the floor", 0.9, 30000, false},
        {"below the floor, without an idle limit", 0.9, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fault fault;
        // The case that must arrive uses a slow body that ends after 2048 bytes. The other cases
        // use a trickle that never ends, so only the floor can stop them.
        fault.kind = c.arrives ? FaultKind::kSlowBody : FaultKind::kTrickle;
        fault.chunk = 16;
        // Real time between chunks is short, so the real-time idle limit never trips; only the
        // fake clock's rate matters.
        fault.intervalMs = 2;
        server_->SetFault("/big.bin", fault);
        HttpRequestOptions options;
        options.timeoutMs = c.timeoutMs;
        std::size_t received = 0;
        bool ok = true;
        unsigned code = 0;
        // EndsWithin reports whether the transfer finished within 20 s. It is also given a step
        // that stops the server.
        const bool inTime = Vel::Test::EndsWithin(
            std::chrono::seconds(20),
            [&] {
                bool sent = false;
                ok = HttpGet(
                    Url("big.bin"),
                    [&](const char*, std::size_t n) {
                        received += n;
                        // Each chunk moves the fake clock by n / (rate × floorRate) seconds. With
                        // the 100 bytes per second example, a 16-byte chunk at rate 0.9 advances
                        // 16 / 90 ≈ 0.178 s, so the clock sees exactly 90 bytes per second
                        // whatever the chunk sizes.
                        clock.Advance(std::chrono::duration_cast<Vel::MonoDuration>(
                            std::chrono::duration<double>(static_cast<double>(n) / (c.rate * floorRate))));
                        return true;
                    },
                    options, sent);
                // Read on the transfer's own thread, straight after HttpGet, because the last
                // error is read per thread.
                code = GetLastError();
            },
            [&] { server_->Stop(); });
        ASSERT_TRUE(inTime) << "the trickle held the transfer";
        EXPECT_EQ(ok, c.arrives);
        if (c.arrives) {
            // The whole of big.bin.
            EXPECT_EQ(received, 2048u);
        } else {
            EXPECT_EQ(code, kNetTimeout);
        }
    }
}

TEST_F(HttpClientTest, BrokenBodiesFail) {
    // Both faults send the first 1024 bytes and then break the connection, one by ending it early
    // and one by resetting it. Either error code is accepted for either kind.
    for (FaultKind kind : {FaultKind::kTruncate, FaultKind::kReset}) {
        Fault f;
        f.kind = kind;
        server_->SetFault("/big.bin", f);
        std::string body;
        bool sent = false;
        SetLastError(0);
        EXPECT_FALSE(Get("big.bin", body, sent));
        EXPECT_TRUE(sent);
        EXPECT_EQ(body, std::string(1024, 'b'));
        // The streamed value names the actual code when neither expected code matches.
        EXPECT_TRUE(GetLastError() == kNetConnectionAborted || GetLastError() == kNetConnectionReset) << GetLastError();
    }
}

// With no idle limit and a stalled server, the transfer can only end through isAborted.
TEST_F(HttpClientTest, AbortMidTransferReturnsWithoutWaitingForATimeOut) {
    Fault stall;
    stall.kind = FaultKind::kStall;
    server_->SetFault("/big.bin", stall);
    std::atomic<bool> abort{false};
    HttpRequestOptions options;
    options.timeoutMs = 0;  // no idle limit: only the abort can end the stalled transfer
    // Polled by HttpGet while it waits for bytes; here it turns true from inside the sink.
    options.isAborted = [&] { return abort.load(); };
    bool sent = false;
    std::size_t received = 0;
    SetLastError(0);
    EXPECT_FALSE(HttpGet(
        Url("big.bin"),
        [&](const char*, std::size_t n) {
            received += n;
            // The abort is raised during the first delivery, before the stall begins.
            abort = true;
            return true;
        },
        options, sent));
    // Only the bytes sent before the stall arrived; the abort ended the wait, not more data.
    EXPECT_EQ(received, 1024u);
    EXPECT_EQ(GetLastError(), kNetOperationCancelled);
}

// True once the thread sleeps in poll(2) with the given time-out, as /proc tells
// ("7 fds nfds timeout ..."); false at the limit. curl's own short timers pass first.
bool WaitUntilPolling(pid_t tid, std::chrono::milliseconds timeout, std::chrono::seconds limit) {
    // /proc/self/task/<tid>/syscall holds the syscall number, then its arguments in hex. For poll
    // these are fds, nfds and timeout, so the fourth field is compared with the timeout in hex.
    // For example, 10 minutes is 600000 ms, which gives "0x927c0".
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    std::ostringstream expected;
    expected << "0x" << std::hex << timeout.count();
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
        std::ifstream file(path);
        std::string number, fds, count, waits;
        // When the thread is not in a syscall, the line does not hold these fields in this form,
        // so the extraction or the comparison fails and the loop reads the file again.
        if (file >> number >> fds >> count >> waits && number == std::to_string(SYS_poll) && waits == expected.str())
            return true;
        std::this_thread::yield();
    }
    return false;
}

// A transfer waiting for bytes that never come wakes for an abort: the abort's own wake-up
// (WakeHttpTransfers), or a job's abort, which wakes the transfers itself. The transfers' sleep
// limit is set far beyond the test's bound, so only the wake-up can end the wait in time.
TEST_F(HttpClientTest, AnAbortWakesAWaitingTransferAtOnce) {
    Fault stall;
    stall.kind = FaultKind::kStall;
    server_->SetFault("/big.bin", stall);
    // Ten minutes, far beyond the 20 s bounds below, so a wait ending in time proves a wake-up,
    // not the limit.
    constexpr std::chrono::milliseconds kLongWait = std::chrono::minutes(10);
    SetHttpTransferWaitLimitForTesting(kLongWait);
    struct RestoreLimit {
        // Puts the limit back to one second when the test leaves, on any path.
        ~RestoreLimit() { SetHttpTransferWaitLimitForTesting(std::chrono::seconds(1)); }
    } restore;
    for (const bool throughJob : {false, true}) {
        SCOPED_TRACE(throughJob ? "a job's abort" : "a flag and WakeHttpTransfers");
        // Set again on each pass because the previous pass's Joins lowered it to 50 ms.
        SetHttpTransferWaitLimitForTesting(kLongWait);
        auto job = std::make_shared<Vel::ThreadJob>();
        std::atomic<bool> flag{false};
        std::atomic<bool> halfReceived{false};
        std::promise<pid_t> half;
        auto halfArrived = half.get_future();
        HttpRequestOptions options;
        options.timeoutMs = 0;  // no idle limit: only the abort can end the stalled transfer
        // The first pass reads the flag; the second reads the job's abort state.
        options.isAborted = [&] { return throughJob ? job->IsAborted() : flag.load(); };
        std::promise<bool> done;
        auto result = done.get_future();
        // The transfer runs on its own thread so this thread can watch it sleep and then abort it.
        std::thread transfer([&] {
            bool sent = false;
            done.set_value(HttpGet(
                Url("big.bin"),
                [&](const char*, std::size_t) {
                    // exchange makes only the first chunk fulfil the promise, since a second
                    // set_value would throw. The kernel thread id is passed on because the /proc
                    // path needs it.
                    if (!halfReceived.exchange(true)) half.set_value(::gettid());
                    return true;
                },
                options, sent));
        });
        // Ends the transfer on every way out, a failed assertion included.
        struct Joins {
            std::thread& thread;
            std::atomic<bool>& flag;
            Vel::ThreadJob& job;
            ~Joins() {
                flag = true;
                job.RequestAbort();
                SetHttpTransferWaitLimitForTesting(std::chrono::milliseconds(50));  // even without a wake-up
                WakeHttpTransfers();
                thread.join();
            }
        } joins{transfer, flag, *job};
        // The abort comes once the transfer waits for the rest of the body.
        ASSERT_EQ(halfArrived.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        // The abort comes once the transfer's thread sleeps in its wait for the rest.
        ASSERT_TRUE(WaitUntilPolling(halfArrived.get(), kLongWait, std::chrono::seconds(20)));
        // The flag alone would not wake a sleeping transfer, so that pass also calls
        // WakeHttpTransfers. The job's RequestAbort must wake it by itself.
        if (throughJob) {
            job->RequestAbort();
        } else {
            flag = true;
            WakeHttpTransfers();
        }
        // Twenty seconds is far below the ten-minute sleep limit, so only a wake-up can make the
        // result ready in time.
        ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready)
            << "the transfer slept on after the abort";
        EXPECT_FALSE(result.get());
    }
}

// An exception thrown in the sink comes out of HttpGet with its own type.
TEST_F(HttpClientTest, ASinkExceptionIsRethrownAfterTheTransfer) {
    bool sent = false;
    EXPECT_THROW(
        HttpGet(
            Url("a.bin"), [](const char*, std::size_t) -> bool { throw std::runtime_error("disk full"); }, {}, sent),
        std::runtime_error);
}

TEST_F(HttpClientTest, HandlesKeepTheConnectionAndSendAgentHeadersAndCredentials) {
    HttpHandles handles;
    ASSERT_TRUE(handles.OpenSession());
    ASSERT_TRUE(handles.Connect("127.0.0.1", server_->Port(), "", "", false));
    std::string body;
    auto sink = [&](const char* d, std::size_t n) {
        body.append(d, n);
        return true;
    };
    // The object is tried as an absolute path and as a relative path with a query. The log shows
    // the relative one arrived as "/a.bin".
    for (const char* object : {"/a.bin", "a.bin?x=1"}) {
        ASSERT_TRUE(handles.OpenRequest("GET", object));
        ASSERT_TRUE(handles.Send("", {}));
        EXPECT_TRUE(handles.ReadBody(sink)) << object;
        EXPECT_EQ(handles.GetStatusCode(), 200u);
    }
    ASSERT_TRUE(handles.OpenRequest("GET", "/missing"));
    ASSERT_TRUE(handles.Send("", {}));
    // A 404 makes ReadBody fail, while WasSent still reports that the request went out.
    EXPECT_FALSE(handles.ReadBody(sink));
    EXPECT_EQ(handles.GetStatusCode(), 404u);
    EXPECT_TRUE(handles.WasSent());

    const auto log = server_->RequestLog();
    ASSERT_EQ(log.size(), 3u);
    // The first and third requests shared a connection, so OpenRequest reuses the one Connect
    // made.
    EXPECT_EQ(log[0].connectionId, log[2].connectionId);
    EXPECT_EQ(log[1].path, "/a.bin");
    EXPECT_EQ(log[2].status, 404u);
    EXPECT_EQ(log[0].userAgent, HttpUserAgent());
    // rfind with start 0 checks only for a prefix.
    EXPECT_EQ(HttpUserAgent().rfind("Corvane/", 0), 0u);

    // A header under a name the request already carries replaces it.
    HttpRequestOptions withHeader;
    // Replaces the default agent string rather than adding a second header.
    withHeader.headers["User-Agent"] = "custom agent";
    bool headerSent = false;
    EXPECT_TRUE(HttpGetToString(Url("a.bin"), body, headerSent, withHeader));
    EXPECT_EQ(server_->RequestLog().back().userAgent, "custom agent");

    // Basic authentication for the user "client".
    Vel::Test::TempDir root;
    root.Write("x.txt", "secret");
    Standin::ServerConfig config;
    config.root = root.Path().string();
    config.password = "pw";
    // This second server requires a password. A request without credentials fails; one with the
    // user "client" and the right password gets the file.
    Standin::HttpServer guarded(config);
    guarded.Start();
    const VelURI url(guarded.BaseUrl() + "x.txt", true);
    std::string text;
    bool sent = false;
    EXPECT_FALSE(HttpGetToString(url, text, sent));
    HttpRequestOptions options;
    options.userName = "client";
    options.password = "pw";
    EXPECT_TRUE(HttpGetToString(url, text, sent, options));
    EXPECT_EQ(text, "secret");
}

TEST_F(HttpClientTest, StringFormsAreCapped) {
    // One byte over the cap must fail, and exactly the cap must pass.
    dir_.Write("files/huge.bin", std::string(kHttpStringLimit + 1, 'h'));
    dir_.Write("files/limit.bin", std::string(kHttpStringLimit, 'l'));
    std::string text = "old";
    bool sent = false;
    EXPECT_FALSE(HttpGetToString(Url("huge.bin"), text, sent));
    // After a failure the string may be cut short, but it never grows past the cap.
    EXPECT_LE(text.size(), kHttpStringLimit);
    EXPECT_TRUE(HttpGetToString(Url("limit.bin"), text, sent));
    EXPECT_EQ(text.size(), kHttpStringLimit);
}

TEST_F(HttpClientTest, MaxConnectionsPerServerHoldsAcrossObjects) {
    Fault slow;
    slow.kind = FaultKind::kSlowBody;
    // Each 2048-byte transfer comes as four 512-byte chunks, 20 ms apart, so overlapping transfers
    // would be seen.
    slow.chunk = 512;
    slow.intervalMs = 20;
    server_->SetFault("/big.bin", slow);
    // One connection per server, shared by all three threads below.
    ASSERT_TRUE(SetMaxConnectionsPerServer(1));
    std::atomic<int> inFlight{0}, most{0};
    auto fetch = [&] {
        bool sent = false;
        std::size_t received = 0;
        const bool ok = HttpGet(
            Url("big.bin"),
            [&](const char*, std::size_t n) {
                // On the first chunk, inFlight goes up and most is raised to it.
                // compare_exchange_weak reloads seen when it fails, so the loop ends once most is
                // at least now.
                if (received == 0) {
                    const int now = ++inFlight;
                    int seen = most.load();
                    while (now > seen && !most.compare_exchange_weak(seen, now)) {
                    }
                }
                received += n;
                // Leave with the last byte, while the transfer still holds its slot: after HttpGet
                // returns, the next request may already have its first bytes.
                if (received == 2048) --inFlight;
                return true;
            },
            {}, sent);
        EXPECT_TRUE(ok);
        EXPECT_EQ(received, 2048u);
    };
    std::thread a(fetch), b(fetch), c(fetch);
    a.join();
    b.join();
    c.join();
    // Sets the per-server setting back to 0 so later tests do not inherit the limit of 1.
    SetMaxConnectionsPerServer(0);
    // A peak of 1 means no two transfers ever delivered bytes at the same time.
    EXPECT_EQ(most.load(), 1);
}

TEST(HttpsClient, CertificatesAreCheckedUnlessTheOptionsAllowOtherwise) {
    Vel::Test::TempDir dir;
    const auto certs = Vel::Test::MakeTestCertificates(dir.Path());
    dir.Write("root/x.txt", "over tls");
    Standin::ServerConfig config;
    config.root = (dir / "root").string();
    config.tlsCertificate = certs.serverCert;
    config.tlsKey = certs.serverKey;
    Standin::HttpServer server(config);
    server.Start();
    const std::string port = std::to_string(server.Port());
    const VelURI byAddress("https://127.0.0.1:" + port + "/x.txt", true);
    const VelURI byName("https://localhost:" + port + "/x.txt", true);

    struct Case {
        const char* what;
        // A reference is enough because byAddress and byName outlive the cases array.
        const VelURI& url;
        bool withCa, ignoreName, ignoreCa;
        bool ok;
        unsigned error;
    };
    // Each check is tried alone and then with its option set. ignoreCertNameAndDate lets the name
    // mismatch pass, and ignoreUnknownCA lets a missing CA file pass.
    const Case cases[] = {
        {"test CA", byAddress, true, false, false, true, 0},
        {"name mismatch", byName, true, false, false, false, kNetSecureCertCnInvalid},
        {"name mismatch allowed", byName, true, true, false, true, 0},
        {"unknown CA", byAddress, false, false, false, false, kNetSecureInvalidCA},
        {"unknown CA allowed", byAddress, false, false, true, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HttpRequestOptions options;
        if (c.withCa) options.caFile = certs.caFile;
        options.ignoreCertNameAndDate = c.ignoreName;
        options.ignoreUnknownCA = c.ignoreCa;
        std::string text;
        bool sent = false;
        SetLastError(0);
        EXPECT_EQ(HttpGetToString(c.url, text, sent, options), c.ok);
        if (c.ok) {
            EXPECT_EQ(text, "over tls");
        } else {
            EXPECT_EQ(GetLastError(), c.error);
        }
    }

    // A client certificate that is not there fails before anything is sent.
    HttpRequestOptions options;
    // A client certificate that cannot be found fails before the request is sent, which the sent
    // flag and the error show.
    options.caFile = certs.caFile;
    options.clientCertificate = "CN=Nobody In Particular";
    std::string text;
    bool sent = true;
    EXPECT_FALSE(HttpGetToString(byAddress, text, sent, options));
    EXPECT_FALSE(sent);
    EXPECT_EQ(GetLastError(), kNetClientAuthCertNeeded);
    // FindClientCertificate looks in a folder for a certificate by subject name. Given the test
    // CA's name it returns the CA file; given the server's name it returns the server certificate.
    EXPECT_EQ(FindClientCertificate(dir.Path().string(), "Trailstarter Test CA"), certs.caFile);
    EXPECT_EQ(FindClientCertificate(dir.Path().string(), "CN=127.0.0.1"), certs.serverCert);
}

TEST(HttpClientCertificates, TheFolderIsBelowAnAbsoluteXdgConfigHomeElseBelowHome) {
    Vel::Test::ScopedEnv env;
    env.Set("HOME", "/home/player");
    env.Set("XDG_CONFIG_HOME", "/cfg");
    // An absolute XDG_CONFIG_HOME is used as the base.
    EXPECT_EQ(ClientCertificateFolder(), "/cfg/trailstarter/certificates/");
    // A relative, empty or unset XDG_CONFIG_HOME is ignored, and HOME/.config is used instead.
    for (const char* ignored : {"relative", "", static_cast<const char*>(nullptr)}) {
        env.Set("XDG_CONFIG_HOME", ignored);
        EXPECT_EQ(ClientCertificateFolder(), "/home/player/.config/trailstarter/certificates/")
            << (ignored ? ignored : "(unset)");
    }
    env.Set("HOME", nullptr);
    // With no HOME either, the folder is empty.
    EXPECT_EQ(ClientCertificateFolder(), "");
}

// The authorities are looked for as OpenSSL looks for them: SSL_CERT_FILE and SSL_CERT_DIR in
// place of the system's file and folder; a caFile of the request comes before both.
TEST(HttpsClient, TheTrustedAuthoritiesComeFromSslCertFileAndSslCertDir) {
    // 1033 is US English, as later in this file, so the expected English text below is what comes
    // back.
    Vel::SetThreadLocale(1033);  // the failure's text is the player's to read
    Vel::Test::TempDir dir;
    const auto certs = Vel::Test::MakeTestCertificates(dir.Path());
    dir.Write("root/x.txt", "over tls");
    std::filesystem::create_directories(dir / "hashed");
    std::filesystem::create_directories(dir / "empty");
    std::filesystem::copy_file(certs.caFile, dir / "hashed" / "ca.pem");
    // OpenSSL finds certificates in an SSL_CERT_DIR folder by hash-named links, which openssl
    // rehash creates. Without them the "SSL_CERT_DIR" case could not pass.
    ASSERT_EQ(std::system(("openssl rehash '" + (dir / "hashed").string() + "' >/dev/null 2>&1").c_str()), 0);
    Standin::ServerConfig config;
    config.root = (dir / "root").string();
    config.tlsCertificate = certs.serverCert;
    config.tlsKey = certs.serverKey;
    Standin::HttpServer server(config);
    server.Start();
    const VelURI url("https://127.0.0.1:" + std::to_string(server.Port()) + "/x.txt", true);
    // none.pem is never written, so SSL_CERT_FILE names a missing file. The empty folder holds no
    // authorities.
    const std::string none = (dir / "none.pem").string();
    const std::string empty = (dir / "empty").string();
    const std::string hashed = (dir / "hashed").string();

    struct Case {
        const char* what;
        const char* file;  // SSL_CERT_FILE; null: unset
        const char* folder;
        bool caFile;  // the request names the test authority itself
        bool ok;
    };
    // Only the SSL_CERT_FILE row points at the test CA by file; the SSL_CERT_DIR row finds it
    // through the hashed folder. The system store does not know the test CA, and a request's
    // caFile wins over a useless SSL_CERT_FILE.
    const Case cases[] = {
        {"SSL_CERT_FILE", certs.caFile.c_str(), empty.c_str(), false, true},
        {"SSL_CERT_DIR", none.c_str(), hashed.c_str(), false, true},
        {"neither knows the authority", none.c_str(), empty.c_str(), false, false},
        {"the system's store", nullptr, nullptr, false, false},
        {"caFile before SSL_CERT_FILE", none.c_str(), empty.c_str(), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Created inside the loop so each case's variables are undone before the next case.
        Vel::Test::ScopedEnv env;
        env.Set("SSL_CERT_FILE", c.file);
        env.Set("SSL_CERT_DIR", c.folder);
        HttpRequestOptions options;
        if (c.caFile) options.caFile = certs.caFile;
        std::string text;
        HttpExchange exchange;
        // The HttpExchange overload reports the error and host of the exchange instead of a sent
        // flag.
        EXPECT_EQ(HttpGetToString(url, text, exchange, options), c.ok);
        if (c.ok) {
            EXPECT_EQ(text, "over tls");
            EXPECT_EQ(exchange.error, 0u);
        } else {
            EXPECT_EQ(exchange.error, kNetSecureInvalidCA);
            EXPECT_EQ(HttpFailureText(exchange),
                      "The certificate of 127.0.0.1 could not be verified: it was not issued by a trusted certificate "
                      "authority");
            // 1031 gives the German text for the same exchange. Switching back keeps later cases
            // and expectations in English.
            Vel::SetThreadLocale(1031);
            EXPECT_EQ(HttpFailureText(exchange),
                      "Das Zertifikat von 127.0.0.1 konnte nicht überprüft werden: Es wurde nicht von einer "
                      "vertrauenswürdigen Zertifizierungsstelle ausgestellt");
            Vel::SetThreadLocale(1033);
        }
    }
}

// Asks the stand-in for a path through kept handles, in absolute form or as a path.
static bool GetThroughHandles(HttpHandles& handles, const std::string& object, std::string& body,
                              const HttpRequestOptions& options = {}) {
    body.clear();
    if (!handles.OpenRequest("GET", object) || !handles.Send("", options)) return false;
    return handles.ReadBody([&](const char* d, std::size_t n) {
        body.append(d, n);
        return true;
    });
}

TEST_F(HttpClientTest, RedirectsAreFollowedUpToTheLimitWhicheverWayTheTargetIsSent) {
    // /hop/0 -> /hop/1 -> ... -> /hop/N, the last one a plain file.
    const long n = kMaxHttpRedirects + 1;
    for (long i = 0; i <= n; ++i) {
        dir_.Write("files/hop/" + std::to_string(i), "hop " + std::to_string(i));
        if (i < n) server_->SetFault("/hop/" + std::to_string(i), Redirect("/hop/" + std::to_string(i + 1)));
    }
    const std::string origin = "http://127.0.0.1:" + std::to_string(server_->Port());
    struct Case {
        bool absolute;
        long redirects;
    };
    // Exactly the limit and one past it, each with the target sent in absolute form and as a path.
    for (const Case c : {Case{true, kMaxHttpRedirects}, Case{true, kMaxHttpRedirects + 1},
                         Case{false, kMaxHttpRedirects}, Case{false, kMaxHttpRedirects + 1}}) {
        const std::string path = "/hop/" + std::to_string(n - c.redirects);
        SCOPED_TRACE((c.absolute ? "absolute, " : "path, ") + std::to_string(c.redirects));
        // Cleared per case so the log holds only this case's requests.
        server_->ClearLog();
        HttpHandles handles;
        ASSERT_TRUE(handles.OpenSession());
        ASSERT_TRUE(handles.Connect("127.0.0.1", server_->Port(), "", "", false));
        std::string body;
        SetLastError(0);
        const bool ok = GetThroughHandles(handles, c.absolute ? origin + path : path, body);
        const auto log = server_->RequestLog();
        if (c.redirects <= kMaxHttpRedirects) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(body, "hop " + std::to_string(n)) << "no redirect body reaches the sink";
            // One request per redirect plus the final file.
            ASSERT_EQ(log.size(), static_cast<std::size_t>(c.redirects + 1));
            EXPECT_EQ(log.back().path, "/hop/" + std::to_string(n));
            EXPECT_FALSE(handles.RedirectLimitPassed());
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(GetLastError(), kNetRedirectFailed);
            // The answer left behind is the last 302, whose Location was not followed.
            EXPECT_EQ(handles.GetStatusCode(), 302u);
            EXPECT_TRUE(handles.RedirectLimitPassed());
            // The limit stops the client before it sends the request that would pass it.
            EXPECT_EQ(log.size(), static_cast<std::size_t>(kMaxHttpRedirects + 1)) << "no request past the limit";
        }
        ASSERT_FALSE(log.empty());
        // Only the first request keeps the form the caller gave; each redirect is sent in origin
        // form.
        EXPECT_EQ(log[0].target, c.absolute ? origin + path : path);
        for (std::size_t i = 1; i < log.size(); ++i)
            EXPECT_EQ(log[i].target, log[i].path) << "origin form after a redirect";
    }
}

// A 300 offers choices: it is the answer, a failed one, with its body, whatever Location it
// names; a 301 beside it is followed.
TEST_F(HttpClientTest, A300IsNotFollowedEvenWithALocationWhicheverWayTheTargetIsSent) {
    dir_.Write("files/choices", "not the answer");
    dir_.Write("files/moved", "not the answer");
    // The same target behind a 300 and behind a 301: only the status differs.
    server_->SetFault("/choices", Redirect("/a.bin", 300));
    server_->SetFault("/moved", Redirect("/a.bin", 301));
    const std::string origin = "http://127.0.0.1:" + std::to_string(server_->Port());
    for (const bool absolute : {true, false}) {
        for (const char* path : {"/choices", "/moved"}) {
            const bool choices = std::string(path) == "/choices";
            SCOPED_TRACE(std::string(absolute ? "absolute, " : "path, ") + path);
            server_->ClearLog();
            HttpHandles handles;
            ASSERT_TRUE(handles.OpenSession());
            ASSERT_TRUE(handles.Connect("127.0.0.1", server_->Port(), "", "", false));
            std::string body;
            SetLastError(0);
            EXPECT_EQ(GetThroughHandles(handles, (absolute ? origin : "") + path, body), !choices);
            EXPECT_EQ(handles.GetStatusCode(), choices ? 300u : 200u);
            EXPECT_EQ(body, choices ? "moved\n" : Body());
            // One request for the 300, which is not followed; two for the 301, which is.
            EXPECT_EQ(server_->RequestLog().size(), choices ? 1u : 2u);
            EXPECT_EQ(GetLastError(), 0u) << "a bad status leaves the last error";
        }
    }
    std::string body;
    bool sent = false;
    // The one-shot HttpGet also fails on a 300 and delivers its body.
    EXPECT_FALSE(Get("choices", body, sent));
    EXPECT_TRUE(sent);
    EXPECT_EQ(body, "moved\n");
}

// The user name and password follow a redirect only to the host given to Connect, and for a
// request object that is a path only with its port (and scheme) too.
TEST(HttpRedirectCredentials, GoOnlyWhereTheyWereGiven) {
    Vel::Test::TempDir dir;
    // Each file holds its own name, so every path exists on the server whose root holds it.
    for (const char* name : {"a/x.txt", "a/w.txt", "a/y.txt", "b/z.txt"}) dir.Write(name, name);
    Standin::ServerConfig config;
    // Both servers share this config, so both demand the same password.
    config.password = "pw";
    config.root = (dir / "a").string();
    Standin::HttpServer first(config);
    first.Start();
    config.root = (dir / "b").string();
    Standin::HttpServer second(config);
    second.Start();
    const std::string firstOrigin = "http://127.0.0.1:" + std::to_string(first.Port());
    // A different port on the same host.
    first.SetFault("/x.txt", Redirect("http://127.0.0.1:" + std::to_string(second.Port()) + "/z.txt", 302));
    first.SetFault("/w.txt", Redirect("/y.txt", 307));
    struct Case {
        bool absolute;
        const char* path;
        bool ok;  // the credentials reached the redirect's target
    };
    // Only a path request redirected to the other port loses the credentials and gets 401. In
    // absolute form the host alone decides, so the credentials go along.
    for (const Case c : {Case{false, "/x.txt", false}, Case{false, "/w.txt", true}, Case{true, "/x.txt", true},
                         Case{true, "/w.txt", true}}) {
        SCOPED_TRACE(std::string(c.absolute ? "absolute " : "path ") + c.path);
        HttpHandles handles;
        ASSERT_TRUE(handles.OpenSession());
        ASSERT_TRUE(handles.Connect("127.0.0.1", first.Port(), "client", "pw", false));
        std::string body;
        EXPECT_EQ(GetThroughHandles(handles, (c.absolute ? firstOrigin : "") + c.path, body), c.ok);
        EXPECT_EQ(handles.GetStatusCode(), c.ok ? 200u : 401u);
    }
}

TEST(HttpsClient, ARedirectGoesUpToHttpsButNeverDownToHttpWhicheverWayTheTargetIsSent) {
    Vel::Test::TempDir dir;
    const auto certs = Vel::Test::MakeTestCertificates(dir.Path());
    dir.Write("root/x.txt", "over tls");
    dir.Write("root/sub/y.txt", "plain");
    Standin::ServerConfig config;
    config.root = (dir / "root").string();
    Standin::HttpServer plain(config);
    plain.Start();
    config.tlsCertificate = certs.serverCert;
    config.tlsKey = certs.serverKey;
    Standin::HttpServer secure(config);
    secure.Start();
    const std::string plainOrigin = "http://127.0.0.1:" + std::to_string(plain.Port());
    const std::string secureOrigin = "https://127.0.0.1:" + std::to_string(secure.Port());
    // A 307 from plain http to the https server on another port.
    plain.SetFault("/sub/y.txt", Redirect(secureOrigin + "/x.txt", 307));

    HttpRequestOptions options;
    options.caFile = certs.caFile;
    std::string body;
    for (const bool absolute : {true, false}) {
        SCOPED_TRACE(absolute ? "absolute form" : "path");
        SCOPED_TRACE("http to https");
        secure.ClearLog();
        HttpHandles handles;
        ASSERT_TRUE(handles.OpenSession());
        ASSERT_TRUE(handles.Connect("127.0.0.1", plain.Port(), "", "", false));
        EXPECT_TRUE(GetThroughHandles(handles, (absolute ? plainOrigin : "") + "/sub/y.txt", body, options));
        EXPECT_EQ(body, "over tls");
        // The secure server got one request, in origin form.
        ASSERT_EQ(secure.RequestLog().size(), 1u);
        EXPECT_EQ(secure.RequestLog()[0].target, "/x.txt");
    }
    {
        // The one-shot form that fetches the update list and the packages, with the authority
        // trusted as the player would trust it.
        SCOPED_TRACE("one-shot, http to https");
        Vel::Test::ScopedEnv env;
        // The test CA is trusted through SSL_CERT_FILE instead of a caFile option.
        env.Set("SSL_CERT_FILE", certs.caFile.c_str());
        HttpExchange exchange;
        EXPECT_TRUE(HttpGetToString(VelURI(plainOrigin + "/sub/y.txt", true), body, exchange));
        EXPECT_EQ(body, "over tls");
        // The exchange reports the host of the final answer.
        EXPECT_EQ(exchange.host, "127.0.0.1");
    }
    struct Case {
        const char* what;
        std::string location;
    };
    // A downgrade to http, a redirect to another scheme and a Location that does not parse. Each
    // must fail as a refused redirect, not as the limit.
    const Case cases[] = {
        {"https to http", plainOrigin + "/sub/y.txt"},
        {"to another scheme", "ftp://127.0.0.1/x.txt"},
        {"a Location that does not parse", "http://[::1/x"},
    };
    for (const Case& c : cases) {
        for (const bool absolute : {true, false}) {
            SCOPED_TRACE(c.what);
            SCOPED_TRACE(absolute ? "absolute form" : "path");
            secure.SetFault("/x.txt", Redirect(c.location, 301));
            plain.ClearLog();
            HttpHandles handles;
            ASSERT_TRUE(handles.OpenSession());
            // The fifth argument is true here, where the server speaks TLS, and false for the
            // plain servers above.
            ASSERT_TRUE(handles.Connect("127.0.0.1", secure.Port(), "", "", true));
            SetLastError(0);
            EXPECT_FALSE(GetThroughHandles(handles, (absolute ? secureOrigin : "") + "/x.txt", body, options));
            EXPECT_EQ(GetLastError(), kNetRedirectFailed);
            EXPECT_EQ(handles.GetStatusCode(), 301u);
            EXPECT_FALSE(handles.RedirectLimitPassed()) << "not the limit";
            // The plain server got no request, so the downgrade was never attempted.
            EXPECT_TRUE(plain.RequestLog().empty());
            // The 301's body is not handed to the sink as an answer.
            EXPECT_TRUE(body.empty()) << "a redirect's body is not the answer";
        }
    }
}

namespace {

// Every variable a proxy choice reads, unset for the life of the object (the machine's own
// settings must not leak into the cases).
struct NoProxyVariables {
    NoProxyVariables() {
        // REQUEST_METHOD is cleared too because its presence decides whether HTTP_PROXY counts.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                 "no_proxy", "NO_PROXY", "REQUEST_METHOD"})
            env.Set(name, nullptr);
    }
    Vel::Test::ScopedEnv env;
};

}  // namespace

// Display gives "url (variable)" for the chosen proxy, with credentials removed, or "" when the
// host goes direct.
TEST(ProxyChoice, TheEnvironmentNamesTheProxyAsCurlReadsItAndHttpProxyToo) {
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> variables;
        const char* scheme;
        const char* host;
        const char* display;  // "" when direct
    } cases[] = {
        {"nothing set", {}, "http", "h", ""},
        {"http_proxy", {{"http_proxy", "http://p:3128"}}, "http", "h", "http://p:3128 (http_proxy)"},
        {"http_proxy is not for https", {{"http_proxy", "http://p:3128"}}, "https", "h", ""},
        {"HTTP_PROXY alone, as the browser reads it",
         {{"HTTP_PROXY", "http://P:1"}},
         "http",
         "h",
         "http://P:1 (HTTP_PROXY)"},
        {"http_proxy first",
         {{"http_proxy", "http://p:2"}, {"HTTP_PROXY", "http://P:1"}},
         "http",
         "h",
         "http://p:2 (http_proxy)"},
        {"HTTP_PROXY in a CGI script is a request's header",
         {{"HTTP_PROXY", "http://evil:1"}, {"REQUEST_METHOD", "GET"}},
         "http",
         "h",
         ""},
        {"HTTPS_PROXY", {{"HTTPS_PROXY", "http://s:1"}}, "https", "h", "http://s:1 (HTTPS_PROXY)"},
        {"https_proxy first",
         {{"https_proxy", "http://s:2"}, {"HTTPS_PROXY", "http://s:1"}},
         "https",
         "h",
         "http://s:2 (https_proxy)"},
        {"all_proxy when the scheme has none",
         {{"all_proxy", "socks5://a:1"}},
         "https",
         "h",
         "socks5://a:1 (all_proxy)"},
        {"the scheme's own before all_proxy",
         {{"all_proxy", "http://a:1"}, {"http_proxy", "http://p:1"}},
         "http",
         "h",
         "http://p:1 (http_proxy)"},
        {"set empty: none, and no fallback", {{"http_proxy", ""}, {"all_proxy", "http://a:1"}}, "http", "h", ""},
        {"credentials are never shown",
         {{"http_proxy", "http://user:secret@p:3128/"}},
         "http",
         "h",
         "http://p:3128/ (http_proxy)"},
        {"no_proxy names the host",
         {{"http_proxy", "http://p:1"}, {"no_proxy", "other, .Example.org"}},
         "http",
         "update.example.org",
         ""},
        {"no_proxy is no substring match",
         {{"http_proxy", "http://p:1"}, {"no_proxy", "example.org"}},
         "http",
         "badexample.org",
         "http://p:1 (http_proxy)"},
        {"NO_PROXY when no_proxy is unset", {{"http_proxy", "http://p:1"}, {"NO_PROXY", "h"}}, "http", "h", ""},
        {"no_proxy *", {{"https_proxy", "http://p:1"}, {"no_proxy", "*"}}, "https", "h", ""},
        {"no_proxy by address and bits",
         {{"http_proxy", "http://p:1"}, {"no_proxy", "10.0.0.0/8"}},
         "http",
         "10.2.3.4",
         ""},
        {"no_proxy by another address",
         {{"http_proxy", "http://p:1"}, {"no_proxy", "127.0.0.2"}},
         "http",
         "127.0.0.1",
         "http://p:1 (http_proxy)"},
    };
    // clean clears every variable, then env sets only this case's. Both undo their changes when
    // the case ends.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NoProxyVariables clean;
        Vel::Test::ScopedEnv env;
        for (const auto& [name, value] : c.variables) env.Set(name, value);
        EXPECT_EQ(ProxyFor(c.scheme, c.host).Display(), c.display);
    }
}

// A proxy's own failure is named with the proxy and its answer; a server's answer through it
// says the proxy too.
TEST_F(HttpClientTest, AProxyThatFailsIsNamedWithItsAnswer) {
    Vel::SetThreadLocale(1033);  // US English: the texts are the string table's, read without settings
    Vel::Test::StandinProxy credentials(407);
    Vel::Test::StandinProxy badGateway(502);
    // A proxy URL on a closed port, so the proxy cannot be reached.
    const std::string closed = "http://127.0.0.1:" + std::to_string(ClosedPort());
    const std::string notReached = "A connection with the server could not be established";
    struct Case {
        const char* what;
        const char* variable;
        std::string proxy;
        std::string url;
        ProxyFault fault;
        std::string text;
    } cases[] = {
        {"407 to a plain request", "http_proxy", credentials.Url(), "http://update.example/list.xml",
         ProxyFault::kRefused,
         "The proxy " + credentials.Url() +
             " (http_proxy) asks for a user name and password that were not given or not accepted (HTTP 407)"},
        {"407 to a tunnel", "https_proxy", credentials.Url(), "https://update.example/list.xml", ProxyFault::kRefused,
         "The proxy " + credentials.Url() +
             " (https_proxy) asks for a user name and password that were not given or not accepted (HTTP 407)"},
        {"a tunnel refused", "HTTPS_PROXY", badGateway.Url(), "https://update.example/x", ProxyFault::kRefused,
         "The proxy " + badGateway.Url() + " (HTTPS_PROXY) refused to connect to update.example (HTTP 502)"},
        {"nobody listens", "http_proxy", closed, "http://update.example/x", ProxyFault::kUnreachable,
         "The proxy " + closed + " (http_proxy) could not be reached (" + notReached + ")"},
        {"the server's answer through it", "HTTP_PROXY", badGateway.Url(), "http://update.example/x", ProxyFault::kNone,
         "HTTP 502, through the proxy " + badGateway.Url() + " (HTTP_PROXY)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NoProxyVariables clean;
        Vel::Test::ScopedEnv env;
        env.Set(c.variable, c.proxy.c_str());
        std::string text;
        HttpExchange exchange;
        EXPECT_FALSE(HttpGetToString(VelURI(c.url), text, exchange));
        EXPECT_EQ(exchange.proxyFault, c.fault);
        EXPECT_EQ(HttpFailureText(exchange), c.text);
        // For these failures the short cause and the full text are the same string.
        EXPECT_EQ(HttpFailureCause(exchange), c.text);
    }
    // The plain request asked the proxy for the whole URL; the secure one asked for a tunnel.
    const auto lines = credentials.RequestLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "GET http://update.example/list.xml HTTP/1.1");
    EXPECT_EQ(lines[1].rfind("CONNECT update.example:443 ", 0), 0u) << lines[1];
}

// HTTP_PROXY alone carries plain requests, as it does the browser's, except in a CGI script;
// no_proxy still passes it by.
TEST_F(HttpClientTest, UpperCaseHttpProxyAloneCarriesPlainRequests) {
    Vel::Test::StandinProxy proxy(200, "through the proxy");
    // Nobody listens on the target, so a success can only come from the proxy.
    const VelURI closed("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x");
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> variables;
        bool throughProxy;
    } cases[] = {
        {"HTTP_PROXY", {}, true},
        {"in a CGI script", {{"REQUEST_METHOD", "GET"}}, false},
        {"no_proxy names the host", {{"no_proxy", "127.0.0.1"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NoProxyVariables clean;
        Vel::Test::ScopedEnv env;
        env.Set("HTTP_PROXY", proxy.Url().c_str());
        for (const auto& [name, value] : c.variables) env.Set(name, value);
        std::string text;
        HttpExchange exchange;
        EXPECT_EQ(HttpGetToString(closed, text, exchange), c.throughProxy);
        EXPECT_EQ(text, c.throughProxy ? "through the proxy" : "");
        // exchange.proxy is empty exactly when the request went direct.
        EXPECT_EQ(exchange.proxy.empty(), !c.throughProxy);
    }
    // Only the first case reached the proxy.
    EXPECT_EQ(proxy.RequestLines().size(), 1u);
}
