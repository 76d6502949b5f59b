#pragma once

// Starts the built service executable as a child process with an environment of the test's
// choosing, collects what it writes to standard output and standard error, and ends it (by its
// pid) when the test is done.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qimo::e2e {

using Environment = std::map<std::string, std::string>;

// A loopback TCP port that was free a moment ago.
std::uint16_t freePort();

class ServiceProcess {
  public:
    // Starts `binary` with exactly `environment` (plus PATH and the sanitizer options of the test's
    // own environment, so sanitizer builds behave the same).
    ServiceProcess(const std::string& binary, const Environment& environment);
    ~ServiceProcess();  // SIGKILL if still running, then waitpid
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // True once this process holds a socket listening on `port`; false if the process ended first
    // or the generous bound passed.
    bool waitUntilListening(std::uint16_t port,
                            std::chrono::seconds bound = std::chrono::seconds(30));

    // The exit status once the process has ended by itself (nothing when it still runs after the
    // bound); -signal when a signal ended it.
    std::optional<int> waitForExit(std::chrono::seconds bound = std::chrono::seconds(30));

    // Waits until the collected output holds `text`.
    bool waitForStdout(std::string_view text,
                       std::chrono::seconds bound = std::chrono::seconds(30));
    bool waitForStderr(std::string_view text,
                       std::chrono::seconds bound = std::chrono::seconds(30));

    std::string stdoutText() const;
    std::string stderrText() const;
    std::vector<std::string> stderrLines() const;

    pid_t pid() const { return pid_; }

  private:
    void collect();
    bool waitForText(const std::string ServiceProcess::* stream, std::string_view text,
                     std::chrono::seconds bound);

    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::optional<int> exitStatus_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_;
    std::string err_;
    bool streamsClosed_ = false;
    std::thread reader_;
};

}  // namespace qimo::e2e
