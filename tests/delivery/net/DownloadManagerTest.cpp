// ctest: threading
#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <set>
#include <thread>

#include "delivery/net/BodyBufferPool.h"
#include "delivery/net/DownloadManager.h"
#include "foundation/core/AppEnvironment.h"
#include "foundation/runtime/AppServices.h"
#include "foundation/data/Crc32.h"
#include "foundation/core/Exception.h"
#include "foundation/config/RegistrySettings.h"
#include "foundation/config/SettingKey.h"
#include "platform/NetworkErrors.h"
#include "tests/support/IsolatedSettings.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScriptedPrompt.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/Trickle.h"
#include "tests/support/WaitFor.h"
#include "tools/standin-server/StandinServer.h"

using namespace Vel;
using Standin::Fault;
using Standin::FaultKind;

namespace {

// Only the kind and status are set, and every other field of the fault keeps its default. A status
// of 0 is for kinds that send none.
Fault MakeFault(FaultKind kind, unsigned status = 0) {
    Fault f;
    f.kind = kind;
    f.status = status;
    return f;
}

// The server answers the faulted path with `status` and sends `location` as where the file now is.
Fault Redirect(const std::string& location, unsigned status) {
    Fault f = MakeFault(FaultKind::kRedirect, status);
    f.location = location;
    return f;
}

// DownloadFile takes the expected checksum as a Crc32 over the file's bytes, so the tests compute
// it from the same text they serve.
std::uint32_t CrcOf(const std::string& s) { return Crc32(s.data(), s.size()); }

// The stand-in content server with a few files; the update base URL points at it, and the
// fallback server is a path on it.
class DownloadManagerTest : public ::testing::Test {
protected:
    // The server has to be started before its base URL and port are read. The parameter store is
    // replaced first so that values from earlier tests cannot reach the two URLs set here.
    void SetUp() override {
        dir_.Write("dynamic_content/data/file.dat_1", Content());
        Standin::ServerConfig config;
        config.root = dir_.Path().string();
        server_ = std::make_unique<Standin::HttpServer>(config);
        server_->Start();
        GetParameterStore() = ParameterStore();
        GetParameterStore().Set("web.update.url", ParameterType::String, server_->BaseUrl());
        GetParameterStore().Set("web.download.url", ParameterType::String, Origin() + "/fallback/");
        // An empty password is the case in which falling back to the fallback server raises a
        // notice (see the fallback test's table).
        SetPassword("");
    }
    // The server stops before the store is reset, so no request still in flight can read a cleared
    // parameter.
    void TearDown() override {
        server_.reset();
        GetParameterStore() = ParameterStore();
    }

    static std::string Content() { return "planet bytes, stored form"; }
    std::string Origin() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }
    static void SetPassword(const std::string& pw) {
        WriteRegistrySettingString(Settings::DownloadPassword.section, Settings::DownloadPassword.name, pw,
                                   Settings::DownloadPassword.scope);
    }
    // Overwrites download_servers.xml at the server root, with one element per URL in the given
    // order.
    void WriteServerList(const std::vector<std::string>& urls) const {
        std::string xml = "<?xml version=\"1.0\"?>\n<!-- servers -->\n<downloadServers>\n";
        for (const auto& u : urls) xml += "  <downloadServer>" + u + "</downloadServer>\n";
        dir_.Write("download_servers.xml", xml + "</downloadServers>\n");
    }
    // Targets of the content requests, in the order they came.
    std::vector<Standin::RequestRecord> ContentRequests() const {
        // Only paths under /dynamic_content/ count, so fetches of the server list are left out.
        std::vector<Standin::RequestRecord> out;
        for (auto& r : server_->RequestLog())
            if (r.path.find("/dynamic_content/") != std::string::npos) out.push_back(r);
        return out;
    }
    // A total of 1000000 leaves room for the file's bytes plus the 5000 that one test adds ahead
    // of them.
    static std::shared_ptr<ThreadJob> JobWithRoom() {
        auto job = std::make_shared<ThreadJob>();
        job->GetProgress()->SetTotal(1000000);
        return job;
    }

    Vel::Test::TempDir dir_{"content-site"};
    std::unique_ptr<Standin::HttpServer> server_;
    int notices_ = 0;
    // Declared after `notices_`, so the counter is already set up when the manager and its
    // callback are built. Each notice raised by the manager adds one.
    DownloadManager manager_{[this] { ++notices_; }};
};

}  // namespace

TEST_F(DownloadManagerTest, TheServerListNamesTheServersInDocumentOrder) {
    // The XML has surrounding whitespace inside the first element, and one `downloadServer` nested
    // in another element. The test expects only the three direct children, trimmed and in order.
    dir_.Write("download_servers.xml",
               "<?xml version=\"1.0\"?>\n<!-- the content servers -->\n<downloadServers>\n"
               "  <downloadServer>\n    " +
                   Origin() +
                   "/a/  \n  </downloadServer>\n"
                   "  <more><downloadServer>http://nested.invalid/</downloadServer></more>\n"
                   "  <downloadServer>http://b.invalid/</downloadServer>\n"
                   "  <downloadServer>https://c.invalid:81/cdn</downloadServer>\n"
                   "</downloadServers>\n");
    std::vector<DownloadServer> servers;
    manager_.GetDownloadServers(servers);
    // A second call returns the same three servers, neither appended nor fetched again.
    manager_.GetDownloadServers(servers);

    ASSERT_EQ(servers.size(), 3u);
    EXPECT_EQ(servers[0].url, Origin() + "/a/");
    EXPECT_EQ(servers[1].url, "http://b.invalid/");
    EXPECT_EQ(servers[2].url, "https://c.invalid:81/cdn");
    for (const auto& s : servers) EXPECT_TRUE(s.userName.empty() && s.password.empty());
    const auto log = server_->RequestLog();
    ASSERT_EQ(log.size(), 1u) << "the list is fetched once";
    EXPECT_EQ(log[0].path, "/download_servers.xml");
    EXPECT_EQ(notices_, 0);
}

// The fallback server from web.download.url is used with user "client" and the stored password. A
// notice is raised only in the rows with no password.
TEST_F(DownloadManagerTest, WithoutAUsableListTheFallbackServerIsUsedWithTheUserClient) {
    struct Case {
        const char* what;
        const char* list;  // null: the request fails with 404
        const char* password;
        int notices;
    };
    const Case cases[] = {
        {"fetch fails", nullptr, "", 1},
        {"fetch fails, password set", nullptr, "secret", 0},
        {"no server in the list", "<downloadServers><other/></downloadServers>", "", 1},
        {"list does not parse", "<downloadServers>", "secret", 0},
    };
    for (const Case& c : cases) {
        // Faults are cleared each row so that the 404 from a row without a list does not reach the
        // rows that write one.
        server_->ClearFaults();
        if (c.list)
            dir_.Write("download_servers.xml", c.list);
        else
            server_->SetFault("/download_servers.xml", MakeFault(FaultKind::kStatus, 404));
        SetPassword(c.password);
        int notices = 0;
        // A new manager for each row, so no list is kept from the row before.
        DownloadManager manager([&] { ++notices; });

        std::vector<DownloadServer> servers;
        manager.GetDownloadServers(servers);
        ASSERT_EQ(servers.size(), 1u) << c.what;
        EXPECT_EQ(servers[0].url, Origin() + "/fallback/") << c.what;
        EXPECT_EQ(servers[0].userName, "client") << c.what;
        EXPECT_EQ(servers[0].password, c.password) << c.what;
        EXPECT_EQ(notices, c.notices) << c.what;
        // The connection is opened to the first server in the list, which here is the fallback.
        EXPECT_EQ(manager.GetConnection()->GetUrl(), Origin() + "/fallback/") << c.what;
    }
}

TEST_F(DownloadManagerTest, TheMissingPasswordMessageWaitsForTheGuiThread) {
    server_->SetFault("/download_servers.xml", MakeFault(FaultKind::kStatus, 404));
    Vel::Test::ScriptedPrompt prompt({Platform::kIdOk});
    // App services must exist before the default manager can post its message, and they are
    // destroyed only after the manager's scope has ended.
    CreateAppServices();
    {
        DownloadManager manager;  // the production announcement
        std::vector<DownloadServer> servers;
        manager.GetDownloadServers(servers);
        EXPECT_TRUE(prompt.Questions().empty()) << "not shown on the calling thread";
        // Pumping the dispatcher on this thread runs the posted message, and that is when the
        // scripted prompt records it.
        PumpAppDispatcher();
    }
    DestroyAppServices();
    const auto questions = prompt.Questions();
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].text, "No download password set.\nUse 'download.setPassword' to set one.");
    EXPECT_EQ(questions[0].caption, "Error");
    EXPECT_EQ(questions[0].buttons, Platform::PromptButtons::Ok);
}

// Each row builds a connection from a bare URL. A missing port becomes 80 or 443, a missing '/' is
// added before the path, and surrounding whitespace is trimmed.
TEST(DownloadManagerConnection, ContentServersAreAskedInAbsoluteFormInTheirOwnScheme) {
    struct Case {
        const char* url;
        const char* object;  // for the path /dynamic_content/x_1
    };
    const Case cases[] = {
        {"http://h/", "http://h:80/dynamic_content/x_1"},
        {"http://h", "http://h:80/dynamic_content/x_1"},
        {"http://h:8080/cdn/", "http://h:8080/cdn/dynamic_content/x_1"},
        {"http://h:8080/cdn", "http://h:8080/cdn/dynamic_content/x_1"},
        {"https://h/", "https://h:443/dynamic_content/x_1"},
        {"https://h:8443/cdn", "https://h:8443/cdn/dynamic_content/x_1"},
        {"  http://h:81/a/ \n", "http://h:81/a/dynamic_content/x_1"},
    };
    for (const Case& c : cases) {
        DownloadManager::HttpConnection connection({c.url, "", "", ""});
        EXPECT_EQ(connection.MakeObject("/dynamic_content/x_1"), c.object) << c.url;
    }
    // Refused in turn: an empty URL, text with no scheme, a port above 65535, a scheme other than
    // http and https, and a blank inside the URL.
    for (const char* bad : {"", "not a url", "http://h:99999/", "gopher://h/", "http://h/ x"}) {
        EXPECT_THROW(DownloadManager::HttpConnection({bad, "", "", ""}), NetworkException) << bad;
    }
    // An address that cannot be used is named with where it came from.
    const std::string ipv6 = "http://[::1]:8080/";
    // An empty fourth field is expected to name the web.download.url parameter as the source of
    // the URL. Otherwise the text names the list URL given there.
    for (const auto& [listedIn, named] :
         {std::pair<std::string, std::string>{"", "The parameter web.download.url holds"},
          {"http://u/download_servers.xml", "listed in http://u/download_servers.xml"}}) {
        try {
            DownloadManager::HttpConnection connection({ipv6, "", "", listedIn});
            ADD_FAILURE() << "taken: " << ipv6;
        } catch (const NetworkException& e) {
            EXPECT_EQ(e.GetUrl(), ipv6);
            EXPECT_NE(e.GetErrorText().find(named), std::string::npos) << e.GetErrorText();
            EXPECT_NE(e.GetErrorText().find("\"" + ipv6 + "\""), std::string::npos) << e.GetErrorText();
            EXPECT_NE(e.GetErrorText().find("named by host name"), std::string::npos) << e.GetErrorText();
        }
    }
}

// A server listed as https is asked over TLS, its certificate checked against the authorities
// the environment names; one that cannot be verified is refused before anything is asked,
// with a text that names the certificate's problem and the host.
TEST_F(DownloadManagerTest, AnHttpsServerIsAskedOverVerifiedTls) {
    // Each row sets where TLS looks for authorities. A file that is missing, beside a directory
    // with no hashed certificates, leaves no authority trusted.
    Vel::Test::TempDir certDir{"content-ca"};
    const auto certs = Vel::Test::MakeTestCertificates(certDir.Path());
    Standin::ServerConfig config;
    config.root = dir_.Path().string();
    config.tlsCertificate = certs.serverCert;
    config.tlsKey = certs.serverKey;
    Standin::HttpServer tls(config);
    tls.Start();
    const std::string port = std::to_string(tls.Port());
    const auto size = static_cast<std::uint32_t>(Content().size());

    struct Case {
        const char* what;
        std::string server;
        bool trusted;
        std::string error;  // "" when the file arrives
    };
    const Case cases[] = {
        {"trusted through SSL_CERT_FILE", "https://127.0.0.1:" + port + "/", true, ""},
        {"unknown authority", "https://127.0.0.1:" + port + "/", false,
         "The certificate of 127.0.0.1 could not be verified: it was not issued by a trusted certificate authority"},
        {"another host name", "https://localhost:" + port + "/", true,
         "The certificate of localhost could not be verified: it was issued for another host name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The environment is restored at the end of each row, so each row's trust setting stays
        // with that row.
        Vel::Test::ScopedEnv env;
        env.Set("SSL_CERT_FILE", c.trusted ? certs.caFile.c_str() : (certDir / "none.pem").c_str());
        env.Set("SSL_CERT_DIR", certDir.Path().c_str());  // holds no hashed authority
        WriteServerList({c.server});
        // The TLS server's log is cleared so each row sees only its own request.
        tls.ClearLog();
        DownloadManager manager([] {});
        const auto job = JobWithRoom();
        try {
            const auto stream = manager.DownloadFile("data/file.dat_1", size, CrcOf(Content()), job);
            EXPECT_EQ(c.error, "");
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream->GetData()), stream->GetSize()), Content());
            const auto log = tls.RequestLog();
            ASSERT_EQ(log.size(), 1u);
            // The request target is in absolute form, with the https scheme and the listed URL as
            // given.
            EXPECT_EQ(log[0].target, c.server + "dynamic_content/data/file.dat_1");
        } catch (const NetworkException& e) {
            EXPECT_EQ(e.GetErrorText(), c.error);
            EXPECT_TRUE(tls.RequestLog().empty()) << "nothing is asked of a server that is not trusted";
        }
        // The plain HTTP server must not have been asked for the file in any row.
        EXPECT_TRUE(ContentRequests().empty()) << "never as plain HTTP";
    }
}

TEST_F(DownloadManagerTest, AFileIsAskedUnderItsLowerCasePathBelowTheServersOwnPath) {
    dir_.Write("cdn/dynamic_content/data/file.dat_1", Content());
    WriteServerList({Origin() + "/cdn/"});
    const auto job = JobWithRoom();

    // In source this is "Data\\File.DAT_1". It is lower-cased and both backslashes become a single
    // '/', giving data/file.dat_1.
    const auto stream = manager_.DownloadFile("Data\\\\File.DAT_1", static_cast<std::uint32_t>(Content().size()),
                                              CrcOf(Content()), job);

    ASSERT_TRUE(stream);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream->GetData()), stream->GetSize()), Content());
    // Progress rises by exactly the file's 25 bytes.
    EXPECT_EQ(job->GetProgress()->GetDone(), Content().size());
    const auto requests = ContentRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, Origin() + "/cdn/dynamic_content/data/file.dat_1");
}

// Each element of the lower-cased path is encoded as a form value is: only letters, digits and
// ! $ ' ( ) * , - . _ stay, so "+" never reaches a server that reads it as a blank.
TEST_F(DownloadManagerTest, EachPathElementIsPercentEncoded) {
    struct Case {
        std::string name;    // as the descriptor names the file
        std::string stored;  // the file on the server
        std::string target;  // the request path below the server's URL
    };
    const Case cases[] = {
        {"Data/A b.dat", "data/a b.dat", "dynamic_content/data/a%20b.dat"},
        {"data/a+b;c:d@e.dat", "data/a+b;c:d@e.dat", "dynamic_content/data/a%2Bb%3Bc%3Ad%40e.dat"},
        {"data/x%41~&=?#.dat", "data/x%41~&=?#.dat", "dynamic_content/data/x%2541%7E%26%3D%3F%23.dat"},
        {"d\\!$'()*,-._.dat", "d/!$'()*,-._.dat", "dynamic_content/d/!$'()*,-._.dat"},
        {"data/caf\xC3\xA9.dat", "data/caf\xC3\xA9.dat", "dynamic_content/data/caf%C3%A9.dat"},
    };
    // The same suffix follows every name. The checksum checked is still that of Content().
    const std::string crc = "_" + std::to_string(0x12345678u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dir_.Write("dynamic_content/" + c.stored + crc, Content());
        server_->ClearLog();
        // No job is given, so no progress is recorded.
        const auto stream = manager_.DownloadFile(c.name + crc, static_cast<std::uint32_t>(Content().size()),
                                                  CrcOf(Content()), nullptr);
        EXPECT_TRUE(stream);
        const auto requests = ContentRequests();
        ASSERT_EQ(requests.size(), 1u);
        // The traces show the encoding. A space becomes %20. '%' becomes %25, so "%41" is never
        // read as 'A'. '~' becomes %7E. A backslash separates elements like '/'. Each UTF-8 byte
        // is encoded on its own, in upper-case hex.
        EXPECT_EQ(requests[0].target, Origin() + "/" + c.target + crc);
    }
}

TEST_F(DownloadManagerTest, AFailedAttemptTakesItsBytesBackExactlyOnce) {
    const auto size = static_cast<std::uint32_t>(Content().size());
    const std::string served = "/dynamic_content/data/file.dat_1";
    struct Case {
        const char* what;
        Fault fault;
        std::uint32_t expectedSize;
        const char* text;
    };
    // A 307 whose location is the served path itself redirects forever. With a larger expected
    // size, the size error comes before the CRC error even when a byte is also changed. For a cut
    // connection, only the exception is checked.
    const Case cases[] = {
        {"404", MakeFault(FaultKind::kStatus, 404), size, "Invalid response code: 404"},
        {"a redirect loop", Redirect(served, 307), size,
         "Invalid response code: 307 (redirect limit passed: more than 10 redirects)"},
        {"shorter than expected", MakeFault(FaultKind::kNone), size + 5, "size_mismatch"},
        {"one byte changed", MakeFault(FaultKind::kFlipByte), size, "CRC_mismatch"},
        {"wrong length and wrong bytes", MakeFault(FaultKind::kFlipByte), size + 5, "size_mismatch"},
        {"connection cut", MakeFault(FaultKind::kTruncate), size, ""},
    };
    for (const Case& c : cases) {
        server_->ClearFaults();
        if (c.fault.kind != FaultKind::kNone) server_->SetFault(served, c.fault);
        const auto job = JobWithRoom();
        // Starting from 5000 shows whether the attempt's bytes are taken back once only: twice
        // would go below 5000, and never would leave more.
        job->GetProgress()->AddDone(5000);  // an earlier file
        try {
            manager_.DownloadFile("data/file.dat_1", c.expectedSize, CrcOf(Content()), job);
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const NetworkException& e) {
            // `rfind(text, 0) == 0` checks that the text starts with the prefix. An empty prefix
            // always matches, so the cut-connection row accepts any text.
            EXPECT_EQ(e.GetErrorText().rfind(c.text, 0), 0u) << c.what << ": " << e.GetErrorText();
            if (*c.text) {
                EXPECT_EQ(e.GetErrorText(), c.text) << c.what;
            }
        }
        EXPECT_EQ(job->GetProgress()->GetDone(), 5000u) << c.what;
    }
}

TEST_F(DownloadManagerTest, ABodyLongerThanExpectedIsRefusedAsSoonAsItPassesTheSize) {
    // The server sends half of a large body and then nothing: only a refusal at the expected
    // size ends the request before the idle limit.
    dir_.Write("dynamic_content/big_7", std::string(256 * 1024, 'z'));
    server_->SetFault("/dynamic_content/big_7", MakeFault(FaultKind::kStall));
    const auto job = JobWithRoom();
    try {
        // An expected size of 1000 against a 256 KiB body. The CRC of 0 is never reached, because
        // the size check fails first.
        manager_.DownloadFile("big_7", 1000, 0, job);
        ADD_FAILURE() << "no exception";
    } catch (const NetworkException& e) {
        EXPECT_EQ(e.GetErrorText(), "size_mismatch");
        // The exception names the request path, not the absolute URL.
        EXPECT_EQ(e.GetUrl(), "/dynamic_content/big_7");
    }
    EXPECT_EQ(job->GetProgress()->GetDone(), 0u);
}

// A server that trickles, each byte restarting the idle limit, is cut as a time-out once it moves
// less than the low-speed floor: the server list, whose fallback server then takes its place as
// after any failed fetch, and a planet file, whose bytes are taken back.
TEST_F(DownloadManagerTest, ATricklingServerIsCutAsATimeOut) {
    // The lowered floor stays in force only for this test.
    const Vel::Test::ScopedLowSpeedFloor floor;
    server_->SetFault("/download_servers.xml", Vel::Test::TrickleFault());
    std::vector<DownloadServer> servers;
    // EndsWithin bounds the call at 20 seconds, and on time-out it stops the server so that the
    // call returns.
    ASSERT_TRUE(Vel::Test::EndsWithin(
        std::chrono::seconds(20), [&] { manager_.GetDownloadServers(servers); }, [&] { server_->Stop(); }))
        << "the trickled list held the load";
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].url, Origin() + "/fallback/");

    const std::string large(4096, 'z');
    dir_.Write("fallback/dynamic_content/big_7", large);
    server_->SetFault("/fallback/dynamic_content/big_7", Vel::Test::TrickleFault());
    const auto job = JobWithRoom();
    unsigned code = 0;
    ASSERT_TRUE(Vel::Test::EndsWithin(
        std::chrono::seconds(20),
        [&] {
            try {
                manager_.DownloadFile("big_7", 4096, CrcOf(large), job);
            } catch (const NetworkException& e) {
                code = e.GetErrorCode();
            }
        },
        [&] { server_->Stop(); }))
        << "the trickled file held the download";
    // A trickled file is reported with the time-out code.
    EXPECT_EQ(code, Platform::kNetTimeout);
    EXPECT_EQ(job->GetProgress()->GetDone(), 0u);
}

// A download's abort ends the server list's fetch at once (the server accepted and stays
// silent), and the list is not settled on the fallback server: the next file asks for it again.
TEST_F(DownloadManagerTest, AnAbortEndsTheServerListsFetchAndTheListIsAskedForAgain) {
    Fault silent = MakeFault(FaultKind::kSilent);
    // `times = 1` keeps only the first request for the list silent, so a second request is
    // answered.
    silent.times = 1;
    server_->SetFault("/download_servers.xml", silent);
    const auto size = static_cast<std::uint32_t>(Content().size());
    const auto job = JobWithRoom();
    std::string failedUrl;
    Vel::Test::BoundedCall download(
        [&] {
            try {
                manager_.DownloadFile("data/file.dat_1", size, CrcOf(Content()), job);
            } catch (const NetworkException& e) {
                failedUrl = e.GetUrl();
            }
        },
        [&] { server_->Stop(); });
    // The abort is requested only once the list request has reached the server, so it falls during
    // the list fetch.
    ASSERT_TRUE(TestSupport::WaitFor([&] { return !server_->RequestLog().empty(); }));
    job->RequestAbort();
    ASSERT_TRUE(download.Ends(std::chrono::seconds(20))) << "the abort waited for the server list";
    // The failure is reported against the file's path, even though the list fetch was what the
    // abort ended.
    EXPECT_EQ(failedUrl, "/dynamic_content/data/file.dat_1");

    EXPECT_TRUE(manager_.DownloadFile("data/file.dat_1", size, CrcOf(Content()), nullptr));
    const auto log = server_->RequestLog();
    // The log holds the silent list request, a second list request, and then a single file
    // request. The aborted attempt never asked for the file.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1].path, "/download_servers.xml");
    EXPECT_EQ(log[2].target, Origin() + "/dynamic_content/data/file.dat_1");
    EXPECT_EQ(notices_, 0) << "the fallback server was taken";
}

TEST_F(DownloadManagerTest, TwoThreadsGetTwoConnectionsAndEachIsReused) {
    dir_.Write("dynamic_content/second_2", "other bytes");
    // Both threads wait here, so they ask for connections while both are running.
    std::latch together(2);
    std::shared_ptr<DownloadManager::HttpConnection> first[2], last[2];
    auto work = [&](int k) {
        together.arrive_and_wait();
        first[k] = manager_.GetConnection();
        for (int i = 0; i < 3; ++i) {
            if (k == 0)
                manager_.DownloadFile("data/file.dat_1", static_cast<std::uint32_t>(Content().size()), CrcOf(Content()),
                                      nullptr);
            else
                manager_.DownloadFile("second_2", 11, CrcOf("other bytes"), nullptr);
        }
        last[k] = manager_.GetConnection();
    };
    std::thread a(work, 0), b(work, 1);
    a.join();
    b.join();

    EXPECT_NE(first[0], first[1]);
    EXPECT_EQ(first[0], last[0]);
    EXPECT_EQ(first[1], last[1]);
    std::map<unsigned, int> perConnection;
    // Each thread made three downloads. Two connection ids with three requests each show one
    // connection per thread, reused every time.
    for (const auto& r : ContentRequests()) ++perConnection[r.connectionId];
    EXPECT_EQ(perConnection.size(), 2u);
    for (const auto& [id, count] : perConnection) EXPECT_EQ(count, 3) << "connection " << id;

    // After the release the next request opens a new connection.
    manager_.ReleaseConnections();
    EXPECT_NE(manager_.GetConnection(), first[0]);
    manager_.DownloadFile("second_2", 11, CrcOf("other bytes"), nullptr);
    // The request after the release carries a connection id that neither thread used.
    EXPECT_EQ(perConnection.count(ContentRequests().back().connectionId), 0u);
}

// GetConnection loads the list on first use. NextServer returns false when it wraps to the first
// server, and ResetServers starts the walk again.
TEST_F(DownloadManagerTest, NextServerWalksTheListAndThenWrapsAround) {
    WriteServerList({Origin() + "/one/", Origin() + "/two/"});
    EXPECT_EQ(manager_.GetConnection()->GetUrl(), Origin() + "/one/");
    EXPECT_TRUE(manager_.NextServer());
    EXPECT_EQ(manager_.GetConnection()->GetUrl(), Origin() + "/two/");
    EXPECT_FALSE(manager_.NextServer());
    EXPECT_EQ(manager_.GetConnection()->GetUrl(), Origin() + "/one/") << "index 2 of two servers";
    manager_.ResetServers();
    EXPECT_TRUE(manager_.NextServer());
}

TEST_F(DownloadManagerTest, AServerUrlThatDoesNotParseIsANetworkFailureOfThatServer) {
    // The first URL does not parse. The second has whitespace around it and ends in '/'.
    WriteServerList({"no url at all", "  " + Origin() + "/  "});
    const auto size = static_cast<std::uint32_t>(Content().size());
    // The bad URL is reported as a NetworkException, so a caller moves on to the next server as
    // after any network failure.
    EXPECT_THROW(manager_.DownloadFile("data/file.dat_1", size, CrcOf(Content()), nullptr), NetworkException);
    ASSERT_TRUE(manager_.NextServer());
    EXPECT_TRUE(manager_.DownloadFile("data/file.dat_1", size, CrcOf(Content()), nullptr));
    EXPECT_EQ(ContentRequests().back().target, Origin() + "/dynamic_content/data/file.dat_1")
        << "one '/' after the URL";
}

TEST_F(DownloadManagerTest, ARedirectedFileIsAskedAtItsNewPlaceAndStillChecked) {
    const auto size = static_cast<std::uint32_t>(Content().size());
    std::string changed = Content();
    // The same length with one byte changed, so only the CRC can tell them apart.
    changed[3] = '!';
    dir_.Write("moved/file.dat_1", Content());
    dir_.Write("moved/changed_1", changed);
    dir_.Write("moved/longer_1", Content() + "+");
    // The same server reached by another host name, used for the redirect to another host.
    const std::string other = "http://localhost:" + std::to_string(server_->Port());
    struct Case {
        const char* what;
        unsigned status;
        std::string location;
        const char* target;  // of the second request
        const char* error;   // "" when the file arrives
    };
    // A relative location is resolved against /dynamic_content/data/, so "../../moved/file.dat_1"
    // becomes /moved/file.dat_1. The 308 keeps its query.
    const Case cases[] = {
        {"302 to a URL", 302, Origin() + "/moved/file.dat_1", "/moved/file.dat_1", ""},
        {"301 to a path", 301, "/moved/file.dat_1", "/moved/file.dat_1", ""},
        {"307 relative", 307, "../../moved/file.dat_1", "/moved/file.dat_1", ""},
        {"308 to another host", 308, other + "/moved/file.dat_1?v=2", "/moved/file.dat_1?v=2", ""},
        {"to other bytes", 302, "/moved/changed_1", "/moved/changed_1", "CRC_mismatch"},
        {"to a longer file", 302, "/moved/longer_1", "/moved/longer_1", "size_mismatch"},
    };
    // The list is loaded before the loop, so clearing the log leaves two requests per row: the
    // first one and the redirected one.
    manager_.LoadDownloadServers();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server_->ClearLog();
        server_->SetFault("/dynamic_content/data/file.dat_1", Redirect(c.location, c.status));
        const auto job = JobWithRoom();
        try {
            const auto stream = manager_.DownloadFile("data/file.dat_1", size, CrcOf(Content()), job);
            EXPECT_STREQ(c.error, "");
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream->GetData()), stream->GetSize()), Content());
            // Progress counts the final body only, not the redirect response.
            EXPECT_EQ(job->GetProgress()->GetDone(), size) << "only the file's own bytes count";
        } catch (const NetworkException& e) {
            EXPECT_EQ(e.GetErrorText(), c.error);
            EXPECT_EQ(job->GetProgress()->GetDone(), 0u);
        }
        const auto log = server_->RequestLog();
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0].target, Origin() + "/dynamic_content/data/file.dat_1") << "the first in absolute form";
        // After the redirect, the target holds only the path and any query.
        EXPECT_EQ(log[1].target, c.target);
    }
}

// The guarded server needs the password "pw". Both URLs point at it, so the list and the fallback
// are on it as well.
TEST_F(DownloadManagerTest, TheCredentialsFollowARedirectOnlyToTheSameHost) {
    Standin::ServerConfig config;
    config.root = dir_.Path().string();
    config.password = "pw";
    Standin::HttpServer guarded(config);
    guarded.Start();
    dir_.Write("moved/file.dat_1", Content());
    const std::string port = std::to_string(guarded.Port());
    // The list needs the password too, so the fallback server on the guarded one is used.
    GetParameterStore().Set("web.update.url", ParameterType::String, guarded.BaseUrl());
    GetParameterStore().Set("web.download.url", ParameterType::String, guarded.BaseUrl());
    SetPassword("pw");
    DownloadManager manager([] {});
    const auto size = static_cast<std::uint32_t>(Content().size());

    guarded.SetFault("/dynamic_content/data/file.dat_1",
                     Redirect("http://127.0.0.1:" + port + "/moved/file.dat_1", 302));
    EXPECT_TRUE(manager.DownloadFile("data/file.dat_1", size, CrcOf(Content()), nullptr));
    // The header from the redirected request is kept so that the next case can compare against it.
    const std::string basic = guarded.RequestLog().back().authorization;
    EXPECT_EQ(guarded.RequestLog().back().path, "/moved/file.dat_1");
    EXPECT_EQ(basic.rfind("Basic ", 0), 0u);

    guarded.SetFault("/dynamic_content/data/file.dat_1",
                     Redirect("http://localhost:" + port + "/moved/file.dat_1", 302));
    try {
        // Redirected to localhost, the request goes without credentials, and the guarded server
        // answers 401.
        manager.DownloadFile("data/file.dat_1", size, CrcOf(Content()), nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const NetworkException& e) {
        EXPECT_EQ(e.GetErrorText(), "Invalid response code: 401");
    }
    const auto log = guarded.RequestLog();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2].authorization, basic) << "the first request carries them";
    EXPECT_EQ(log.back().path, "/moved/file.dat_1");
    EXPECT_EQ(log.back().authorization, "") << "never to another host";
}

TEST_F(DownloadManagerTest, FetchTakesTheCrcOfTheFinalBodyAsItArrives) {
    // A body of many pieces, and one behind a redirect whose own body must not count.
    std::string large(300 * 1024, '\0');
    // The bytes vary across the whole body, so a piece that is missing, doubled or out of order
    // changes the CRC.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
    dir_.Write("dynamic_content/large_3", large);
    dir_.Write("moved/large_3", large);
    dir_.Write("dynamic_content/moved_3", "not these bytes");
    server_->SetFault("/dynamic_content/moved_3", Redirect("/moved/large_3", 302));
    const auto limit = static_cast<std::uint32_t>(large.size());
    // A connection used directly, without a manager or a server list.
    DownloadManager::HttpConnection connection({Origin() + "/", "", "", ""});
    for (const char* path : {"/dynamic_content/large_3", "/dynamic_content/moved_3"}) {
        SCOPED_TRACE(path);
        // The stream is sized to the limit before the fetch. Comparing the data pointer afterwards
        // shows that the fetch wrote into that block and never grew it.
        VelMemoryStream into(limit);
        const std::uint8_t* block = into.GetData();
        // For moved_3, the redirect's own body ("not these bytes") must not go into the CRC or the
        // stream.
        EXPECT_EQ(connection.Fetch(path, into, nullptr, limit), CrcOf(large));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(into.GetData()), into.GetSize()), large);
        EXPECT_EQ(into.GetData(), block) << "sized once, never grown";
    }
}

TEST_F(DownloadManagerTest, DownloadedBodiesComeFromThePoolAndGoBackToIt) {
    const auto size = static_cast<std::uint32_t>(Content().size());
    BodyBufferPool& pool = GetBodyBufferPool();
    // The pool is shared, so it is emptied first to make the counts this test's own.
    pool.Clear();

    auto stream = manager_.DownloadFile("data/file.dat_1", size, CrcOf(Content()), nullptr);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->GetCapacity(), size) << "sized once for the file";
    const std::uint8_t* block = stream->GetData();
    EXPECT_EQ(pool.GetKeptCount(), 0u);
    stream.reset();
    // The block goes back only when the caller's last reference is dropped.
    EXPECT_EQ(pool.GetKeptCount(), 1u) << "back once its last holder let it go";

    stream = manager_.DownloadFile("data/file.dat_1", size, CrcOf(Content()), nullptr);
    EXPECT_EQ(stream->GetData(), block) << "the kept block is used again";
    EXPECT_EQ(pool.GetKeptCount(), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream->GetData()), stream->GetSize()), Content());

    // A failed attempt's block goes back as well.
    server_->SetFault("/dynamic_content/data/file.dat_1", MakeFault(FaultKind::kFlipByte));
    // The CRC check fails, and the failed attempt's block returns to the pool while the good
    // stream is still held.
    EXPECT_THROW(manager_.DownloadFile("data/file.dat_1", size, CrcOf(Content()), nullptr), NetworkException);
    EXPECT_EQ(pool.GetKeptCount(), 1u);
    stream.reset();
    // Emptied again, so no block from this test is left in the shared pool.
    pool.Clear();
}
