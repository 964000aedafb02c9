#pragma once
// A small synchronous HTTP and HTTPS client over libcurl.
//
// Contract:
// - One HttpHandles object holds one curl easy handle (and its connection cache); it is used
//   by one thread at a time. The one-shot functions make their own.
// - The response body reaches the sink in pieces as it arrives, whatever the status; the
//   request succeeds only when the whole exchange worked and the status is 200 to 299,
//   judged after the body. A sink that returns false stops the transfer and fails it.
// - timeoutMs is a connect time-out and an idle limit (no bytes moving for that long). 0
//   leaves curl's own connect time-out and no idle limit.
// - Besides, every transfer keeps to a low-speed floor (kHttpLowSpeedFloor), whatever its
//   timeoutMs: from the first byte that moves (received and sent counted together), each
//   stretch of at least the floor's span must move the floor's bytes per span on average, or
//   the transfer fails as an idle one does (12002). A server that trickles a byte every few
//   seconds, each of which restarts the idle limit, so cannot hold a transfer for ever; a slow
//   but working connection moves far more. The wait for the first byte is the idle limit's.
// - The idle limit and the floor are measured on the monotonic clock (DefaultClock, or the
//   one a test sets).
// - Certificates are checked unless the options allow unknown CAs or wrong names and dates,
//   against the trusted authorities as OpenSSL finds them: caFile when set, else the file
//   named by SSL_CERT_FILE, else the system bundle; and the folder named by SSL_CERT_DIR
//   (folders separated by ":"), else the system's folder. An empty or unset variable means
//   the system's; like OpenSSL, a set-user-ID or set-group-ID process ignores both. The
//   same rules hold for a request that a redirect takes from http to https.
// - Redirects (301, 302, 303, 307 and 308 with a Location) are followed, at most
//   kMaxHttpRedirects of them, to the same scheme or from http up to https, never from https
//   down to http, whichever way the request is sent: each is resolved against the URL it
//   answered and asked for from its own host and port, in origin form. A request object in
//   absolute form goes out in that form only once. The user name and password go only to the
//   host given to Connect, and for a request object that is a path only with its scheme and
//   port. The body of a redirect that is followed never reaches the sink. One that cannot be
//   followed (too many, the wrong scheme, a Location that does not parse) fails the request
//   with 12156 and leaves its status readable; RedirectLimitPassed tells the first of these
//   from the others. Any other status is the answer: a 300 (Multiple Choices) is not
//   followed, whatever Location it names; its body reaches the sink and it fails the
//   request as any status outside 200 to 299 does.
// - A request object is a path ("/" is put in front when missing) or a URL in absolute form
//   ("http://host:port/path"). The absolute form is sent as it stands as the request target,
//   to the host and port given to Connect; one holding white space or control characters is
//   refused.
// - The abort check is polled while the transfer runs (at least every 50 ms): a transfer
//   that is asked to abort returns at once.
// - No exception crosses a curl callback: one thrown by the sink is kept and rethrown from
//   the call that ran the transfer, after the transfer has ended.
// - On failure the thread's last system error holds a network code (12000-12174, texts in
//   platform/NetworkErrors.h); a bad status leaves it untouched.
// - Proxies come from the environment, as curl reads it: for http "http_proxy", for https
//   "https_proxy" or else "HTTPS_PROXY", for either "all_proxy" or "ALL_PROXY" when the
//   scheme's own is not set, never for a host that "no_proxy" (else "NO_PROXY") lists; a
//   variable set empty means no proxy. One addition, so that we agree with the embedded
//   browser, which reads it: "HTTP_PROXY" for http when "http_proxy" is not set, unless the
//   process runs as a CGI script (REQUEST_METHOD set), whose HTTP_PROXY a client's "Proxy:"
//   header would set (curl ignores it for that reason). ProxyFor tells which proxy a request
//   goes through; a failure names it (HttpFailureText), and says when the proxy, not the
//   server, failed: it could not be reached, it asked for credentials (407), or it refused
//   the tunnel to the server.
// - SetMaxConnectionsPerServer limits the transfers running at once per host and port
//   across all objects of the process (guarded by one process-wide mutex); 0, the start
//   value, is no limit.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "foundation/runtime/VelURI.h"

namespace Vel {
class IClock;
}

using HttpBodySink = std::function<bool(const char* data, std::size_t count)>;

struct HttpRequestOptions {
    std::map<std::string, std::string> headers;
    // Subject text of a client certificate in ClientCertificateFolder(); empty: none.
    std::string clientCertificate;
    std::int32_t timeoutMs = 30000;
    bool ignoreRevocation = true;
    std::string userName;
    std::string password;
    bool ignoreCertNameAndDate = false;
    // Accept a certificate from an authority the trust store does not know.
    bool ignoreUnknownCA = false;
    // A PEM file of trusted authorities used in place of the system's; empty: the system's.
    std::string caFile;
    // Polled while the transfer runs; true aborts it (last error 12017).
    std::function<bool()> isAborted;
};

// How many redirects one request follows, whichever way it is sent.
inline constexpr long kMaxHttpRedirects = 10;

// The proxy the environment names for one request.
struct ProxyChoice {
    std::string url;       // as the variable gives it; "" when the request goes direct
    std::string variable;  // the variable that named it ("http_proxy", "HTTPS_PROXY", ...)
    // The proxy for the player: its URL without user name and password, and the variable:
    // "http://proxy:3128 (http_proxy)"; "" when direct.
    std::string Display() const;
};
// The proxy for a request of the scheme ("http" or "https") to the host, read from the
// environment at the call (see the contract).
ProxyChoice ProxyFor(const std::string& scheme, const std::string& host);
// Whether a no_proxy list names the host, as curl matches it: "*" names every host; each
// entry (separated by commas or blanks, a leading and a trailing "." ignored) names that host
// and the hosts below it; an IPv4 host is matched by address or by address/bits.
bool NoProxyListsHost(const std::string& noProxy, const std::string& host);

// How the proxy of a failed exchange took part in the failure.
enum class ProxyFault {
    kNone,         // no proxy, or the proxy passed the request on
    kUnreachable,  // the proxy could not be reached (connection refused, name not resolved)
    kRefused,      // the proxy answered in the server's place: 407, or a failed tunnel
};

// How an exchange ended, for the texts that tell the player why it failed.
struct HttpExchange {
    bool sent = false;                 // the request went out
    unsigned status = 0;               // the status of the last answer; 0 when none came
    bool redirectLimitPassed = false;  // an answer asked for more than kMaxHttpRedirects redirects
    unsigned error = 0;                // the network code of a failed transfer; 0 when none
    std::string host;                  // the host of the last request (after redirects)
    bool bodyLimitPassed = false;      // a string form's body passed its limit (the request failed)
    std::string proxy;                 // ProxyChoice::Display of the last request; "" when direct
    ProxyFault proxyFault = ProxyFault::kNone;
    unsigned proxyStatus = 0;  // the proxy's own answer when it refused (407, 403, 502...)
};

// The texts below are in the calling thread's language (the string table's entries 1317 to
// 1321); the English ones are quoted.
// "redirect limit passed: more than 10 redirects".
std::string RedirectLimitText();
// True for the network codes of a server certificate that could not be verified (unknown
// authority, expired or not yet valid, issued for another name, revoked).
bool IsCertificateError(unsigned code);
// "The certificate of <host> could not be verified: " + why, for such a code; "" otherwise.
std::string CertificateErrorText(unsigned code, const std::string& host);
// Why an exchange failed: "HTTP 500"; "HTTP 307, " + RedirectLimitText() when the redirect
// limit was passed; CertificateErrorText when the server's certificate was not accepted.
// "" otherwise (the failure was then the transfer's, told by the last error). With a proxy
// (string-table texts, in the thread's language): what the proxy did when it failed ("The
// proxy P could not be reached (why)", "... asks for a user name and password ... (HTTP
// 407)", "... refused to connect to HOST (HTTP N)"), else the text above followed by
// ", through the proxy P".
std::string HttpFailureText(const HttpExchange& exchange);
// HttpFailureText, else the text of the transfer's network error (through the proxy, when one
// was used); "" only when neither tells anything.
std::string HttpFailureCause(const HttpExchange& exchange);
// text + ", through the proxy " + proxy (string 1349); the text alone without a proxy.
std::string ThroughProxyText(const std::string& text, const std::string& proxy);

enum class HttpMethod : int { kGet = 0, kPost = 1, kDelete = 2, kPut = 3 };

// The verb of the method table; "" for a value outside it.
std::string HttpVerb(HttpMethod method);

// "Corvane/" + the application environment's version text (the installed client's, else
// our own), fixed at the first request of the process.
std::string HttpUserAgent();

// Where client certificates are looked for: $XDG_CONFIG_HOME when it is an absolute path (else
// ~/.config) + "/trailstarter/certificates/". Each "*.pem" file there holds a certificate and its key.
std::string ClientCertificateFolder();
// The first file (in name order) in folder whose certificate's subject contains the text;
// "" when none.
std::string FindClientCertificate(const std::string& folder, const std::string& subjectText);

// Wakes every transfer of the process that waits for its socket, so that it looks at its abort
// check now; call after setting what an isAborted check reads. Any thread; no exception.
void WakeHttpTransfers() noexcept;
// Tests: how long a waiting transfer sleeps at most when nothing wakes it (default 1 s), so that
// a test can tell a wake-up from that limit.
void SetHttpTransferWaitLimitForTesting(std::chrono::milliseconds limit) noexcept;

// The least a transfer must move: `bytes` per `span` on average, over every stretch of at least
// `span` from its first byte on.
struct HttpLowSpeedFloor {
    std::uint64_t bytes = 0;
    std::chrono::milliseconds span{0};
};
// 1 KiB a minute: a trickle of a byte every two seconds is cut after a minute, while the
// slowest working link, shared by 32 download threads, still moves many times that.
inline constexpr HttpLowSpeedFloor kHttpLowSpeedFloor{1024, std::chrono::minutes(1)};
// Tests: the floor of the transfers that start from now on ({0, 0}: none); kHttpLowSpeedFloor
// restores it.
void SetHttpLowSpeedFloorForTesting(HttpLowSpeedFloor floor) noexcept;
// Tests: the clock the idle limit and the floor are measured on (null: DefaultClock). The clock
// must outlive every transfer that runs while it is set.
void SetHttpClockForTesting(Vel::IClock* clock) noexcept;

// Limits concurrent transfers per host and port across the process; true.
bool SetMaxConnectionsPerServer(unsigned n);

// libcurl's version as four numbers joined by dots ("7.88.1.0"); false when unknown.
bool GetHttpLibraryVersion(std::string& versionText);

class HttpHandles {
public:
    HttpHandles();
    ~HttpHandles();
    HttpHandles(const HttpHandles&) = delete;
    HttpHandles& operator=(const HttpHandles&) = delete;

    bool OpenSession();
    // Where the next requests go (https when secure).
    bool Connect(const std::string& host, std::uint16_t port, const std::string& user, const std::string& password,
                 bool secure);
    bool OpenRequest(const std::string& verb, const std::string& object);
    // Prepares the request; the exchange itself runs in ReadBody. False when the options
    // cannot be honoured (no such client certificate).
    bool Send(const std::string& body, const HttpRequestOptions& options);
    // Runs the exchange, handing the body to the sink.
    bool ReadBody(const HttpBodySink& sink);
    bool CloseRequest();
    void CloseAll();

    // True once the request went out in the last exchange.
    bool WasSent() const noexcept { return sent_; }
    unsigned GetStatusCode() const noexcept { return status_; }
    bool IsStatusSuccess() const noexcept { return status_ >= 200 && status_ <= 299; }
    // True when the last exchange failed because an answer asked for one redirect too many.
    bool RedirectLimitPassed() const noexcept { return redirectLimitPassed_; }
    // The network code the last exchange failed with; 0 when it ran to an answer (whatever its
    // status).
    unsigned GetFailureCode() const noexcept { return failure_; }
    // The host the last exchange asked last (a redirect's when one was followed).
    const std::string& LastHost() const noexcept { return lastHost_; }
    // The proxy the last exchange asked last (ProxyChoice::Display; "" when direct), and how
    // it took part in a failure.
    const std::string& LastProxy() const noexcept { return lastProxy_; }
    ProxyFault GetProxyFault() const noexcept { return proxyFault_; }
    unsigned GetProxyStatus() const noexcept { return proxyStatus_; }
    // All of the above as one record.
    HttpExchange LastExchange() const;

private:
    void Fail(unsigned code);
    // Sets the proxy of the last request and its part in the transfer's result (a CURLcode).
    void JudgeProxy(int result, bool secure);

    struct Impl;
    std::unique_ptr<Impl> impl_;
    bool sent_ = false;
    unsigned status_ = 0;
    bool redirectLimitPassed_ = false;
    unsigned failure_ = 0;
    std::string lastHost_;
    std::string lastProxy_;
    ProxyFault proxyFault_ = ProxyFault::kNone;
    unsigned proxyStatus_ = 0;
};

bool HttpRequest(const VelURI& uri, const std::string& body, const HttpBodySink& sink,
                 const HttpRequestOptions& options, bool& sent, HttpMethod method);
bool HttpRequest(const VelURI& uri, const std::string& body, const HttpBodySink& sink,
                 const HttpRequestOptions& options, HttpExchange& exchange, HttpMethod method);
bool HttpGet(const VelURI& uri, const HttpBodySink& sink, const HttpRequestOptions& options, bool& sent);
bool HttpGet(const VelURI& uri, const HttpBodySink& sink, const HttpRequestOptions& options, HttpExchange& exchange);

// The string forms gather at most this much (or the limit they are given); a longer body
// fails the request, and the exchange tells it (bodyLimitPassed).
inline constexpr std::size_t kHttpStringLimit = 16u * 1024 * 1024;

bool HttpGetToString(const VelURI& uri, std::string& text, bool& sent,
                     const HttpRequestOptions& options = HttpRequestOptions());
bool HttpGetToString(const VelURI& uri, std::string& text, HttpExchange& exchange,
                     const HttpRequestOptions& options = HttpRequestOptions(), std::size_t limit = kHttpStringLimit);
bool HttpPostToString(const VelURI& uri, const std::string& body, std::string& text, const HttpRequestOptions& options,
                      bool& sent);
