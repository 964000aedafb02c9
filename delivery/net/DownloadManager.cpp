/*
 * Fetches files over HTTP from a list of download servers. The list is read once, lazily, from an
 * XML document under the update base URL, and it falls back to a single password-protected server
 * when that fails. Each OS thread gets its own HttpConnection to the current server, cached in a
 * map keyed by thread id and also in a thread_local that is found again without the lock.
 * ResetServers, NextServer and ReleaseConnections drop every connection and advance a process-wide
 * epoch, which invalidates those thread_local caches. DownloadFile builds the server path, streams
 * the body through Fetch, counts progress on the job and checks the received size and CRC against
 * the expected values.
 */
#include "delivery/net/DownloadManager.h"

#include <unistd.h>

#include <algorithm>

#include "delivery/net/BodyBufferPool.h"
#include "delivery/net/ServiceEndpoints.h"
#include "foundation/runtime/AppServices.h"
#include "foundation/data/Crc32.h"
#include "foundation/core/Exception.h"
#include "foundation/files/Paths.h"
#include "foundation/config/RegistrySettings.h"
#include "foundation/config/SettingKey.h"
#include "foundation/core/StringUtils.h"
#include "foundation/files/XMLParser.h"
#include "platform/LastError.h"
#include "platform/NetworkErrors.h"
#include "platform/Prompt.h"

namespace Vel {
namespace {

// Up to this much is reserved before the first byte arrives; a larger file grows as it comes.
constexpr std::uint32_t kUpFrontReserveLimit = 16u * 1024 * 1024;
constexpr std::uint16_t kPlainHttpPort = 80;
constexpr std::uint16_t kSecureHttpPort = 443;

bool IsHttpsUrl(const std::string& url) {
    if (url.size() < 8) return false;
    std::string scheme = url.substr(0, 8);
    for (char& c : scheme)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return scheme == "https://";
}

// Calls f with every non-empty element of a "/"-separated path, without copying.
template <typename F>
void ForEachElement(std::string_view path, F&& f) {
    // Running up to size itself lets the last element be handled when no slash follows it; "a//b"
    // yields "a" then "b", and an empty path yields nothing.
    for (std::size_t i = 0; i <= path.size();) {
        const std::size_t end = std::min(path.find('/', i), path.size());
        if (end > i) f(path.substr(i, end - i));
        i = end + 1;
    }
}

std::uint64_t CurrentThreadKey() { return static_cast<std::uint64_t>(::gettid()); }

// Shared by all managers and only ever incremented, so a new manager, even one at a reused
// address, never matches a thread_local cache left by another.
std::atomic<std::uint64_t> g_connectionsEpochs{0};

// The calling thread's last connection: which manager and epoch it belongs to. Held weakly, so
// that dropping the connections closes them whatever threads looked them up.
struct ThreadConnection {
    const void* manager = nullptr;
    std::uint64_t epoch = 0;
    std::weak_ptr<void> connection;
};
thread_local ThreadConnection t_connection;

// The port written in the URL text; 0 when there is none (or it is 0).
unsigned ExplicitPort(const std::string& url) {
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) return 0;
    const auto begin = scheme + 3;
    const auto end = url.find_first_of("/?", begin);
    const std::string authority = url.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    const auto colon = authority.find(':');
    if (colon == std::string::npos) return 0;
    unsigned port = 0;
    for (char c : authority.substr(colon + 1)) {
        // Stopping once the value passes 65535 keeps the next multiplication from overflowing;
        // "host:8080" gives 8080, while "host:99999" and "host:80a" give 0.
        if (c < '0' || c > '9' || port > 65535) return 0;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    return port <= 65535 ? port : 0;
}

void AnnounceMissingPassword() {
    auto show = [] {
        Platform::ShowPrompt(kMissingDownloadPasswordText, Platform::PromptButtons::Ok, Platform::PromptIcon::None,
                             "Error");
    };
    // When a dispatcher exists, the prompt is posted to it rather than shown on the calling
    // thread.
    if (auto dispatcher = GetAppDispatcher())
        dispatcher->Post(show);
    else
        show();
}

}  // namespace

// ---- HttpConnection ---------------------------------------------------------------------

ServiceAddress AddressOf(const DownloadServer& server) {
    // A server that came from no list is described by its setting key; a listed one is described
    // by the list it came from.
    if (server.listedIn.empty()) return {server.url, "web.download.url"};
    return {server.url, server.listedIn, true};
}

DownloadManager::HttpConnection::HttpConnection(const DownloadServer& server) : url_(Trim(server.url)) {
    try {
        base_ = VelURI(url_, true);
        basePath_ = base_.GetPathAndQuery(false);
    } catch (const Exception&) {
        Platform::SetLastError(Platform::kNetInvalidUrl);
        throw NetworkException(url_, UnusableAddressText(AddressOf(server)));
    }
    const bool secure = IsHttpsUrl(url_);
    const unsigned port = ExplicitPort(url_);
    const auto connectPort = static_cast<std::uint16_t>(port != 0 ? port : secure ? kSecureHttpPort : kPlainHttpPort);
    origin_ = std::string(secure ? "https://" : "http://") + base_.GetHost() + ":" + std::to_string(connectPort);
    // Session and connection failures throw with an empty text; a URL that does not parse also
    // sets the platform's last error first.
    if (!handles_.OpenSession()) throw NetworkException(url_, "");
    if (!handles_.Connect(base_.GetHost(), connectPort, server.userName, server.password, secure))
        throw NetworkException(url_, "");
}

std::string DownloadManager::HttpConnection::MakeObject(const std::string& path) const {
    // The server URL's path is URL text already; each raw element below it is encoded as a
    // form value is, so that a server that reads "+" as a blank still finds the file.
    std::string object;
    object.reserve(origin_.size() + basePath_.size() + path.size() * 3 / 2 + 8);
    object += origin_;
    object += basePath_;
    ForEachElement(path, [&](std::string_view element) {
        // Adds a separator only when the text does not already end in one, so a base path of
        // "/files/" and the path "a/b" give ".../files/a/b".
        if (object.back() != '/') object += '/';
        AppendUrlEncoded(object, element);
    });
    return object;
}

std::shared_ptr<VelMemoryStream> DownloadManager::HttpConnection::Get(const std::string& path,
                                                                      const std::shared_ptr<ThreadJob>& job,
                                                                      std::uint32_t sizeLimit,
                                                                      const std::function<bool()>& stop) {
    auto stream =
        std::make_shared<VelMemoryStream>(std::max<std::uint32_t>(128, std::min(sizeLimit, kUpFrontReserveLimit)));
    Fetch(path, *stream, job, sizeLimit, stop);
    return stream;
}

std::uint32_t DownloadManager::HttpConnection::Fetch(const std::string& path, VelMemoryStream& into,
                                                     const std::shared_ptr<ThreadJob>& job, std::uint32_t sizeLimit,
                                                     const std::function<bool()>& stop) {
    const std::string object = MakeObject(path);
    const auto abortRequested = [&job, &stop] { return (job && job->IsAborted()) || (stop && stop()); };
    // Checked before any request is opened, so an already aborted job costs no round trip.
    if (abortRequested()) throw NetworkException(object, "");

    if (!handles_.OpenRequest("GET", object)) throw NetworkException(object, "");
    // The closer shuts the request on every way out, including each throw below.
    struct RequestCloser {
        HttpHandles& handles;
        ~RequestCloser() { handles.CloseRequest(); }
    } closer{handles_};

    DownloadProgress* progress = job ? job->GetProgress().get() : nullptr;
    std::uint64_t counted = 0;
    std::uint64_t received = 0;
    std::uint32_t crc = 0;
    try {
        HttpRequestOptions options;
        options.timeoutMs = timeoutMs_;
        // The abort test is given to the transfer only when a job or stop function exists to
        // answer it.
        if (job || stop) options.isAborted = abortRequested;
        if (!handles_.Send({}, options)) throw NetworkException(object, "");

        bool tooLong = false;
        const bool ok = handles_.ReadBody([&](const char* data, std::size_t count) {
            if (abortRequested()) return false;
            // The limit is tested before anything is counted or written, so an oversize body never
            // leaves progress or bytes behind for this chunk.
            if (received + count > sizeLimit) {
                tooLong = true;
                return false;
            }
            if (progress) {
                // Only bytes credited to the job are tallied in counted, so the catch below takes
                // back exactly those.
                progress->AddDone(count);
                counted += count;
            }
            // The one pass over the bytes besides the copy: curl's buffer is still in cache.
            crc = Crc32Update(crc, data, count);
            into.Write(data, static_cast<std::uint32_t>(count));
            received += count;
            return into.IsGood();
        });
        // The size-limit case is reported against the raw path with the "size_mismatch" text, not
        // against the full URL.
        if (tooLong) throw NetworkException(path, "size_mismatch");
        if (!ok) {
            const HttpExchange exchange = handles_.LastExchange();
            // The proxy in the server's place: what it did is the whole story.
            if (exchange.proxyFault != ProxyFault::kNone) throw NetworkException(object, HttpFailureText(exchange));
            const unsigned status = exchange.status;
            // A zero status means no HTTP reply arrived, so the error falls through to the
            // certificate or network text instead.
            if (status != 0 && !handles_.IsStatusSuccess()) {
                std::string text = "Invalid response code: " + std::to_string(status);
                if (exchange.redirectLimitPassed) text += " (" + RedirectLimitText() + ")";
                throw NetworkException(object, ThroughProxyText(text, exchange.proxy));
            }
            std::string text = CertificateErrorText(exchange.error, exchange.host);
            if (text.empty() && !exchange.proxy.empty()) text = Platform::NetworkErrorMessage(exchange.error);
            throw NetworkException(object, ThroughProxyText(text, exchange.proxy));
        }
    } catch (const Exception&) {
        // Any failure, including an abort, removes this attempt's units from the job's done count
        // before rethrowing.
        if (progress && counted != 0) progress->SubtractDone(counted);
        throw;
    }
    return crc;
}

// ---- DownloadManager --------------------------------------------------------------------

DownloadManager::DownloadManager() : DownloadManager(AnnounceMissingPassword) {}

DownloadManager::DownloadManager(std::function<void()> missingPasswordNotice)
    : missingPasswordNotice_(std::move(missingPasswordNotice)) {
    // Each manager starts with its own epoch, so no thread_local entry can match it before its
    // first connection.
    connectionsEpoch_.store(++g_connectionsEpochs);
}

void DownloadManager::NewConnectionsEpochLocked() { connectionsEpoch_.store(++g_connectionsEpochs); }

bool DownloadManager::LoadLocked(const std::function<bool()>& isAborted) {
    std::string text;
    std::string listUrl;
    bool fetched = false;
    try {
        VelURI listUri(GetUpdateBaseUrl(), true);
        listUri.AppendPath("download_servers.xml");
        listUrl = listUri.ToString();
        bool sent = false;
        HttpRequestOptions options;
        options.isAborted = isAborted;
        fetched = HttpGetToString(listUri, text, sent, options);
    } catch (const Exception&) {
        // An exception here leaves fetched false, handled like a failed download of the list.
        fetched = false;  // an update base URL that does not parse: as a failed fetch
    }
    // Cut short, the fetch tells nothing about the servers: the next need asks again.
    if (!fetched && isAborted && isAborted()) throw AbortException();
    if (fetched) {
        const XMLParser parser(text);
        if (parser.IsValid()) {
            const XPathResult result = parser.GetRootNode().Select("downloadServer");
            // Servers beyond kMaxDownloadServers are ignored, and each listed server remembers the
            // list URL for its error texts.
            for (std::size_t i = 0; i < result.GetCount() && servers_.size() < kMaxDownloadServers; ++i) {
                const XMLNode node = result.GetNode(i);
                if (!node.IsNull()) servers_.push_back({Trim(node.GetText()), {}, {}, listUrl});
            }
        }
    }
    if (!servers_.empty()) return false;

    // The fetch failed, or named no server: the one fallback server.
    const std::string password = Settings::DownloadPassword.Read();
    servers_.push_back({GetDownloadBaseUrl(), "client", password, {}});
    // True only for the fallback server with an empty stored password, which is the case the
    // caller announces.
    return password.empty();
}

void DownloadManager::LoadDownloadServers(const std::function<bool()>& isAborted) {
    // The atomic flag is a fast path; the empty check under the lock stops two threads that both
    // pass it from loading twice.
    if (loaded_.load()) return;
    bool announce = false;
    {
        VelMutex::ScopedLock lock(mutex_);
        if (!servers_.empty()) return;
        announce = LoadLocked(isAborted);
        loaded_.store(true);
    }
    // The notice runs after the lock is released so that it cannot block other threads waiting for
    // the servers.
    if (announce && missingPasswordNotice_) missingPasswordNotice_();
}

void DownloadManager::GetDownloadServers(std::vector<DownloadServer>& out, const std::function<bool()>& isAborted) {
    LoadDownloadServers(isAborted);
    VelMutex::ScopedLock lock(mutex_);
    out = servers_;
}

std::shared_ptr<DownloadManager::HttpConnection> DownloadManager::GetConnection() {
    LoadDownloadServers();
    // The thread's own connection of the current epoch, found again without the lock.
    if (t_connection.manager == this && t_connection.epoch == connectionsEpoch_.load())
        if (auto kept = std::static_pointer_cast<HttpConnection>(t_connection.connection.lock())) return kept;
    VelMutex::ScopedLock lock(mutex_);
    const std::uint64_t key = CurrentThreadKey();
    std::shared_ptr<HttpConnection> connection;
    if (auto it = connections_.find(key); it != connections_.end()) {
        connection = it->second;
    } else {
        // Taking index_ modulo the count wraps back to the first server once NextServer has gone
        // past the last one.
        const DownloadServer& server = servers_[index_ % servers_.size()];
        connection = std::make_shared<HttpConnection>(server);
        connection->SetTimeout(timeoutMs_.load());
        connections_[key] = connection;
    }
    t_connection = {this, connectionsEpoch_.load(), connection};
    return connection;
}

void DownloadManager::ResetServers() {
    // Declared before the lock, so the dropped connections are destroyed after the mutex is
    // released and are closed outside it.
    std::map<std::uint64_t, std::shared_ptr<HttpConnection>> dropped;
    VelMutex::ScopedLock lock(mutex_);
    dropped.swap(connections_);
    NewConnectionsEpochLocked();
    index_ = 0;
}

bool DownloadManager::NextServer() {
    std::map<std::uint64_t, std::shared_ptr<HttpConnection>> dropped;
    VelMutex::ScopedLock lock(mutex_);
    dropped.swap(connections_);
    NewConnectionsEpochLocked();
    ++index_;
    // With three servers and index_ at 2, this returns false; a later GetConnection wraps around
    // to server 0.
    return index_ < servers_.size();
}

void DownloadManager::ReleaseConnections() {
    std::map<std::uint64_t, std::shared_ptr<HttpConnection>> dropped;
    VelMutex::ScopedLock lock(mutex_);
    dropped.swap(connections_);
    NewConnectionsEpochLocked();
}

void DownloadManager::ForgetServersForTesting() {
    std::map<std::uint64_t, std::shared_ptr<HttpConnection>> dropped;
    VelMutex::ScopedLock lock(mutex_);
    dropped.swap(connections_);
    NewConnectionsEpochLocked();
    servers_.clear();
    loaded_.store(false);
    index_ = 0;
}

std::shared_ptr<VelMemoryStream> DownloadManager::DownloadFile(const std::string& path,
                                                               std::uint32_t expectedStoredSize,
                                                               std::uint32_t expectedStoredCrc,
                                                               const std::shared_ptr<ThreadJob>& job,
                                                               const std::function<bool()>& stop) {
    const std::string normalized = NormalizePath(path);
    std::string serverPath;
    // Room for the "/dynamic_content" prefix plus one more character, ahead of the normalized
    // path.
    serverPath.reserve(17 + normalized.size());
    serverPath = "/dynamic_content";
    ForEachElement(normalized, [&](std::string_view piece) {
        serverPath += '/';
        serverPath += piece;
    });

    try {
        // The same abort test as the transfer, so cancelling while the server list loads ends the
        // download like an aborted transfer.
        LoadDownloadServers([&job, &stop] { return (job && job->IsAborted()) || (stop && stop()); });
    } catch (const AbortException&) {
        throw NetworkException(serverPath, "");  // as a transfer that the abort ended
    }
    const auto connection = GetConnection();
    // Sized once for the file: the sink refuses anything longer, so the block never grows. A
    // size beyond the up-front limit (from a damaged or hostile description) is not taken on
    // trust: such a body grows in steps as it arrives.
    auto stream = GetBodyBufferPool().Take(std::min(expectedStoredSize, kUpFrontReserveLimit));
    // Fetch takes back what it counted when it throws; the checks below take it back themselves.
    const std::uint32_t crc = connection->Fetch(serverPath, *stream, job, expectedStoredSize, stop);
    const char* mismatch = nullptr;
    if (stream->GetSize() != expectedStoredSize)
        mismatch = "size_mismatch";
    else if (crc != expectedStoredCrc)
        mismatch = "CRC_mismatch";
    if (mismatch) {
        // Fetch succeeded and counted every received byte on the job, so the whole stream size is
        // taken back here.
        if (job) job->GetProgress()->SubtractDone(stream->GetSize());
        throw NetworkException(serverPath, mismatch);
    }
    return stream;
}

DownloadManager& GetDownloadManager() {
    // A function-local static is built once, thread-safely, on first use and shared by every
    // caller.
    static DownloadManager manager;
    return manager;
}

}  // namespace Vel
