/*
 * Runs one child process for a test and watches it from two sides: a reader thread drains its
 * standard output and standard error into strings, while the test's thread polls the kernel for a
 * listening socket or for the exit. The constructor spawns the child and starts the reader last;
 * the destructor kills a child not yet reaped, so that its pipes reach their end and the reader
 * can be joined. The collected text and the end-of-streams flag are shared under mutex_.
 * exitStatus_ has no lock, so waiting for the port, waiting for the exit and destruction belong to
 * one thread.
 */
#include "e2e/service_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace qimo::e2e {

namespace {

// The inodes of the sockets listening on `port` (IPv4 or IPv6), from the kernel's socket tables.
std::set<std::string> listeningInodes(std::uint16_t port) {
    std::set<std::string> inodes;
    char hexPort[8];
    // The kernel's tables print the port as four upper-case hex digits, so 8080 has to be looked
    // for as "1F90".
    std::snprintf(hexPort, sizeof hexPort, "%04X", static_cast<unsigned>(port));
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            const auto colon = local.rfind(':');
            // State 0A is LISTEN; without this test, established connections on the same local
            // port would count too. The port follows the last colon of the local address.
            if (state == "0A" && colon != std::string::npos && local.substr(colon + 1) == hexPort) {
                inodes.insert(inode);
            }
        }
    }
    return inodes;
}

// Whether process `pid` holds a socket listening on `port`. Connecting is not proof enough: when
// tests run in parallel, another test's server may have taken the port between freePort() and
// this service's bind, and a connect would then reach that server.
bool listensOn(pid_t pid, std::uint16_t port) {
    const std::set<std::string> inodes = listeningInodes(port);
    if (inodes.empty()) return false;
    // The process may end, or close a descriptor, while it is being looked at. With an error code,
    // a missing directory gives an empty loop and a vanished link an empty target, which fails the
    // prefix test below.
    std::error_code ec;
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        // A socket's link reads like "socket:[12345]": 14 characters, of which 8 are the prefix
        // and 1 the closing bracket, so substr(8, 5) leaves the inode "12345".
        if (target.starts_with("socket:[") && target.ends_with("]") &&
            inodes.contains(target.substr(8, target.size() - 9))) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Binds to port 0, which makes the kernel choose a free port, and reads the choice back. The
// socket is closed before the return, so the number is a candidate and not a reservation: another
// process can take it before the caller binds.
std::uint16_t freePort() {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        throw std::runtime_error("no free port");
    }
    socklen_t length = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    ::close(fd);
    return ntohs(addr.sin6_port);
}

ServiceProcess::ServiceProcess(const std::string& binary, const Environment& environment) {
    Environment full = environment;
    for (const char* inherited :
         {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS", "TZ"}) {
        // An entry the caller gave wins over the inherited one.
        if (const char* value = std::getenv(inherited); value && !full.contains(inherited)) {
            full[inherited] = value;
        }
    }
    std::vector<std::string> envText;
    for (const auto& [name, value] : full) envText.push_back(name + "=" + value);
    // The pointers are taken only once envText is complete: a later push_back could move the
    // strings and leave the earlier pointers dangling.
    std::vector<char*> envp;
    for (auto& entry : envText) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = binary;
    char* argv[] = {program.data(), nullptr};

    // Close-on-exec keeps these descriptors out of this child and others spawned later; the dup2
    // copies on 1 and 2 do not carry the flag. A stray write end in another process would keep the
    // reader from seeing the end of the stream.
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // posix_spawn returns its error number instead of setting errno, so rc is kept for the message
    // below.
    int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
    // The parent's write ends are closed next, whether or not the spawn worked; while they stayed
    // open, read would never report the end of the output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    outFd_ = outPipe[0];
    errFd_ = errPipe[0];
    // A constructor that throws gets no destructor call, so the read ends have to be closed here.
    if (rc != 0) {
        ::close(outFd_);
        ::close(errFd_);
        throw std::runtime_error("posix_spawn " + binary + ": " + std::strerror(rc));
    }
    // Started last because collect() uses outFd_ and errFd_, and because throwing with a running,
    // unjoined thread would terminate the test program.
    reader_ = std::thread([this] { collect(); });
}

ServiceProcess::~ServiceProcess() {
    // A set exitStatus_ means the pid has been reaped and may already belong to an unrelated
    // process, so it must not be signalled again.
    if (!exitStatus_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // Joined before the read ends are closed, since the reader still polls them until both streams
    // have ended.
    reader_.join();
    ::close(outFd_);
    ::close(errFd_);
}

// Body of the reader thread. It serves both pipes together, so a child that fills one while the
// other is quiet does not block on a full pipe.
void ServiceProcess::collect() {
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up can arrive with output still in the pipe, so it leads to a read as well;
            // only a read of 0 or an error ends the stream.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char chunk[8192];
            ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
            if (n <= 0) {
                // poll skips negative descriptors, which retires this stream while the other goes
                // on. The real descriptor stays in outFd_ or errFd_ for the destructor to close.
                fds[i].fd = -1;
                --open;
                continue;
            }
            std::lock_guard lock(mutex_);
            (i == 0 ? out_ : err_).append(chunk, static_cast<std::size_t>(n));
            changed_.notify_all();
        }
    }
    std::lock_guard lock(mutex_);
    // Set after a failed poll too, so that waiters wake instead of sitting out their whole bound.
    streamsClosed_ = true;
    changed_.notify_all();
}

bool ServiceProcess::waitUntilListening(std::uint16_t port, std::chrono::seconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (listensOn(pid_, port)) return true;
        int status = 0;
        // The status can be collected only once, so it is stored here for waitForExit() and the
        // destructor.
        if (!exitStatus_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            // An exit with code 3 is stored as 3, an end by SIGKILL as -9.
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            return false;
        }
        if (exitStatus_) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The bound applies twice, first to the exit and then to the end of the streams, so a call can
// take about double. The status is returned even if the streams do not close in time.
std::optional<int> ServiceProcess::waitForExit(std::chrono::seconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!exitStatus_ && std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (exitStatus_) {
        // Let the reader take in the last output.
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, bound, [this] { return streamsClosed_; });
    }
    return exitStatus_;
}

// The pointer to member selects out_ or err_, so that the string is read only under the lock.
bool ServiceProcess::waitForText(const std::string ServiceProcess::* stream, std::string_view text,
                                 std::chrono::seconds bound) {
    std::unique_lock lock(mutex_);
    // The end of both streams also ends the wait, as no more text can come; the second search then
    // tells a match from a stream that ended without one.
    return changed_.wait_for(lock, bound, [&] {
        return (this->*stream).find(text) != std::string::npos || streamsClosed_;
    }) && (this->*stream).find(text) != std::string::npos;
}

bool ServiceProcess::waitForStdout(std::string_view text, std::chrono::seconds bound) {
    return waitForText(&ServiceProcess::out_, text, bound);
}

bool ServiceProcess::waitForStderr(std::string_view text, std::chrono::seconds bound) {
    return waitForText(&ServiceProcess::err_, text, bound);
}

// Returns a copy, because the reader may append to the string as soon as the lock is released.
std::string ServiceProcess::stdoutText() const {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string ServiceProcess::stderrText() const {
    std::lock_guard lock(mutex_);
    return err_;
}

// Splits a snapshot at the newlines: "a\n\nb" gives "a", "" and "b". A final newline adds no empty
// line, and an unfinished last line is included.
std::vector<std::string> ServiceProcess::stderrLines() const {
    std::string text = stderrText();
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace qimo::e2e
