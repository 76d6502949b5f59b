#include "client/name_resolver.hpp"

// Lookups through c-ares, driven by Asio on the awaiting coroutine's own io_context: no thread
// waits for a name server, so a silent one holds up only the lookups of the names it serves.
//
// Each io_context has one c-ares channel, shared by its lookups in flight. When nobody waits on it
// any more, it goes if it still holds queries (given up at their deadline or cancelled: they go
// with it, and their sockets), and is kept if it holds none (c-ares closed its sockets then) until
// resolv.conf changes. The hosts file is read per lookup. Sharing the channel is what bounds the
// descriptors: its queries share one UDP socket per name server (and a TCP one after a truncated
// answer), whatever the number of lookups waiting.
//
// Descriptors, bounded and accounted: every socket c-ares opens goes through resolverSocket below,
// which counts it against resolverSocketShare for the whole process and refuses (EMFILE, which
// c-ares takes as that server failing) past it; a channel holds at most two per name server and
// the servers are cut to glibc's three. Besides its sockets c-ares opens a file (resolv.conf,
// nsswitch.conf, the hosts file) or a probe socket (sorting addresses) only inside a call, closed
// before the call returns; every call into c-ares holds one of resolverTransientShare slots, so
// those stay bounded too. resolverDescriptorShare() is the sum, set aside at start by the
// open-file plan (http/open_file_plan.hpp).

#include <ares.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <sstream>
#include <unordered_map>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/ascii_case.hpp"

namespace qimo {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Sockets of every channel at once: a channel holds at most two per name server (UDP, and TCP
// after a truncated answer) and three servers, and the service runs a few io_contexts.
constexpr std::size_t resolverSocketShare = 24;
// Calls into c-ares at once, each of which may hold one short-lived descriptor of its own.
constexpr std::ptrdiff_t resolverTransientShare = 2;
// glibc's limits on resolv.conf: three name servers, timeout:30 and attempts:5 at most; and its
// defaults, timeout:5 attempts:2 (c-ares's own default is four tries and reads neither option).
constexpr int glibcMaxServers = 3;
constexpr int glibcMaxTimeoutSeconds = 30;
constexpr int glibcMaxAttempts = 5;
constexpr int glibcTimeoutSeconds = 5;
constexpr int glibcAttempts = 2;

std::atomic<std::size_t> resolverSocketsOpen{0};
std::counting_semaphore<resolverTransientShare> resolverTransientSlots(resolverTransientShare);

// One of the transient slots, held for one call into c-ares.
class TransientSlot {
  public:
    TransientSlot() { resolverTransientSlots.acquire(); }
    ~TransientSlot() { resolverTransientSlots.release(); }
    TransientSlot(const TransientSlot&) = delete;
    TransientSlot& operator=(const TransientSlot&) = delete;
    TransientSlot(TransientSlot&&) = delete;
    TransientSlot& operator=(TransientSlot&&) = delete;
};

struct ResolverTiming {
    int timeoutMs = glibcTimeoutSeconds * 1000;
    int attempts = glibcAttempts;
};

// The "options timeout:N attempts:N" of a resolv.conf as glibc reads them (later ones win).
ResolverTiming readResolverTiming(const std::string& path) {
    ResolverTiming timing;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream words(line);
        std::string word;
        if (!(words >> word) || word != "options") continue;
        while (words >> word) {
            auto valueOf = [&word](std::string_view name) -> std::optional<int> {
                if (!word.starts_with(name)) return std::nullopt;
                const std::string digits = word.substr(name.size());
                if (digits.empty() ||
                    !std::ranges::all_of(digits, [](char c) { return std::isdigit(c) != 0; })) {
                    return std::nullopt;
                }
                return static_cast<int>(std::min<long>(std::stol(digits.substr(0, 6)), 999999));
            };
            if (auto seconds = valueOf("timeout:")) {
                timing.timeoutMs = std::clamp(*seconds, 1, glibcMaxTimeoutSeconds) * 1000;
            } else if (auto attempts = valueOf("attempts:")) {
                timing.attempts = std::clamp(*attempts, 1, glibcMaxAttempts);
            }
        }
    }
    return timing;
}

LookupResult timedOutResult() {
    return {.endpoints = {}, .failure = {.kind = LookupFailure::Kind::timedOut, .cause = {}}};
}

using LookupHandler = asio::any_completion_handler<void(error_code, LookupResult)>;

// A waiter's completion until its answer, its deadline or its cancellation claims it (only one).
struct PendingLookup {
    LookupHandler handler;
    asio::any_io_executor work;  // keeps the waiter's io_context running while the lookup is out
    asio::cancellation_slot slot;
};

// A socket of the channel, watched by the reactor (the descriptor is released, never closed, by
// Asio: c-ares closes it).
struct SocketWatch {
    std::unique_ptr<asio::posix::stream_descriptor> descriptor;
    std::uint64_t serial = 0;  // tells a late wait of a closed socket from one of its fd's reuse
    bool wantRead = false;
    bool wantWrite = false;
    bool reading = false;
    bool writing = false;
};

// The lookups of one io_context and the channel they share. Everything here, c-ares included, is
// touched only under mutex: any thread running the context may complete a wait.
class ResolverHome : public std::enable_shared_from_this<ResolverHome> {
  public:
    void useConfig(std::string path, std::string servers) {
        const std::lock_guard lock(mutex_);
        configFile_ = std::move(path);
        servers_ = std::move(servers);
    }

    // Registers a waiter; nothing once the context shut down.
    std::optional<std::uint64_t> enrol(PendingLookup waiter) {
        const std::lock_guard lock(mutex_);
        if (!open_) return std::nullopt;
        const std::uint64_t ticket = nextTicket_++;
        pending_.emplace(ticket, std::move(waiter));
        return ticket;
    }

    // Starts the query of a waiter, unless it was given up already.
    void begin(std::uint64_t ticket, const std::string& host, std::uint16_t port,
               const asio::any_io_executor& executor) {
        const TransientSlot slot;
        const std::lock_guard lock(mutex_);
        if (!pending_.contains(ticket)) return;
        // An idle channel is kept for the next lookups, until resolv.conf changes (glibc, too,
        // reloads a changed file).
        if (channel_ != nullptr && !channelBusy() && configChanged()) closeChannel();
        if (channel_ == nullptr) {
            const int status = openChannel(executor);
            if (status != ARES_SUCCESS) {
                complete(ticket, {},
                         {.endpoints = {}, .failure = lookupFailureOfResolverStatus(status)});
                return;
            }
        }
        ares_addrinfo_hints hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        // The query's own record, freed by its callback, which c-ares makes exactly once (with
        // ARES_EDESTRUCTION when the channel goes first).
        auto* query = new QueryOf{.home = this, .ticket = ticket, .port = port};
        ares_getaddrinfo(channel_, host.c_str(), nullptr, &hints, &ResolverHome::onAnswer, query);
        afterCall();
    }

    // Gives a waiter up (deadline or cancellation): it gets result, and the channel goes when
    // nobody waits on it any more, with the queries and sockets it held.
    void giveUp(std::uint64_t ticket, error_code error, LookupResult result) {
        const std::lock_guard lock(mutex_);
        if (!open_) return;
        complete(ticket, error, std::move(result));
        if (pending_.empty() && channelBusy()) closeChannel();
    }

    // The context shuts down: the channel, its watches and the waiters go while it still stands.
    void shutdown() {
        std::unordered_map<std::uint64_t, PendingLookup> dropped;
        {
            const std::lock_guard lock(mutex_);
            open_ = false;
            dropped.swap(pending_);
            closeChannel();
            channelTimer_.reset();
        }
        // dropped goes here, outside the lock: the coroutine frames its handlers hold with it.
    }

  private:
    struct QueryOf {
        ResolverHome* home;
        std::uint64_t ticket;
        std::uint16_t port;
    };

    int openChannel(const asio::any_io_executor& executor) {
        if (!channelTimer_) channelTimer_.emplace(executor);
        executor_ = executor;
        std::string path = configFile_.value_or("/etc/resolv.conf");
        if (::stat(path.c_str(), &configStat_) != 0) configStat_ = {};
        const ResolverTiming timing = readResolverTiming(path);
        ares_options options{};
        int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
        options.sock_state_cb = &ResolverHome::onSocketState;
        options.sock_state_cb_data = this;
        options.timeout = timing.timeoutMs;
        options.tries = timing.attempts;
        if (configFile_) {
            options.resolvconf_path = path.data();
            mask |= ARES_OPT_RESOLVCONF;
        }
        ares_channel channel = nullptr;
        const int status = ares_init_options(&channel, &options, mask);
        if (status != ARES_SUCCESS) return status;
        ares_set_socket_functions(channel, &socketFunctions, this);
        if (servers_) {
            const int set = ares_set_servers_ports_csv(channel, servers_->c_str());
            if (set != ARES_SUCCESS) {
                ares_destroy(channel);
                return set;
            }
        }
        keepGlibcServers(channel);
        channel_ = channel;
        return ARES_SUCCESS;
    }

    static void keepGlibcServers(ares_channel channel) {
        ares_addr_port_node* servers = nullptr;
        if (ares_get_servers_ports(channel, &servers) != ARES_SUCCESS) return;
        ares_addr_port_node* last = servers;
        for (int i = 1; last != nullptr && i < glibcMaxServers; ++i) last = last->next;
        if (last != nullptr && last->next != nullptr) {
            ares_addr_port_node* rest = std::exchange(last->next, nullptr);
            ares_set_servers_ports(channel, servers);
            last->next = rest;
        }
        ares_free_data(servers);
    }

    void closeChannel() {
        if (channel_ == nullptr) return;
        // Calls back every query still in it (their waiters are gone) and closes its sockets.
        ares_destroy(std::exchange(channel_, nullptr));
        if (channelTimer_) channelTimer_->cancel();
    }

    // Hands result to the waiter of ticket, if it still waits, on its own executor.
    void complete(std::uint64_t ticket, error_code error, LookupResult result) {
        auto node = pending_.extract(ticket);
        if (node.empty()) return;
        PendingLookup& claimed = node.mapped();
        asio::post(claimed.work, [handler = std::move(claimed.handler), slot = claimed.slot, error,
                                  result = std::move(result)]() mutable {
            // Run on the waiter's thread, where the slot's signal is emitted.
            if (slot.is_connected()) slot.clear();
            std::move(handler)(error, std::move(result));
        });
    }

    // Whether the channel still has queries (its waiters' or given-up ones); without any, c-ares
    // has closed its sockets (no ARES_FLAG_STAYOPEN) and keeping it costs no descriptor.
    bool channelBusy() {
        timeval wait{};
        return channel_ != nullptr && ares_timeout(channel_, nullptr, &wait) != nullptr;
    }

    bool configChanged() const {
        struct stat now{};
        const int got = ::stat(configFile_.value_or("/etc/resolv.conf").c_str(), &now);
        return got != 0 || now.st_ino != configStat_.st_ino || now.st_size != configStat_.st_size ||
               now.st_mtim.tv_sec != configStat_.st_mtim.tv_sec ||
               now.st_mtim.tv_nsec != configStat_.st_mtim.tv_nsec;
    }

    // After each call into c-ares: watch what it wants watched, wake it for its next timeout, and
    // let the channel go, with the queries given up and their sockets, when nobody waits on it.
    void afterCall() {
        if (channel_ == nullptr || !channelTimer_) return;
        if (pending_.empty() && channelBusy()) {
            closeChannel();
            return;
        }
        for (auto& [fd, watch] : watches_) arm(fd, watch);
        timeval wait{};
        if (ares_timeout(channel_, nullptr, &wait) == nullptr) {
            channelTimer_->cancel();
            return;
        }
        channelTimer_->expires_after(std::chrono::seconds(wait.tv_sec) +
                                     std::chrono::microseconds(wait.tv_usec));
        channelTimer_->async_wait([self = shared_from_this()](error_code error) {
            if (!error) self->process(ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        });
    }

    void process(ares_socket_t readable, ares_socket_t writable) {
        const TransientSlot slot;
        const std::lock_guard lock(mutex_);
        if (channel_ == nullptr) return;
        ares_process_fd(channel_, readable, writable);
        afterCall();
    }

    void arm(int fd, SocketWatch& watch) {
        auto wait = [this, fd,
                     serial = watch.serial](asio::posix::descriptor_base::wait_type type) {
            return [self = shared_from_this(), fd, serial, type](error_code error) {
                self->onReady(fd, serial, type, error);
            };
        };
        if (watch.wantRead && !watch.reading) {
            watch.reading = true;
            watch.descriptor->async_wait(asio::posix::descriptor_base::wait_read,
                                         wait(asio::posix::descriptor_base::wait_read));
        }
        if (watch.wantWrite && !watch.writing) {
            watch.writing = true;
            watch.descriptor->async_wait(asio::posix::descriptor_base::wait_write,
                                         wait(asio::posix::descriptor_base::wait_write));
        }
    }

    void onReady(int fd, std::uint64_t serial, asio::posix::descriptor_base::wait_type type,
                 error_code error) {
        const bool read = type == asio::posix::descriptor_base::wait_read;
        {
            const std::lock_guard lock(mutex_);
            auto found = watches_.find(fd);
            if (found == watches_.end() || found->second.serial != serial) return;
            (read ? found->second.reading : found->second.writing) = false;
            // Aborted only when released, and then its watch is gone: a wait of a later socket.
            if (error == asio::error::operation_aborted) return;
        }
        // Any other error is the socket's: c-ares finds it reading or writing.
        process(read ? fd : ARES_SOCKET_BAD, read ? ARES_SOCKET_BAD : fd);
    }

    // c-ares's calls back, all made inside a call of ours (under mutex_).

    static void onAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* found) {
        const std::unique_ptr<QueryOf> query(static_cast<QueryOf*>(arg));
        const std::unique_ptr<ares_addrinfo, decltype(&ares_freeaddrinfo)> owned(
            found, &ares_freeaddrinfo);
        if (status == ARES_EDESTRUCTION) return;
        LookupResult result;
        if (status == ARES_SUCCESS && found != nullptr) {
            for (const ares_addrinfo_node* node = found->nodes; node != nullptr;
                 node = node->ai_next) {
                if (node->ai_family != AF_INET && node->ai_family != AF_INET6) continue;
                asio::ip::tcp::endpoint endpoint;
                std::memcpy(endpoint.data(), node->ai_addr,
                            std::min<std::size_t>(node->ai_addrlen, endpoint.capacity()));
                endpoint.port(query->port);
                result.endpoints.push_back(endpoint);
            }
        }
        if (result.endpoints.empty()) {
            result.failure =
                lookupFailureOfResolverStatus(status == ARES_SUCCESS ? ARES_ENODATA : status);
        }
        query->home->complete(query->ticket, {}, std::move(result));
    }

    static void onSocketState(void* data, ares_socket_t fd, int readable, int writable) {
        auto* home = static_cast<ResolverHome*>(data);
        auto found = home->watches_.find(fd);
        if (found == home->watches_.end()) {
            if (readable == 0 && writable == 0) return;
            SocketWatch watch;
            watch.descriptor = std::make_unique<asio::posix::stream_descriptor>(home->executor_);
            error_code error;
            watch.descriptor->assign(fd, error);
            if (error) return;  // c-ares then sees the socket time out, as with a silent server
            watch.serial = home->nextSerial_++;
            found = home->watches_.emplace(fd, std::move(watch)).first;
        }
        found->second.wantRead = readable != 0;
        found->second.wantWrite = writable != 0;
    }

    static ares_socket_t resolverSocket(int domain, int type, int protocol, void* /*home*/) {
        if (resolverSocketsOpen.fetch_add(1) >= resolverSocketShare) {
            resolverSocketsOpen.fetch_sub(1);
            errno = EMFILE;
            return ARES_SOCKET_BAD;
        }
        const int fd = ::socket(domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
        if (fd < 0) resolverSocketsOpen.fetch_sub(1);
        return fd;
    }

    static int resolverClose(ares_socket_t fd, void* data) {
        auto* home = static_cast<ResolverHome*>(data);
        auto found = home->watches_.find(fd);
        if (found != home->watches_.end()) {
            // Released, not closed: cancels its waits and leaves the descriptor to c-ares.
            static_cast<void>(found->second.descriptor->release());
            home->watches_.erase(found);
        }
        resolverSocketsOpen.fetch_sub(1);
        return ::close(fd);
    }

    static int resolverConnect(ares_socket_t fd, const sockaddr* address, ares_socklen_t length,
                               void* /*home*/) {
        return ::connect(fd, address, length);
    }

    static ares_ssize_t resolverReceive(ares_socket_t fd, void* buffer, std::size_t length,
                                        int flags, sockaddr* from, ares_socklen_t* fromLength,
                                        void* /*home*/) {
        return ::recvfrom(fd, buffer, length, flags, from, fromLength);
    }

    static ares_ssize_t resolverSend(ares_socket_t fd, const iovec* parts, int count,
                                     void* /*home*/) {
        return ::writev(fd, parts, count);
    }

    static constexpr ares_socket_functions socketFunctions{
        .asocket = &resolverSocket,
        .aclose = &resolverClose,
        .aconnect = &resolverConnect,
        .arecvfrom = &resolverReceive,
        .asendv = &resolverSend,
    };

    std::mutex mutex_;
    bool open_ = true;
    std::optional<std::string> configFile_;
    std::optional<std::string> servers_;
    struct stat configStat_{};
    ares_channel channel_ = nullptr;
    asio::any_io_executor executor_;
    std::optional<asio::steady_timer> channelTimer_;
    std::unordered_map<int, SocketWatch> watches_;
    std::uint64_t nextSerial_ = 0;
    std::uint64_t nextTicket_ = 0;
    std::unordered_map<std::uint64_t, PendingLookup> pending_;
};

// One home per execution context; its shutdown ends the lookups of a context going away and
// leaves no I/O object of the home behind for the context's destruction to meet.
class ResolverService : public asio::execution_context::service {
  public:
    using key_type = ResolverService;
    static inline asio::execution_context::id id;

    explicit ResolverService(asio::execution_context& context)
        : service(context), home_(std::make_shared<ResolverHome>()) {}

    [[nodiscard]] const std::shared_ptr<ResolverHome>& home() const { return home_; }

  private:
    void shutdown() override { home_->shutdown(); }

    std::shared_ptr<ResolverHome> home_;
};

}  // namespace

void initNameResolver() {
    static std::once_flag once;
    std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

LookupFailure lookupFailureOfResolverStatus(int status) {
    switch (status) {
        // The name exists nowhere, or has no address of a family asked for.
        case ARES_ENOTFOUND:
        case ARES_ENODATA:
        case ARES_ENONAME:
        case ARES_EBADNAME:
            return {.kind = LookupFailure::Kind::noSuchHost, .cause = {}};
        case ARES_ETIMEOUT:
            return {.kind = LookupFailure::Kind::timedOut, .cause = {}};
        // The servers answered, but not with an answer. c-ares asks the next server after a
        // SERVFAIL, REFUSED or NOTIMP (as glibc does), and when every server failed the query it
        // reports ECONNREFUSED, as for a server whose port refused it.
        case ARES_ESERVFAIL:
        case ARES_EREFUSED:
        case ARES_EFORMERR:
        case ARES_ENOTIMP:
        case ARES_EBADRESP:
        case ARES_ECONNREFUSED:
            return {.kind = LookupFailure::Kind::failed, .cause = "server misbehaving"};
        default:
            return {.kind = LookupFailure::Kind::failed,
                    .cause = asciiLowered(ares_strerror(status))};
    }
}

void useResolverConfig(asio::execution_context& context, std::string resolvConfPath,
                       std::string serversCsv) {
    asio::use_service<ResolverService>(context).home()->useConfig(std::move(resolvConfPath),
                                                                  std::move(serversCsv));
}

asio::awaitable<LookupResult> lookUpHost(std::string host, std::uint16_t port,
                                         std::chrono::steady_clock::time_point deadline) {
    const auto executor = co_await asio::this_coro::executor;
    if (deadline <= std::chrono::steady_clock::now()) co_return timedOutResult();
    initNameResolver();
    asio::steady_timer timer(executor, deadline);
    const std::shared_ptr<ResolverHome> home =
        asio::use_service<ResolverService>(asio::query(executor, asio::execution::context)).home();

    auto initiate = [&](auto handler) {
        asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
        asio::any_io_executor work = asio::prefer(asio::get_associated_executor(handler, executor),
                                                  asio::execution::outstanding_work_t::tracked);
        const std::optional<std::uint64_t> ticket = home->enrol(PendingLookup{
            .handler = LookupHandler(std::move(handler)), .work = std::move(work), .slot = slot});
        if (!ticket) return;
        if (slot.is_connected()) {
            slot.assign([home, ticket = *ticket](asio::cancellation_type) {
                home->giveUp(ticket, asio::error::operation_aborted, {});
            });
        }
        // The timer's handler holds no part of this frame: it may run after the frame is gone.
        timer.async_wait([home, ticket = *ticket](error_code error) {
            if (!error) home->giveUp(ticket, {}, timedOutResult());
        });
        home->begin(*ticket, host, port, executor);
    };
    LookupResult result = co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                                        void(error_code, LookupResult)>(
        initiate, asio::use_awaitable);
    timer.cancel();
    co_return result;
}

std::size_t resolverDescriptorShare() {
    return resolverSocketShare + static_cast<std::size_t>(resolverTransientShare);
}

}  // namespace qimo
