/*
 * Asks routers for the version over UDP. RequestVersion posts each request to the request
 * scheduler, which sends it to the next router of a shuffled list resolved from the login host and
 * keeps it in pending under that router's address. The "Net2" thread runs the io_context, which
 * receives datagrams and posts accepted replies back to the scheduler to be matched by sender. A
 * time-out job retries through the next router until kMaxSends sends have gone out. All state
 * lives in one process-wide Connection: Start makes the socket and thread, Stop tears them down,
 * and Configure resets the bookkeeping.
 */
#include "delivery/update/RouterConnector.h"

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/system_error.hpp>
#include <map>
#include <optional>
#include <vector>

#include "delivery/update/AppRequestScheduler.h"
#include "delivery/net/ServiceEndpoints.h"
#include "foundation/core/Exception.h"
#include "foundation/core/FatalError.h"
#include "foundation/threads/Mutex.h"
#include "foundation/runtime/NetAddress.h"
#include "foundation/data/RandomGenerator.h"
#include "foundation/threads/Thread.h"

namespace Vel::RouterConnector {
namespace {

namespace asio = boost::asio;
using Udp = asio::ip::udp;

// A datagram may be at most this long. The buffer holds one byte more, so that a longer one
// shows (the kernel cuts it to the buffer without a word) and is refused whole.
constexpr std::size_t kMaxDatagramSize = 1500;
constexpr std::size_t kReceiveBufferSize = kMaxDatagramSize + 1;
constexpr int kSocketBufferSize = 65536;
// Once this long has passed since the last resolution, the next send resolves the host again and
// reshuffles.
constexpr auto kRouterListLifetime = std::chrono::minutes(30);

// One request: called back once, re-sent to the next router on every time-out.
class RequestVersionContext : public std::enable_shared_from_this<RequestVersionContext> {
public:
    explicit RequestVersionContext(VersionCallback callback) : callback_(std::move(callback)) {}

    void Complete(const VersionInfo& info) {
        done = true;
        if (callback_) callback_(info);
    }
    // Leaves done false. Both callers reach it only when no send of this context remains pending,
    // so no later reply or time-out calls back again.
    void Fail() {
        if (callback_) callback_(VersionInfo::Failed());
    }

    // Counts time-outs: the first send goes out at 0, and each time-out adds one before deciding
    // whether to resend.
    std::uint16_t sendCount = 0;
    bool done = false;
    // The router of the latest send, which is also this context's key in pending.
    NetAddress endpoint;

private:
    VersionCallback callback_;
};

using ContextPtr = std::shared_ptr<RequestVersionContext>;

// Process-wide connection state. The socket members are guarded by socketMutex; the request
// bookkeeping below them is touched only by scheduler jobs.
struct Connection {
    VelMutex socketMutex{"Router socket"};
    std::unique_ptr<asio::io_context> io;
    std::unique_ptr<Udp::socket> socket;
    std::unique_ptr<VelThread> net2;
    std::array<std::uint8_t, kReceiveBufferSize> receiveBuffer{};
    Udp::endpoint sender;

    Options options;
    // Keyed by router address, so one request per router: a newer send to the same router replaces
    // the older entry.
    std::map<NetAddress, ContextPtr> pending;
    std::vector<NetAddress> routers;
    std::uint16_t routerIndex = 0;
    // Empty forces the next NextRouterEndpoint call to resolve the host.
    std::optional<MonoTime> lastRefresh;

    VelMutex startMutex;  // Start and Stop against each other
};

// A function-local static: built on first use, and initialised once even under concurrent first
// calls.
Connection& State() {
    static Connection connection;
    return connection;
}

IRequestScheduler& Scheduler() {
    Connection& c = State();
    return c.options.scheduler != nullptr ? *c.options.scheduler : AppRequestScheduler();
}

IClock& ClockOf() {
    Connection& c = State();
    return c.options.clock != nullptr ? *c.options.clock : DefaultClock();
}

RandomGenerator& RandomOf() {
    Connection& c = State();
    return c.options.random != nullptr ? *c.options.random : GetRandomGenerator();
}

void SendVersionRequest(const ContextPtr& context);

void OnRouterDatagram(const boost::system::error_code& error, std::size_t length);

// Only one receive is outstanding, because receiveBuffer and sender are single; OnRouterDatagram
// re-arms after reading them. After Stop has reset the socket this does nothing, which ends the
// loop.
void ArmRouterReceive() {
    Connection& c = State();
    VelMutex::ScopedLock lock(c.socketMutex);
    if (!c.socket) return;
    c.socket->async_receive_from(
        asio::buffer(c.receiveBuffer), c.sender,
        [](const boost::system::error_code& error, std::size_t length) { OnRouterDatagram(error, length); });
}

// Runs as a scheduler job, so it reads pending without a lock. A reply from an address with no
// entry, or one that ReadVersionReply rejects, is dropped.
void DispatchRouterReply(NetAddress sender, const std::shared_ptr<VelMemoryStream>& payload) {
    Connection& c = State();
    auto it = c.pending.find(sender);
    if (it == c.pending.end()) return;
    const std::optional<VersionInfo> reply = ReadVersionReply(*payload);
    if (!reply) return;
    // The entry stays until the send's time-out; a duplicated datagram finds the request done.
    if (it->second->done) return;
    it->second->Complete(*reply);
}

// On "Net2".
void OnRouterDatagram(const boost::system::error_code& error, std::size_t length) {
    // Stop or close cancels the receive with this error, and returning here without re-arming lets
    // io->run() finish.
    if (error == asio::error::operation_aborted) return;
    Connection& c = State();
    // A 1600-byte datagram arrives cut to 1501 bytes, so it is refused here. The 100 ms pause
    // keeps a repeating error from spinning this thread.
    if (error || length > kMaxDatagramSize) {
        // A datagram that does not fit ends the receive like any other error.
        VelThread::Sleep(100);
    } else if (length > kRouterHeaderSize) {
        // The reply gets its own stream because the re-armed receive overwrites receiveBuffer
        // before the scheduler job runs.
        auto payload = std::make_shared<VelMemoryStream>(128);
        if (AcceptRouterDatagram(c.receiveBuffer.data(), length, *payload)) {
            const NetAddress from(c.sender.address().to_v4().to_uint(), c.sender.port());
            Scheduler().Post([from, payload] { DispatchRouterReply(from, payload); });
        }
    }
    ArmRouterReceive();
}

// An exception out of the io_context ends the process through FatalError.
void RouterNetThreadMain() {
    try {
        ArmRouterReceive();
        State().io->run();
    } catch (const std::exception& e) {
        FatalError(e.what());
    } catch (...) {
        FatalError("Net2: unknown exception");
    }
}

// Holding socketMutex keeps Stop from closing the socket mid-send. A stopped connection sends
// nothing.
void SendRouterDatagram(const NetAddress& to, const VelMemoryStream& packet) {
    Connection& c = State();
    VelMutex::ScopedLock lock(c.socketMutex);
    if (!c.socket) return;
    const Udp::endpoint endpoint(asio::ip::address_v4(to.GetAddress()), to.GetPort());
    boost::system::error_code ignored;  // the time-out covers a failed send
    c.socket->send_to(asio::buffer(packet.GetData(), packet.GetSize()), endpoint, 0, ignored);
}

void BuildVersionRequestPacket(const NetAddress& endpoint) {
    const VelMemoryStream packet = BuildVersionRequestDatagram(RandomOf());
    SendRouterDatagram(endpoint, packet);
}

NetAddress NextRouterEndpoint() {
    Connection& c = State();
    const MonoTime now = ClockOf().Now();
    // The loop at 749 shuffles uniformly: with three routers, position 1 swaps with 0 or 1, then
    // position 2 with 0, 1 or 2.
    if (!c.lastRefresh || now - *c.lastRefresh > kRouterListLifetime) {
        c.lastRefresh = now;
        const std::string host = c.options.host.empty() ? GetLoginHost() : c.options.host;
        std::vector<NetAddress> routers;
        ResolveHost(host, routers);
        for (auto& router : routers) router.SetPort(c.options.port);
        RandomGenerator& random = RandomOf();
        for (std::size_t k = 1; k < routers.size(); ++k) {
            const std::size_t j = random.NextUInt32() % (k + 1);
            std::swap(routers[k], routers[j]);
        }
        c.routers = std::move(routers);
        c.routerIndex = 0;
    }
    // An empty resolution clears lastRefresh so the next send resolves again rather than waiting
    // the lifetime out. The default address returned is checked by the caller with IsValid.
    if (c.routers.empty()) {
        c.lastRefresh.reset();
        return {};
    }
    // Round robin: with three routers the index yields 0, 1, 2, 0, and so on.
    if (c.routerIndex >= c.routers.size()) c.routerIndex = 0;
    const NetAddress endpoint = c.routers[c.routerIndex];
    c.routerIndex = static_cast<std::uint16_t>((c.routerIndex + 1) % c.routers.size());
    return endpoint;
}

// Posted for every send, answered or not. It is the only place a pending entry is erased, so a
// late duplicate of a reply still finds the entry and its done flag.
void OnVersionRequestTimeout(const ContextPtr& context) {
    Connection& c = State();
    auto it = c.pending.find(context->endpoint);
    // A later request to the same router may have taken the slot; leave its entry alone.
    if (it != c.pending.end() && it->second == context) c.pending.erase(it);
    if (context->done) return;
    ++context->sendCount;
    if (context->sendCount < kMaxSends) {
        SendVersionRequest(context);
    } else {
        context->Fail();
    }
}

void SendVersionRequest(const ContextPtr& context) {
    Connection& c = State();
    const NetAddress endpoint = NextRouterEndpoint();
    if (!endpoint.IsValid()) {
        context->Fail();
        return;
    }
    context->endpoint = endpoint;
    c.pending[endpoint] = context;
    BuildVersionRequestPacket(endpoint);
    // sendTimeout comes from the configured options, not a constant.
    Scheduler().PostAfter([context] { OnVersionRequestTimeout(context); }, c.options.sendTimeout);
}

void ThrowIf(const boost::system::error_code& error, const char* what) {
    if (error) throw boost::system::system_error(error, what);
}

}  // namespace

// Drops pending requests without calling them back. Their posted time-outs still run, find no
// entry, and resend through the freshly resolved routers unless done.
void Configure(const Options& options) {
    Connection& c = State();
    c.options = options;
    c.pending.clear();
    c.routers.clear();
    c.routerIndex = 0;
    c.lastRefresh.reset();
}

// Repeated calls do nothing while started. A failed set_option throws before c.io or c.socket is
// assigned, so Start can be tried again. io is stored before the thread starts because
// RouterNetThreadMain reads State().io.
void Start() {
    Connection& c = State();
    VelMutex::ScopedLock startLock(c.startMutex);
    if (c.io) return;
    auto io = std::make_unique<asio::io_context>();
    {
        VelMutex::ScopedLock lock(c.socketMutex);
        auto socket = std::make_unique<Udp::socket>(*io, Udp::endpoint(Udp::v4(), 0));
        boost::system::error_code error;
        socket->set_option(asio::socket_base::reuse_address(true), error);
        ThrowIf(error, "set_option");
        socket->set_option(asio::socket_base::send_buffer_size(kSocketBufferSize), error);
        ThrowIf(error, "set_option");
        socket->set_option(asio::socket_base::receive_buffer_size(kSocketBufferSize), error);
        ThrowIf(error, "set_option");
        socket->non_blocking(true, error);
        ThrowIf(error, "set_option");
        c.socket = std::move(socket);
    }
    c.io = std::move(io);
    c.net2 = std::make_unique<VelThread>(RouterNetThreadMain, "Net2", VelThread::kKindNetwork);
    c.net2->Start();
}

// Stops the io_context and joins Net2 before closing the socket, so no handler runs against a
// closed socket. A close error is thrown only after all state is reset.
void Stop() {
    Connection& c = State();
    VelMutex::ScopedLock startLock(c.startMutex);
    if (!c.io) return;
    c.io->stop();
    c.net2.reset();  // joins
    boost::system::error_code error;
    {
        VelMutex::ScopedLock lock(c.socketMutex);
        if (c.socket) c.socket->close(error);
        c.socket.reset();
    }
    c.io.reset();
    ThrowIf(error, "close");
}

bool IsStarted() {
    Connection& c = State();
    VelMutex::ScopedLock startLock(c.startMutex);
    return c.io != nullptr;
}

// The send happens in a scheduler job, so pending, routers and routerIndex change only on the
// scheduler.
void RequestVersion(VersionCallback callback) {
    auto context = std::make_shared<RequestVersionContext>(std::move(callback));
    Scheduler().Post([context] { SendVersionRequest(context); });
}

}  // namespace Vel::RouterConnector
