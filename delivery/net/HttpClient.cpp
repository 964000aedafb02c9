#include "delivery/net/HttpClient.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <arpa/inet.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "delivery/jobs/ThreadJob.h"
#include "foundation/core/AppEnvironment.h"
#include "foundation/text/ErrorTexts.h"
#include "foundation/text/LocalizedStrings.h"
#include "foundation/time/Clock.h"
#include "platform/AsciiText.h"
#include "platform/Environment.h"
#include "platform/LastError.h"
#include "platform/NetworkErrors.h"

using namespace Vel::Platform;

namespace {

// ---- process-wide state -----------------------------------------------------------------

std::once_flag g_curlInit;
void EnsureCurl() {
    std::call_once(g_curlInit, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        // A job's abort wakes the transfers, which then see it through their abort checks.
        Vel::ThreadJob::SetAbortNotice(&WakeHttpTransfers);
    });
}

// Per-host transfer slots: one counter per host and port (never erased; a process talks to a
// handful of hosts), taken and given back without a lock; only a thread that finds every slot
// taken waits, on the mutex and its condition.
struct HostCount {
    std::atomic<unsigned> running{0};
};
std::mutex g_slotMutex;
std::condition_variable g_slotFreed;
std::atomic<unsigned> g_maxPerServer{0};
std::atomic<int> g_slotWaiters{0};
std::map<std::string, std::unique_ptr<HostCount>> g_hostCounts;

HostCount& HostCountOf(const std::string& key) {
    std::lock_guard lock(g_slotMutex);
    auto& count = g_hostCounts[key];
    if (!count) count = std::make_unique<HostCount>();
    return *count;
}

bool TryTakeSlot(HostCount& count) {
    unsigned running = count.running.load();
    for (;;) {
        const unsigned max = g_maxPerServer.load();
        if (max != 0 && running >= max) return false;
        if (count.running.compare_exchange_weak(running, running + 1)) return true;
    }
}

class HostSlot {
public:
    // Waits for a free slot, polling the abort check; false when aborted.
    bool Acquire(HostCount& count, const std::function<bool()>& isAborted) {
        if (!TryTakeSlot(count)) {
            std::unique_lock lock(g_slotMutex);
            // Counted before the next try: a slot given back after it is then announced.
            ++g_slotWaiters;
            while (!TryTakeSlot(count)) {
                if (isAborted && isAborted()) {
                    --g_slotWaiters;
                    return false;
                }
                g_slotFreed.wait_for(lock, std::chrono::milliseconds(50));
            }
            --g_slotWaiters;
        }
        count_ = &count;
        return true;
    }
    ~HostSlot() {
        if (!count_) return;
        count_->running.fetch_sub(1);
        if (g_slotWaiters.load() > 0) {
            { std::lock_guard lock(g_slotMutex); }
            g_slotFreed.notify_all();
        }
    }

private:
    HostCount* count_ = nullptr;
};

// The multi handles of every open session, so that an abort can wake the transfers polling
// them (curl_multi_wakeup; safe from any thread while the handle lives).
std::mutex g_multisMutex;
std::set<CURLM*> g_multis;

void RegisterMulti(CURLM* multi) {
    std::lock_guard lock(g_multisMutex);
    g_multis.insert(multi);
}
void UnregisterMulti(CURLM* multi) {
    std::lock_guard lock(g_multisMutex);
    g_multis.erase(multi);
}

// How long a transfer waits for its socket when no idle limit is nearer: only a lost wake-up
// would be noticed this late (every abort wakes the transfers).
constexpr std::chrono::milliseconds kTransferWaitBackstop{1000};
std::atomic<std::int64_t> g_transferWaitLimitMs{kTransferWaitBackstop.count()};
std::chrono::milliseconds TransferWaitLimit() { return std::chrono::milliseconds(g_transferWaitLimitMs.load()); }

std::atomic<std::uint64_t> g_floorBytes{kHttpLowSpeedFloor.bytes};
std::atomic<std::int64_t> g_floorSpanMs{kHttpLowSpeedFloor.span.count()};
std::atomic<Vel::IClock*> g_clock{nullptr};

Vel::IClock& TransferClock() {
    Vel::IClock* clock = g_clock.load();
    return clock != nullptr ? *clock : Vel::DefaultClock();
}

unsigned CodeForCurl(CURLcode rc, long verifyResult, int osErrno) {
    switch (rc) {
        case CURLE_OPERATION_TIMEDOUT: return kNetTimeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return kNetNameNotResolved;
        case CURLE_COULDNT_CONNECT: return kNetCannotConnect;
        case CURLE_UNSUPPORTED_PROTOCOL: return kNetUnrecognizedScheme;
        case CURLE_URL_MALFORMAT: return kNetInvalidUrl;
        case CURLE_TOO_MANY_REDIRECTS: return kNetRedirectFailed;
        case CURLE_GOT_NOTHING:
        case CURLE_WEIRD_SERVER_REPLY: return kNetInvalidServerResponse;
        case CURLE_PARTIAL_FILE: return kNetConnectionAborted;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            return osErrno == ECONNRESET || osErrno == EPIPE ? kNetConnectionReset : kNetConnectionAborted;
        case CURLE_PEER_FAILED_VERIFICATION:
            switch (verifyResult) {
                case X509_V_OK:
                case X509_V_ERR_UNSPECIFIED:  // curl's own host name check
                case X509_V_ERR_HOSTNAME_MISMATCH: return kNetSecureCertCnInvalid;
                case X509_V_ERR_CERT_HAS_EXPIRED:
                case X509_V_ERR_CERT_NOT_YET_VALID: return kNetSecureCertDateInvalid;
                case X509_V_ERR_CERT_REVOKED: return kNetSecureCertRevoked;
                case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
                case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
                case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
                case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
                case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: return kNetSecureInvalidCA;
                default: return kNetSecureFailure;
            }
        case CURLE_SSL_CERTPROBLEM: return kNetClientAuthCertNeeded;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_CIPHER: return kNetSecureFailure;
        case CURLE_ABORTED_BY_CALLBACK:
        case CURLE_WRITE_ERROR: return kNetOperationCancelled;
        default: return kNetInternalError;
    }
}

// A request object in absolute form ("http://host:port/path").
bool IsAbsoluteTarget(const std::string& object) {
    return object.rfind("http://", 0) == 0 || object.rfind("https://", 0) == 0;
}

bool SameHeaderName(const std::string& a, const char* b) {
    const std::size_t n = std::char_traits<char>::length(b);
    if (a.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

// ---- free functions ---------------------------------------------------------------------

std::string HttpVerb(HttpMethod method) {
    switch (method) {
        case HttpMethod::kGet: return "GET";
        case HttpMethod::kPost: return "POST";
        case HttpMethod::kDelete: return "DELETE";
        case HttpMethod::kPut: return "PUT";
    }
    return {};
}

namespace {
const std::string& UserAgentText() {
    static const std::string agent = [] {
        std::string version = Vel::GetVersionString();
        if (version.empty()) version = Vel::GetTrailstarterVersion();
        return "Corvane/" + version;
    }();
    return agent;
}
}  // namespace

std::string HttpUserAgent() { return UserAgentText(); }

void SetHttpTransferWaitLimitForTesting(std::chrono::milliseconds limit) noexcept {
    g_transferWaitLimitMs.store(limit.count());
}

void SetHttpLowSpeedFloorForTesting(HttpLowSpeedFloor floor) noexcept {
    g_floorBytes.store(floor.bytes);
    g_floorSpanMs.store(floor.span.count());
}

void SetHttpClockForTesting(Vel::IClock* clock) noexcept { g_clock.store(clock); }

void WakeHttpTransfers() noexcept {
    std::lock_guard lock(g_multisMutex);
    for (CURLM* multi : g_multis) curl_multi_wakeup(multi);
}

std::string ClientCertificateFolder() {
    const std::string base = XdgFolderPath(XdgFolder::kConfigHome, HomeFromEnvironment());
    if (base.empty()) return {};
    return base + "/trailstarter/certificates/";
}

std::string FindClientCertificate(const std::string& folder, const std::string& subjectText) {
    if (subjectText.empty() || folder.empty()) return {};
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".pem") files.push_back(it->path());
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        FILE* f = std::fopen(file.c_str(), "rb");
        if (!f) continue;
        X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        if (!cert) continue;
        char* subject = X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0);
        const bool match = subject && std::string(subject).find(subjectText) != std::string::npos;
        OPENSSL_free(subject);
        X509_free(cert);
        if (match) return file.string();
    }
    return {};
}

std::string RedirectLimitText() {
    // "redirect limit passed: more than %s redirects"
    return Vel::FormatLocalizedString(1321, {std::to_string(kMaxHttpRedirects)});
}

bool IsCertificateError(unsigned code) {
    return code == kNetSecureInvalidCA || code == kNetSecureCertDateInvalid || code == kNetSecureCertCnInvalid ||
           code == kNetSecureCertRevoked;
}

std::string CertificateErrorText(unsigned code, const std::string& host) {
    // "The certificate of %s could not be verified: " and why.
    unsigned text = 0;
    switch (code) {
        case kNetSecureInvalidCA: text = 1317; break;        // "... not issued by a trusted certificate authority"
        case kNetSecureCertDateInvalid: text = 1318; break;  // "... has expired or is not yet valid"
        case kNetSecureCertCnInvalid: text = 1319; break;    // "... issued for another host name"
        case kNetSecureCertRevoked: text = 1320; break;      // "... has been revoked"
        default: return {};
    }
    return Vel::FormatLocalizedString(text, {host});
}

namespace {

constexpr unsigned kStringProxyUnreachable = 1346;  // The proxy %s could not be reached (%s)
constexpr unsigned kStringProxyCredentials = 1347;  // The proxy %s asks for a user name and password...
constexpr unsigned kStringProxyRefused = 1348;      // The proxy %s refused to connect to %s (HTTP %s)
constexpr unsigned kStringThroughProxy = 1349;      // %s, through the proxy %s
constexpr unsigned kProxyAuthenticationRequired = 407;

}  // namespace

std::string ThroughProxyText(const std::string& text, const std::string& proxy) {
    if (proxy.empty() || text.empty()) return text;
    return Vel::FormatLocalizedString(kStringThroughProxy, {text, proxy});
}

std::string HttpFailureText(const HttpExchange& exchange) {
    switch (exchange.proxyFault) {
        case ProxyFault::kUnreachable:
            return Vel::FormatLocalizedString(kStringProxyUnreachable,
                                              {exchange.proxy, Vel::LocalizedNetworkErrorMessage(exchange.error)});
        case ProxyFault::kRefused:
            if (exchange.proxyStatus == kProxyAuthenticationRequired)
                return Vel::FormatLocalizedString(kStringProxyCredentials, {exchange.proxy});
            return Vel::FormatLocalizedString(kStringProxyRefused,
                                              {exchange.proxy, exchange.host, std::to_string(exchange.proxyStatus)});
        case ProxyFault::kNone: break;
    }
    if (IsCertificateError(exchange.error))
        return ThroughProxyText(CertificateErrorText(exchange.error, exchange.host), exchange.proxy);
    if (exchange.status == 0 || (exchange.status >= 200 && exchange.status <= 299)) return {};
    std::string text = "HTTP " + std::to_string(exchange.status);
    if (exchange.redirectLimitPassed) text += ", " + RedirectLimitText();
    return ThroughProxyText(text, exchange.proxy);
}

std::string HttpFailureCause(const HttpExchange& exchange) {
    std::string text = HttpFailureText(exchange);
    if (!text.empty()) return text;
    return ThroughProxyText(Vel::LocalizedNetworkErrorMessage(exchange.error), exchange.proxy);
}

bool SetMaxConnectionsPerServer(unsigned n) {
    {
        std::lock_guard lock(g_slotMutex);
        g_maxPerServer.store(n);
    }
    g_slotFreed.notify_all();
    return true;
}

bool GetHttpLibraryVersion(std::string& versionText) {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (!info) return false;
    const unsigned v = info->version_num;
    versionText = std::to_string((v >> 16) & 0xFF) + "." + std::to_string((v >> 8) & 0xFF) + "." +
                  std::to_string(v & 0xFF) + ".0";
    return true;
}

namespace {

// One request of an exchange: the first, or one that follows a redirect.
struct Hop {
    std::string url;     // what curl connects to (and, without a target, asks for)
    std::string target;  // the request target in absolute form; empty: the URL's own
    std::string base;    // what a relative Location is resolved against
    std::string verb;
    bool withBody = true;
    bool secure = false;
    bool credentials = true;
};

// Where the user name and password of an exchange may go after a redirect: to the host given
// to Connect, and when sameOrigin also only with its scheme and port.
struct CredentialScope {
    std::string host;
    std::uint16_t port = 0;
    bool secure = false;
    bool sameOrigin = true;
};

std::string BareHost(std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return ToLower(host);
}

// The Location of a redirect that the last response of e asks to follow; empty when it is
// no such redirect. A 300 (Multiple Choices) offers a choice rather than a redirect: it is
// an answer, whatever Location it names.
std::string FollowableLocation(CURL* e) {
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return {};
    curl_header* location = nullptr;
    if (curl_easy_header(e, "Location", 0, CURLH_HEADER, -1, &location) != CURLHE_OK || !location || !location->value)
        return {};
    return location->value;
}

// The host of a URL; "" when it does not parse.
std::string HostOf(const char* url) {
    std::string result;
    CURLU* u = url ? curl_url() : nullptr;
    if (!u) return result;
    char* host = nullptr;
    if (curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK && curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK)
        result = BareHost(host);
    curl_free(host);
    curl_url_cleanup(u);
    return result;
}

// Whether any variable that names a proxy is set (ProxyFor has nothing to choose otherwise).
bool AnyProxyVariable() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        if (EnvironmentValue(name)) return true;
    return false;
}

// A trust-store variable as OpenSSL reads it: ignored in a set-user-ID or set-group-ID
// process; an empty value counts as unset. Nothing when not to be used.
std::optional<std::string> TrustVariable(const char* name) {
    std::optional<std::string> value = SecureEnvironmentValue(name);
    if (value && value->empty()) value.reset();
    return value;
}

// The request that follows a redirect from `from` (answered with status) to location; false
// when the location does not parse or leaves http and https the wrong way.
bool NextHop(const Hop& from, long status, const std::string& location, const CredentialScope& scope, Hop& next) {
    CURLU* u = curl_url();
    if (!u) return false;
    bool ok = curl_url_set(u, CURLUPART_URL, from.base.c_str(), 0) == CURLUE_OK &&
              curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE) == CURLUE_OK;
    char *url = nullptr, *scheme = nullptr, *host = nullptr, *port = nullptr;
    ok = ok && curl_url_get(u, CURLUPART_URL, &url, 0) == CURLUE_OK &&
         curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
         curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
         curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
    if (ok) {
        const std::string to = ToLower(scheme);
        // The same scheme, or up from http to https; never down to plain http.
        ok = to == "https" || (to == "http" && !from.secure);
        next.url = url;
        next.target.clear();
        next.base = url;
        next.secure = to == "https";
        next.credentials = BareHost(host) == BareHost(scope.host) &&
                           (!scope.sameOrigin || (next.secure == scope.secure && std::to_string(scope.port) == port));
        next.verb = from.verb;
        next.withBody = from.withBody;
        if ((status == 303 && from.verb != "HEAD") || ((status == 301 || status == 302) && from.verb == "POST")) {
            next.verb = "GET";
            next.withBody = false;
        }
    }
    curl_free(url);
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(u);
    return ok;
}

}  // namespace

// ---- proxies ----------------------------------------------------------------------------

std::string ProxyChoice::Display() const {
    if (url.empty()) return {};
    std::string shown = url;
    // Credentials in the proxy's URL are never shown.
    const auto scheme = shown.find("://");
    const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const auto end = shown.find_first_of("/?#", start);
    const auto at = shown.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at != std::string::npos && at >= start) shown.erase(start, at + 1 - start);
    return shown + " (" + variable + ")";
}

bool NoProxyListsHost(const std::string& noProxy, const std::string& host) {
    std::string name = BareHost(host);
    if (name.empty() || noProxy.empty()) return false;
    if (noProxy == "*") return true;
    in_addr address{};
    const bool ipv4 = ::inet_pton(AF_INET, name.c_str(), &address) == 1;
    if (!ipv4 && name.back() == '.') name.pop_back();
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    for (std::size_t i = 0; i < noProxy.size();) {
        while (i < noProxy.size() && (blank(noProxy[i]) || noProxy[i] == ',')) ++i;
        const std::size_t begin = i;
        while (i < noProxy.size() && !blank(noProxy[i]) && noProxy[i] != ',') ++i;
        std::string token = ToLower(noProxy.substr(begin, i - begin));
        if (token.empty()) continue;
        if (ipv4) {
            // address or address/bits
            unsigned bits = 32;
            if (const auto slash = token.find('/'); slash != std::string::npos) {
                bits = 0;
                for (char c : token.substr(slash + 1))
                    bits = c >= '0' && c <= '9' && bits <= 32 ? bits * 10 + (c - '0') : 99;
                token.resize(slash);
                if (bits == 0) bits = 32;
            }
            in_addr listed{};
            if (bits > 32 || ::inet_pton(AF_INET, token.c_str(), &listed) != 1) continue;
            const std::uint32_t mask = bits == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> bits);
            if ((ntohl(address.s_addr) & mask) == (ntohl(listed.s_addr) & mask)) return true;
            continue;
        }
        if (token.back() == '.') token.pop_back();
        if (!token.empty() && token.front() == '.') token.erase(0, 1);
        if (token.empty()) continue;
        if (token == name) return true;
        if (token.size() < name.size() && name[name.size() - token.size() - 1] == '.' &&
            name.compare(name.size() - token.size(), token.size(), token) == 0)
            return true;
    }
    return false;
}

ProxyChoice ProxyFor(const std::string& scheme, const std::string& host) {
    std::optional<std::string> noProxy = EnvironmentValue("no_proxy");
    if (!noProxy) noProxy = EnvironmentValue("NO_PROXY");
    if (noProxy && NoProxyListsHost(*noProxy, host)) return {};
    ProxyChoice choice;
    const auto take = [&choice](const std::string& name) {
        std::optional<std::string> value = EnvironmentValue(name.c_str());
        if (!value) return false;
        choice = {std::move(*value), name};
        return true;
    };
    const std::string own = ToLower(scheme) + "_proxy";
    std::string upper = own;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // HTTP_PROXY for http only outside a CGI script, where a request's "Proxy:" header sets it.
    const bool upperAllowed = own != "http_proxy" || !EnvironmentValue("REQUEST_METHOD");
    if (!take(own) && !(upperAllowed && take(upper)) && !take("all_proxy")) take("ALL_PROXY");
    if (choice.url.empty()) return {};  // set empty: no proxy
    return choice;
}

// ---- HttpHandles ------------------------------------------------------------------------

struct HttpHandles::Impl {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    std::string host;
    std::uint16_t port = 0;
    std::string user, password;
    bool secure = false;
    std::string verb, object;
    bool prepared = false;
    std::string body;
    HttpRequestOptions options;
    std::string certificateFile;
    // The slot counter of host:port, looked up once per host the handles talk to.
    std::string slotKey;
    HostCount* slotCount = nullptr;
    // The last URL's scheme and authority, and its host (CachedHostOf).
    std::string hostAuthority;
    std::string hostOfAuthority;
    // The header list of the last request, and the options' headers it was made from.
    curl_slist* headerList = nullptr;
    std::map<std::string, std::string> headerListOf;
    bool headerListMade = false;
    // The proxy the last hop's host was given (asked once per hop, read again by JudgeProxy;
    // empty host: not asked yet).
    std::string proxyHost;
    bool proxySecure = false;
    ProxyChoice proxyChoice;

    // State of one transfer, read by the callbacks.
    const HttpBodySink* sink = nullptr;
    std::exception_ptr sinkError;
    bool sinkRefused = false;
    bool aborted = false;
    bool timedOut = false;  // the idle limit or the low-speed floor ended the transfer
    curl_off_t lastDown = -1, lastUp = -1;
    Vel::MonoTime lastActivity;
    Vel::IClock* clock = nullptr;
    // The low-speed floor of this transfer, and the stretch it is measured over: from when the
    // bytes first moved, or from the last stretch that kept to it.
    HttpLowSpeedFloor floor;
    bool floorStarted = false;
    curl_off_t floorMark = 0;
    Vel::MonoTime floorStart;

    // Whether the body arriving is a redirect's, which is not the answer and is passed over;
    // -1 until the first piece of a response tells.
    int redirectBody = -1;

    // Runs one request and its response (a redirect is not followed).
    CURLcode Transfer(const Hop& hop, const HttpBodySink& bodySink);
    // Sets every option of the request from curl's defaults on.
    void SetAllOptions(const Hop& hop, const ProxyChoice& proxy, const std::optional<std::string>& trustFile,
                       const std::optional<std::string>& trustFolder, bool headersChanged);

    // What the options of the last request were made from, besides its URL: a plain GET of the
    // same shape keeps them.
    struct TransferShape {
        bool plainGet = false;
        bool withTarget = false;  // a request target of its own (absolute form), set again each time
        bool secure = false;
        bool credentials = false;
        std::int32_t timeoutMs = 0;
        bool ignoreUnknownCA = false;
        bool ignoreCertNameAndDate = false;
        bool operator==(const TransferShape&) const = default;
    };
    bool lastShapeValid = false;
    TransferShape lastShape;
    std::string lastShapeProxy, lastShapeCaFile, lastShapeTrustFile, lastShapeTrustFolder, lastShapeCertificate;

    static std::size_t OnWrite(char* data, std::size_t size, std::size_t n, void* self) {
        auto* impl = static_cast<Impl*>(self);
        const std::size_t count = size * n;
        if (impl->redirectBody < 0) impl->redirectBody = FollowableLocation(impl->easy).empty() ? 0 : 1;
        if (impl->redirectBody == 1) return count;
        try {
            if (!(*impl->sink)(data, count)) {
                impl->sinkRefused = true;
                return 0;
            }
        } catch (...) {
            impl->sinkError = std::current_exception();
            return 0;
        }
        return count;
    }

    static int OnProgress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
        auto* impl = static_cast<Impl*>(self);
        return impl->Check(dlnow, ulnow) ? 0 : 1;
    }

    // How long the transfer may wait for its socket before the idle limit must be checked.
    std::chrono::milliseconds WaitLimit() const {
        if (options.timeoutMs <= 0) return TransferWaitLimit();
        const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(clock->Now() - lastActivity);
        const auto left = std::chrono::milliseconds(options.timeoutMs) - idle + std::chrono::milliseconds(1);
        return std::clamp(left, std::chrono::milliseconds(1), TransferWaitLimit());
    }

    // False stops the transfer.
    bool Check(curl_off_t down, curl_off_t up) {
        try {
            if (options.isAborted && options.isAborted()) {
                aborted = true;
                return false;
            }
        } catch (...) {
            sinkError = std::current_exception();
            return false;
        }
        const auto now = clock->Now();
        if (down != lastDown || up != lastUp) {
            lastDown = down;
            lastUp = up;
            lastActivity = now;
        } else if (options.timeoutMs > 0 && now - lastActivity > std::chrono::milliseconds(options.timeoutMs)) {
            timedOut = true;
            return false;
        }
        if (!KeepsToFloor(std::max<curl_off_t>(down, 0) + std::max<curl_off_t>(up, 0), now)) {
            timedOut = true;
            return false;
        }
        return true;
    }

    // False once a stretch of at least the floor's span moved less than the floor on average.
    bool KeepsToFloor(curl_off_t moved, Vel::MonoTime now) {
        if (floor.bytes == 0 || floor.span.count() <= 0 || moved <= 0) return true;
        if (!floorStarted) {
            floorStarted = true;
            floorMark = moved;
            floorStart = now;
            return true;
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - floorStart);
        if (elapsed < floor.span) return true;
        // bytes / elapsed below floor.bytes / span, without a division.
        const auto bytes = static_cast<unsigned __int128>(moved - floorMark);
        if (bytes * static_cast<std::uint64_t>(floor.span.count()) <
            static_cast<unsigned __int128>(floor.bytes) * static_cast<std::uint64_t>(elapsed.count()))
            return false;
        floorMark = moved;
        floorStart = now;
        return true;
    }

    // HostOf(url), asked of curl only when the URL's scheme and authority differ from the last
    // one's (every request of a connection names the same server).
    const std::string& CachedHostOf(const char* url) {
        const std::string_view text(url ? url : "");
        const auto scheme = text.find("://");
        const auto end = scheme == std::string_view::npos ? text.size() : text.find_first_of("/?#", scheme + 3);
        const std::string_view authority = text.substr(0, end == std::string_view::npos ? text.size() : end);
        if (authority.empty() || authority != hostAuthority) {
            hostOfAuthority = HostOf(url);
            hostAuthority.assign(authority);
        }
        return hostOfAuthority;
    }

    const ProxyChoice& ProxyOf(bool secureHop, const std::string& hostName) {
        if (proxyHost.empty() || proxyHost != hostName || proxySecure != secureHop) {
            // Without a proxy variable there is nothing to look up (no_proxy alone names none).
            proxyChoice = AnyProxyVariable() ? ProxyFor(secureHop ? "https" : "http", hostName) : ProxyChoice{};
            proxyHost = hostName;
            proxySecure = secureHop;
        }
        return proxyChoice;
    }

    HostCount& SlotCountFor(const std::string& key) {
        if (!slotCount || slotKey != key) {
            slotCount = &HostCountOf(key);
            slotKey = key;
        }
        return *slotCount;
    }

    void Reset() {
        curl_slist_free_all(std::exchange(headerList, nullptr));
        headerListMade = false;
        lastShapeValid = false;
        if (multi) UnregisterMulti(multi);
        if (multi && easy) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        easy = nullptr;
        multi = nullptr;
    }
};

HttpHandles::HttpHandles() : impl_(std::make_unique<Impl>()) {}

void HttpHandles::Fail(unsigned code) {
    failure_ = code;
    SetLastError(code);
}
HttpHandles::~HttpHandles() { CloseAll(); }

bool HttpHandles::OpenSession() {
    EnsureCurl();
    if (!impl_->easy) impl_->easy = curl_easy_init();
    if (!impl_->multi) {
        impl_->multi = curl_multi_init();
        if (impl_->multi) RegisterMulti(impl_->multi);
    }
    if (!impl_->easy || !impl_->multi) {
        impl_->Reset();
        SetLastError(kNetInternalError);
        return false;
    }
    return true;
}

bool HttpHandles::Connect(const std::string& host, std::uint16_t port, const std::string& user,
                          const std::string& password, bool secure) {
    CloseRequest();
    impl_->host = host;
    impl_->port = port;
    impl_->user = user;
    impl_->password = password;
    impl_->secure = secure;
    impl_->lastShapeValid = false;  // the credentials may differ
    return impl_->easy != nullptr || OpenSession();
}

bool HttpHandles::OpenRequest(const std::string& verb, const std::string& object) {
    CloseRequest();
    if (verb.empty()) {
        SetLastError(kNetInvalidUrl);
        return false;
    }
    if (IsAbsoluteTarget(object)) {
        // Sent verbatim: nothing that could end the request line or add a header.
        for (char c : object)
            if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) {
                SetLastError(kNetInvalidUrl);
                return false;
            }
    }
    impl_->verb = verb;
    impl_->object.clear();
    if (!IsAbsoluteTarget(object) && (object.empty() || object.front() != '/')) impl_->object += '/';
    impl_->object += object;
    return true;
}

bool HttpHandles::Send(const std::string& body, const HttpRequestOptions& options) {
    impl_->body = body;
    impl_->options = options;
    impl_->certificateFile.clear();
    if (impl_->secure && !options.clientCertificate.empty()) {
        impl_->certificateFile = FindClientCertificate(ClientCertificateFolder(), options.clientCertificate);
        if (impl_->certificateFile.empty()) {
            SetLastError(kNetClientAuthCertNeeded);
            return false;
        }
    }
    impl_->prepared = true;
    return true;
}

void HttpHandles::Impl::SetAllOptions(const Hop& hop, const ProxyChoice& proxy,
                                      const std::optional<std::string>& trustFile,
                                      const std::optional<std::string>& trustFolder, bool headersChanged) {
    CURL* e = easy;
    curl_easy_reset(e);

    curl_easy_setopt(e, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, hop.secure ? "https" : "http");
    if (!hop.target.empty()) curl_easy_setopt(e, CURLOPT_REQUEST_TARGET, hop.target.c_str());
    if (proxy.variable == "HTTP_PROXY") curl_easy_setopt(e, CURLOPT_PROXY, proxy.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(e, CURLOPT_USERAGENT, UserAgentText().c_str());
    if (hop.credentials && (!user.empty() || !password.empty())) {
        curl_easy_setopt(e, CURLOPT_USERNAME, user.c_str());
        curl_easy_setopt(e, CURLOPT_PASSWORD, password.c_str());
        curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    }

    const HttpRequestOptions& o = options;
    if (o.timeoutMs > 0) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.timeoutMs));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, o.ignoreUnknownCA ? 0L : 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, o.ignoreCertNameAndDate ? 0L : 2L);
    if (!o.caFile.empty()) {
        curl_easy_setopt(e, CURLOPT_CAINFO, o.caFile.c_str());
    } else if (trustFile) {
        // OpenSSL passes over a file it cannot read and trusts nothing from it; curl would fail
        // the whole request instead.
        curl_easy_setopt(e, CURLOPT_CAINFO, ::access(trustFile->c_str(), R_OK) == 0 ? trustFile->c_str() : nullptr);
    }
    if (trustFolder) curl_easy_setopt(e, CURLOPT_CAPATH, trustFolder->c_str());
    if (hop.secure) {
        if (!certificateFile.empty()) {
            curl_easy_setopt(e, CURLOPT_SSLCERT, certificateFile.c_str());
            curl_easy_setopt(e, CURLOPT_SSLKEY, certificateFile.c_str());
        }
    }

    // Made again only when the options' headers differ from the last request's.
    if (headersChanged) {
        curl_slist_free_all(std::exchange(headerList, nullptr));
        bool hasPragma = false;
        for (const auto& [name, value] : o.headers) hasPragma |= SameHeaderName(name, "Pragma");
        if (!hasPragma) headerList = curl_slist_append(headerList, "Pragma: no-cache");
        headerList = curl_slist_append(headerList, "Expect:");
        for (const auto& [name, value] : o.headers)
            headerList = curl_slist_append(headerList, (name + ": " + value).c_str());
        headerListOf = o.headers;
        headerListMade = true;
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList);

    if (hop.verb == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
        if (hop.verb != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.verb.c_str());
        if (hop.withBody && (hop.verb == "POST" || !body.empty())) {
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
        }
    }
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::OnWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Impl::OnProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
}

CURLcode HttpHandles::Impl::Transfer(const Hop& hop, const HttpBodySink& bodySink) {
    CURL* e = easy;
    // curl reads every proxy variable itself but HTTP_PROXY, which is handed to it here.
    // The proxy is looked up once per hop (JudgeProxy reads the same choice).
    proxyHost.clear();  // the environment may have changed since the last request
    const ProxyChoice& proxy = ProxyOf(hop.secure, CachedHostOf(hop.url.c_str()));
    const HttpRequestOptions& o = options;
    const std::optional<std::string> trustFile =
        o.caFile.empty() ? TrustVariable("SSL_CERT_FILE") : std::optional<std::string>();
    const std::optional<std::string> trustFolder = TrustVariable("SSL_CERT_DIR");
    const bool headersChanged = !headerListMade || headerListOf != o.headers;

    // A plain GET shaped like the last request (the usual case: one file after another from
    // one server) keeps the handle's options and changes only the URL (and its request target);
    // anything else starts from curl's defaults.
    TransferShape shape;
    shape.plainGet = hop.verb == "GET";
    shape.withTarget = !hop.target.empty();
    shape.secure = hop.secure;
    shape.credentials = hop.credentials && (!user.empty() || !password.empty());
    shape.timeoutMs = o.timeoutMs;
    shape.ignoreUnknownCA = o.ignoreUnknownCA;
    shape.ignoreCertNameAndDate = o.ignoreCertNameAndDate;
    const bool reuse = shape.plainGet && lastShapeValid && !headersChanged && shape == lastShape &&
                       lastShapeProxy == (proxy.variable == "HTTP_PROXY" ? proxy.url : std::string_view()) &&
                       lastShapeCaFile == o.caFile && lastShapeTrustFile == trustFile.value_or("") &&
                       lastShapeTrustFolder == trustFolder.value_or("") && lastShapeCertificate == certificateFile;
    if (reuse) {
        curl_easy_setopt(e, CURLOPT_URL, hop.url.c_str());
        if (shape.withTarget) curl_easy_setopt(e, CURLOPT_REQUEST_TARGET, hop.target.c_str());
    } else {
        SetAllOptions(hop, proxy, trustFile, trustFolder, headersChanged);
        lastShapeValid = shape.plainGet;
        lastShape = shape;
        lastShapeProxy = proxy.variable == "HTTP_PROXY" ? proxy.url : std::string();
        lastShapeCaFile = o.caFile;
        lastShapeTrustFile = trustFile.value_or("");
        lastShapeTrustFolder = trustFolder.value_or("");
        lastShapeCertificate = certificateFile;
    }

    sink = &bodySink;
    sinkError = nullptr;
    sinkRefused = aborted = timedOut = false;
    redirectBody = -1;
    lastDown = lastUp = -1;
    clock = &TransferClock();
    lastActivity = clock->Now();
    floor = {g_floorBytes.load(), std::chrono::milliseconds(g_floorSpanMs.load())};
    floorStarted = false;
    // The multi interface lets the loop below wait for the socket, for curl's own timers, for
    // an abort (WakeHttpTransfers) and for the idle limit, whichever comes first: no timer
    // wakes a transfer that is waiting for its bytes.
    CURLcode rc = CURLE_OK;
    curl_multi_add_handle(multi, e);
    int running = 1;
    while (running) {
        CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) {
            rc = CURLE_FAILED_INIT;
            break;
        }
        if (!running) break;
        if (!Check(lastDown, lastUp)) {
            rc = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(WaitLimit().count()), nullptr);
    }
    if (!running) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left))
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) rc = msg->data.result;
    }
    curl_multi_remove_handle(multi, e);
    sink = nullptr;
    return rc;
}

bool HttpHandles::ReadBody(const HttpBodySink& sink) {
    Impl& d = *impl_;
    sent_ = false;
    status_ = 0;
    redirectLimitPassed_ = false;
    failure_ = 0;
    lastHost_ = BareHost(d.host);
    lastProxy_.clear();
    proxyFault_ = ProxyFault::kNone;
    proxyStatus_ = 0;
    if (!d.prepared || !d.easy) {
        Fail(kNetInternalError);
        return false;
    }
    d.prepared = false;

    // Redirects are followed here, each to a target of its own: curl would send a target in
    // absolute form again as it stands, and would follow a 300 as well.
    const bool absolute = IsAbsoluteTarget(d.object);
    const CredentialScope scope{d.host, d.port, d.secure, !absolute};
    Hop hop;
    hop.secure = d.secure;
    hop.url = std::string(d.secure ? "https" : "http") + "://" + d.host + ":" + std::to_string(d.port) +
              (absolute ? "/" : d.object);
    hop.target = absolute ? d.object : std::string();
    hop.base = absolute ? d.object : hop.url;
    hop.verb = d.verb;

    HostSlot slot;
    if (!slot.Acquire(d.SlotCountFor(d.host + ":" + std::to_string(d.port)), d.options.isAborted)) {
        Fail(kNetOperationCancelled);
        return false;
    }
    for (long redirects = 0;; ++redirects) {
        const CURLcode rc = d.Transfer(hop, sink);
        CURL* e = d.easy;
        long status = 0, verify = 0, osErrno = 0, requestSize = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(e, CURLINFO_SSL_VERIFYRESULT, &verify);
        curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &osErrno);
        curl_easy_getinfo(e, CURLINFO_REQUEST_SIZE, &requestSize);
        status_ = static_cast<unsigned>(status);
        sent_ = sent_ || requestSize > 0 || status > 0;
        char* effective = nullptr;
        bool lastSecure = hop.secure;
        if (curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
            const std::string& host = d.CachedHostOf(effective);
            if (!host.empty()) lastHost_ = host;
            lastSecure = ToLower(std::string(effective).substr(0, 8)) == "https://";
        }
        JudgeProxy(rc, lastSecure);

        if (d.sinkError) {
            Fail(kNetOperationCancelled);
            std::rethrow_exception(std::exchange(d.sinkError, nullptr));
        }
        if (rc != CURLE_OK) {
            unsigned code = CodeForCurl(rc, verify, static_cast<int>(osErrno));
            if (d.timedOut) code = kNetTimeout;
            Fail(code);
            return false;
        }
        const std::string location = FollowableLocation(e);
        if (location.empty()) return IsStatusSuccess();
        Hop next;
        if (redirects == kMaxHttpRedirects || !NextHop(hop, status, location, scope, next)) {
            redirectLimitPassed_ = redirects == kMaxHttpRedirects;
            Fail(kNetRedirectFailed);
            return false;
        }
        hop = std::move(next);
    }
}

void HttpHandles::JudgeProxy(int result, bool secure) {
    lastProxy_ = impl_->ProxyOf(secure, lastHost_).Display();
    if (lastProxy_.empty()) return;
    long tunnel = 0;
    curl_easy_getinfo(impl_->easy, CURLINFO_HTTP_CONNECTCODE, &tunnel);
    const auto rc = static_cast<CURLcode>(result);
    if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_PROXY) {
        proxyFault_ = ProxyFault::kUnreachable;
    } else if (tunnel != 0 && (tunnel < 200 || tunnel > 299)) {
        // The proxy's own answer to CONNECT: the server was never asked.
        proxyFault_ = ProxyFault::kRefused;
        proxyStatus_ = static_cast<unsigned>(tunnel);
    } else if (rc == CURLE_OK && !secure && status_ == kProxyAuthenticationRequired) {
        proxyFault_ = ProxyFault::kRefused;  // a plain request is answered by the proxy itself
        proxyStatus_ = status_;
    }
}

HttpExchange HttpHandles::LastExchange() const {
    HttpExchange exchange;
    exchange.sent = sent_;
    exchange.status = status_;
    exchange.redirectLimitPassed = redirectLimitPassed_;
    exchange.error = failure_;
    exchange.host = lastHost_;
    exchange.proxy = lastProxy_;
    exchange.proxyFault = proxyFault_;
    exchange.proxyStatus = proxyStatus_;
    return exchange;
}

bool HttpHandles::CloseRequest() {
    impl_->prepared = false;
    impl_->verb.clear();
    impl_->object.clear();
    return true;
}

void HttpHandles::CloseAll() {
    CloseRequest();
    impl_->Reset();
}

// ---- one-shot forms ---------------------------------------------------------------------

bool HttpRequest(const VelURI& uri, const std::string& body, const HttpBodySink& sink,
                 const HttpRequestOptions& options, bool& sent, HttpMethod method) {
    HttpExchange exchange;
    const bool ok = HttpRequest(uri, body, sink, options, exchange, method);
    sent = exchange.sent;
    return ok;
}

bool HttpRequest(const VelURI& uri, const std::string& body, const HttpBodySink& sink,
                 const HttpRequestOptions& options, HttpExchange& exchange, HttpMethod method) {
    exchange = HttpExchange();
    const std::string verb = HttpVerb(method);
    const bool secure = uri.GetProtocol() == VelURI::kHttps;
    exchange.host = uri.GetHost();
    if (uri.GetProtocol() != VelURI::kHttp && !secure) {
        SetLastError(kNetUnrecognizedScheme);
        exchange.error = kNetUnrecognizedScheme;
        return false;
    }
    HttpHandles handles;
    if (!handles.OpenSession() ||
        !handles.Connect(uri.GetHost(), uri.GetPort(), options.userName, options.password, secure) ||
        !handles.OpenRequest(verb, uri.GetPathAndQuery(true)) || !handles.Send(body, options)) {
        exchange.error = GetLastError();
        return false;
    }
    // A sink's exception passes through; the exchange then tells nothing more.
    const bool ok = handles.ReadBody(sink);
    exchange = handles.LastExchange();
    return ok;
}

bool HttpGet(const VelURI& uri, const HttpBodySink& sink, const HttpRequestOptions& options, bool& sent) {
    return HttpRequest(uri, {}, sink, options, sent, HttpMethod::kGet);
}

bool HttpGet(const VelURI& uri, const HttpBodySink& sink, const HttpRequestOptions& options, HttpExchange& exchange) {
    return HttpRequest(uri, {}, sink, options, exchange, HttpMethod::kGet);
}

namespace {
HttpBodySink CappedStringSink(std::string& text, std::size_t limit = kHttpStringLimit, bool* passed = nullptr) {
    return [&text, limit, passed](const char* data, std::size_t count) {
        if (count > limit - text.size()) {
            if (passed != nullptr) *passed = true;
            return false;
        }
        text.append(data, count);
        return true;
    };
}
}  // namespace

bool HttpGetToString(const VelURI& uri, std::string& text, bool& sent, const HttpRequestOptions& options) {
    text.clear();
    return HttpRequest(uri, {}, CappedStringSink(text), options, sent, HttpMethod::kGet);
}

bool HttpGetToString(const VelURI& uri, std::string& text, HttpExchange& exchange, const HttpRequestOptions& options,
                     std::size_t limit) {
    text.clear();
    bool passed = false;
    const bool ok = HttpRequest(uri, {}, CappedStringSink(text, limit, &passed), options, exchange, HttpMethod::kGet);
    exchange.bodyLimitPassed = passed;
    return ok;
}

bool HttpPostToString(const VelURI& uri, const std::string& body, std::string& text, const HttpRequestOptions& options,
                      bool& sent) {
    text.clear();
    return HttpRequest(uri, body, CappedStringSink(text), options, sent, HttpMethod::kPost);
}
