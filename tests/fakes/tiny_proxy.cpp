/*
 * Runs tinyproxy as a child process for the lifetime of a TinyProxy object. start() creates a
 * temporary directory, writes the config there, forks the program and probes its port until a
 * connection succeeds. Failures do not throw; they end up in error_, and running() combines that
 * with pid_. A positive pid_ means a child not yet reaped, so whoever reaps it sets pid_ back to
 * -1.
 */
#include "fakes/tiny_proxy.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fakes/fakes.hpp"

extern char** environ;

namespace qimo::fakes {

namespace {

using Clock = std::chrono::steady_clock;

bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Gives "" for a file that cannot be opened, so log() works before tinyproxy has written anything.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string config(const std::string& dir, std::uint16_t port, const TinyProxy::Options& options) {
    std::string c;
    c += "Port " + std::to_string(port) + "\n";
    c += "Listen 127.0.0.1\n";
    c += "Allow 127.0.0.1\n";
    c += "Timeout 600\n";
    c += "MaxClients 1000\n";
    c += "Syslog Off\n";
    c += "LogFile \"" + dir + "/tinyproxy.log\"\n";
    c += "LogLevel Info\n";
    c += "DisableViaHeader Yes\n";
    if (options.credentials) {
        c += "BasicAuth " + options.credentials->first + " " + options.credentials->second + "\n";
    }
    for (const std::uint16_t p : options.connectPorts)
        c += "ConnectPort " + std::to_string(p) + "\n";
    return c;
}

// Runs program in the foreground with its output in dir; -1 when it could not be started.
pid_t spawn(const std::string& program, const std::string& configFile, const std::string& dir) {
    // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
    const std::string out = dir + "/output.log";
    // -d keeps tinyproxy from daemonizing, so the pid from fork stays the proxy's own, as waitpid
    // and kill need. The strings are locals because argv takes mutable char pointers.
    std::string arg0 = "tinyproxy", arg1 = "-d", arg2 = "-c", arg3 = configFile;
    char* argv[] = {arg0.data(), arg1.data(), arg2.data(), arg3.data(), nullptr};
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid != 0) return pid;

    // A test process killed by a timeout must not leave the proxy running.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no signal would come; a changed parent pid
    // reveals that.
    if (::getppid() != parent) ::_exit(127);
    // A test process may block or ignore signals (SIGPIPE, say); the proxy gets the defaults.
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    // execve resets caught signals itself but passes on ignored ones and the blocked mask, hence
    // both steps here.
    for (const int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) ::sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int in = ::open("/dev/null", O_RDONLY);
    const int log = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in < 0 || log < 0) ::_exit(127);
    ::dup2(in, STDIN_FILENO);
    ::dup2(log, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
    // Sockets of the test's other fakes must not live on in the proxy.
    ::close_range(3, ~0U, 0);
    ::execve(program.c_str(), argv, environ);
    ::_exit(127);
}

}  // namespace

std::string TinyProxy::programPath() {
    for (const char* p : {"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy"}) {
        if (::access(p, X_OK) == 0) return p;
    }
    return {};
}

TinyProxy::TinyProxy() : TinyProxy(Options{}) {}

TinyProxy::TinyProxy(Options options) { start(options); }

TinyProxy::~TinyProxy() {
    // The child must be gone first, or it could still write to the directory; rmdir needs it
    // empty.
    stop();
    if (!dir_.empty()) {
        for (const char* f : {"/tinyproxy.conf", "/tinyproxy.log", "/output.log"})
            std::remove((dir_ + f).c_str());
        ::rmdir(dir_.c_str());
    }
}

void TinyProxy::start(const Options& options) {
    const std::string program = programPath();
    if (program.empty()) {
        error_ = "tinyproxy is not installed (scripts/install-deps installs it)";
        return;
    }
    char dirTemplate[] = "/tmp/qimo-tinyproxy-XXXXXX";
    if (::mkdtemp(dirTemplate) == nullptr) {
        error_ = "mkdtemp failed";
        return;
    }
    dir_ = dirTemplate;
    const std::string configFile = dir_ + "/tinyproxy.conf";

    // The free port is only free when we looked; another process may take it first, so retry.
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = closedPort();
        {
            // The inner scope closes the stream, so the config is written out before the child
            // reads it.
            std::ofstream out(configFile, std::ios::trunc);
            out << config(dir_, port_, options);
        }
        pid_ = spawn(program, configFile, dir_);
        if (pid_ < 0) {
            error_ = "could not start " + program;
            return;
        }
        // With 20 ms between probes, an attempt makes at most about 500 of them.
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            int status = 0;
            // Reaped here, so pid_ becomes -1 and the check after the loop lets the next attempt
            // run, asking for a port again. After a third exit error_ keeps the last log.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                error_ = "tinyproxy exited at start: " + log();
                break;
            }
            if (accepts(port_)) {
                error_.clear();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Still alive past the deadline, which ends the attempts; only an early exit is retried.
        // error_ is set after stop() so that the log includes the shutdown.
        if (pid_ > 0) {
            stop();
            error_ = "tinyproxy did not accept connections within 10 s: " + log();
            return;
        }
    }
}

void TinyProxy::stop() {
    // Makes stop() repeatable and keeps -1 from kill, where it would signal every process the user
    // may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    // 0 means still running; the pid means reaped, and an error such as ECHILD also ends the loop.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
}

// Reports how start() ended; it does not look at the process again.
bool TinyProxy::running() const { return pid_ > 0 && error_.empty(); }

const std::string& TinyProxy::error() const { return error_; }

std::uint16_t TinyProxy::port() const { return port_; }

std::string TinyProxy::hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

std::string TinyProxy::url() const { return "http://" + hostPort(); }

std::string TinyProxy::log() const {
    if (dir_.empty()) return {};
    return readFile(dir_ + "/tinyproxy.log") + readFile(dir_ + "/output.log");
}

}  // namespace qimo::fakes
