#pragma once

// Loopback fakes of every peer the service talks to: an HTTPS (or plain HTTP) server scripted per
// path, a forward proxy with CONNECT tunnelling, and a listener that never accepts. Each fake runs
// its own I/O thread, binds a loopback address on an ephemeral port unless told otherwise, and
// records what it received. Beast and Asio stay inside the .cpp files. A fake that cannot listen
// (address in use, say) throws std::exception from its constructor, failing the test at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qimo::fakes {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A test CA made at run time and a server certificate it signed for "localhost", 127.0.0.1 to
// 127.0.0.9 and ::1. The first call writes the PEM files to a temporary folder and sets
// SSL_CERT_FILE to the CA file (so call it before the first exchange of the process).
struct TestCa {
    std::string caFile;             // the CA certificate (PEM)
    std::string certFile;           // server certificate chain (PEM)
    std::string keyFile;            // server key (PEM)
    std::string untrustedCertFile;  // a self-signed certificate no test trusts
    std::string untrustedKeyFile;
    std::string expiredCertFile;  // signed by the CA, for the same names, expired yesterday
    std::string expiredKeyFile;
};
const TestCa& testCa();

struct RecordedRequest {
    std::string method;
    std::string target;  // as on the request line (absolute-form when sent to a proxy)
    std::string path;
    std::string query;   // raw text after "?"
    HeaderList headers;  // in order received, names as sent
    std::string body;
    // First value of a header, name compared without case; "" when absent.
    std::string header(std::string_view name) const;
    // Number of header lines with that name.
    std::size_t headerCount(std::string_view name) const;
};

struct ScriptedResponse {
    int status = 200;
    std::string reason;  // empty: the standard phrase of status
    HeaderList headers;  // e.g. {"Location", "/next"}, {"Set-Cookie", "a=b; Path=/"}
    std::string body;
    std::chrono::milliseconds delay{0};  // wait before answering
    bool gzip = false;                   // send the body gzip-encoded with Content-Encoding

    // How a broken peer misbehaves once its status line and headers are out.
    enum class Fault {
        None,
        CloseMidBody,       // Content-Length announces the whole body; half of it comes, then close
        StallAfterHeaders,  // nothing after the headers; the connection stays open until the client
                            // goes
    };
    Fault fault = Fault::None;
    // Not zero: a chunked body made while it is sent, so a test can send gigabytes without
    // holding them: `body` repeated up to this many bytes, or with `gzip`, a gzip stream that
    // inflates to this many zero bytes (about 1 KB per MB).
    std::uint64_t streamBytes = 0;
    // Called on a server thread after each streamed piece is written, with the body bytes sent so
    // far (counted inflated).
    std::function<void(std::uint64_t)> onStreamed;
};

using Responder = std::function<ScriptedResponse(const RecordedRequest&)>;

class FakeHttpServer {
  public:
    struct Options {
        bool tls = true;
        enum class Certificate { trusted, untrusted, expired };
        Certificate certificate = Certificate::trusted;  // untrusted: the self-signed one
        std::string bindAddress = "127.0.0.1";
        std::uint16_t port = 0;  // 0: ephemeral
        // A network between client and server, for benches: the wait before the server's first
        // TLS flight and before each answer (on top of the answer's own delay).
        std::chrono::milliseconds roundTrip{0};
        bool noDelay = false;  // TCP_NODELAY on accepted connections, as real servers set it
    };
    FakeHttpServer();
    explicit FakeHttpServer(Options options);
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    std::uint16_t port() const;
    std::string hostPort() const;  // "127.0.0.1:PORT"
    std::string baseUrl() const;   // "https://127.0.0.1:PORT" (http:// without TLS)

    // Answers on an exact path (query ignored). Unscripted paths answer 404.
    void on(const std::string& path, ScriptedResponse response);
    void on(const std::string& path, Responder responder);

    // Responders run on the server's I/O threads, possibly two at once: guard what they share.

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(std::string_view path) const;
    // Waits until at least count requests were recorded; false when timeout passed first.
    bool waitForRequests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    void clearRequests();
    std::size_t connectionsAccepted() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A forward proxy: CONNECT tunnels for https targets, absolute-form forwarding for http targets.
class FakeProxy {
  public:
    enum class Mode {
        Forward,    // do the job
        Refuse407,  // answer every request 407 Proxy Authentication Required
        Hang,       // accept and read, never answer
        Close,      // accept and close at once
        Garbage,    // answer whatever comes with bytes that are not HTTP, then close
    };
    struct Options {
        Mode mode = Mode::Forward;
        std::optional<std::pair<std::string, std::string>> credentials;  // required Basic auth
        std::string bindAddress = "127.0.0.1";
        std::uint16_t port = 0;
        std::chrono::milliseconds delay{0};  // wait before answering each CONNECT or request
        bool noDelay = false;                // TCP_NODELAY on both legs of every connection
    };
    FakeProxy();
    explicit FakeProxy(Options options);
    ~FakeProxy();
    FakeProxy(const FakeProxy&) = delete;
    FakeProxy& operator=(const FakeProxy&) = delete;

    std::uint16_t port() const;
    std::string hostPort() const;  // "ADDR:PORT"
    std::string url() const;       // "http://ADDR:PORT"

    void setMode(Mode mode);

    // What reached the proxy: CONNECT lines and forwarded requests, with their headers.
    std::vector<RecordedRequest> requests() const;
    bool waitForRequests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    void clearRequests();
    // A connection counts from accept until its client has closed it (seen from the kernel's TCP
    // state, so a client that closes one connection and then opens another never counts two).
    std::size_t connectionsTotal() const;
    std::size_t connectionsCurrent() const;
    std::size_t connectionsPeak() const;  // most connections open at once

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A TCP listener with backlog 0 whose accept queue is filled at start and never accepted from,
// so a further connect to it hangs until the client gives up.
class BlackholeListener {
  public:
    BlackholeListener();
    ~BlackholeListener();
    std::uint16_t port() const;
    std::string hostPort() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A name server on a loopback UDP port: answers A and AAAA queries for the names of answers
// (those of the family asked; none is an answer without records), NXDOMAIN for missing, SERVFAIL
// for failing, and never answers any other name, as a server gone dark. Names compare without
// case. Runs its own thread; counts the queries it received.
class FakeNameServer {
  public:
    struct Zone {
        std::vector<std::pair<std::string, std::vector<std::string>>> answers;
        std::vector<std::string> missing;
        std::vector<std::string> failing;
    };
    explicit FakeNameServer(Zone zone);
    ~FakeNameServer();
    FakeNameServer(const FakeNameServer&) = delete;
    FakeNameServer& operator=(const FakeNameServer&) = delete;
    std::uint16_t port() const;
    std::string hostPort() const;  // "127.0.0.1:PORT"
    int queries() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A loopback port on which nothing listens (connects are refused).
std::uint16_t closedPort();

// Collects log lines while alive (redirects the service log to memory).
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;  // messages without the time prefix
    bool contains(std::string_view text) const;
    std::size_t count(std::string_view text) const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    static void sink(std::string_view line, void* self);
};

}  // namespace qimo::fakes

#include "fakes/tiny_proxy.hpp"
