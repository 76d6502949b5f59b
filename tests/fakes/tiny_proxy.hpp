#pragma once

// Debian's tinyproxy, started on loopback as a real forward proxy peer (a second opinion beside
// FakeProxy). The program is installed by scripts/install-deps; where it is missing the object
// says so and a test can skip.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace qimo::fakes {

class TinyProxy {
  public:
    struct Options {
        std::optional<std::pair<std::string, std::string>> credentials;  // BasicAuth user password
        // Ports CONNECT may reach; empty allows every port (tinyproxy's default with no
        // ConnectPort line).
        std::vector<std::uint16_t> connectPorts;
    };

    // The program's path, or "" when it is not installed.
    static std::string programPath();

    // Starts the proxy and waits until it accepts connections (10 s at most). The proxy gets
    // SIGTERM when the thread that started it ends, so start it on the test's own thread.
    TinyProxy();
    explicit TinyProxy(Options options);
    // Stops exactly the process it started and waits for it.
    ~TinyProxy();
    TinyProxy(const TinyProxy&) = delete;
    TinyProxy& operator=(const TinyProxy&) = delete;

    bool running() const;              // started and accepting
    const std::string& error() const;  // why not running ("" when running)

    std::uint16_t port() const;
    std::string hostPort() const;  // "127.0.0.1:PORT"
    std::string url() const;       // "http://127.0.0.1:PORT"
    std::string log() const;       // tinyproxy's own log so far

  private:
    void start(const Options& options);
    void stop();

    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::string dir_;
    std::string error_;
};

}  // namespace qimo::fakes
