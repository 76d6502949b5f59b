#pragma once

// Clients that do everything a client of the front can do, at random, for a bounded time: plain
// requests, kept-alive connections left idle, heads that arrive slowly or never finish,
// pipelined requests, requests abandoned or reset while they are worked on, connections that
// never send, answers never read. Shared by the front's churn test (against a server in the test)
// and the churn benchmark (against the built service). Plain blocking sockets on loopback, each
// wait bounded, so a client never outlives its run by more than a few seconds.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qimo::churn {

struct Targets {
    std::string fast;  // answered at once
    std::string slow;  // worked on for a while (a few hundred ms) before its answer
};

// What the clients saw, summed over all of them.
struct Tally {
    std::atomic<std::uint64_t> connections{0};
    std::atomic<std::uint64_t> answers{0};     // complete status lines read
    std::atomic<std::uint64_t> unanswered{0};  // waited for an answer and got none
    std::atomic<std::uint64_t> connectFailed{0};
};

enum class Behaviour {
    plain,      // one request, read the answer, close
    keepAlive,  // a few requests on one connection, then left idle until closed
    slowHead,   // half a head, a pause, the rest (or not)
    pipelined,  // three requests in one write, three answers
    abandoned,  // a slow request, gone before its answer
    reset,      // a slow request, then a reset
    silent,     // connects and never sends
    unread,     // a request whose answer is never read
};
inline constexpr int kBehaviours = 8;

class Socket {
  public:
    explicit Socket(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool ok() const { return fd_ >= 0; }
    bool send(std::string_view bytes) const {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Reads until `count` answers' status lines and heads have come (bodies are short and come
    // with them), the peer closes, or `limit` passes. Returns the answers seen.
    int readAnswers(int count, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        int seen = 0;
        while (seen < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            received_.append(chunk, static_cast<std::size_t>(n));
            for (std::size_t at; (at = received_.find("HTTP/1.1 ")) != std::string::npos;) {
                ++seen;
                received_.erase(0, at + 9);
            }
        }
        return seen;
    }
    void reset() {
        linger abort{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
    std::string received_;
};

inline std::string requestText(std::string_view target, bool close) {
    std::string text = "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (close) text += "Connection: close\r\n";
    return text + "\r\n";
}

class Client {
  public:
    Client(std::uint16_t port, Targets targets, Tally& tally, std::uint32_t seed)
        : port_(port), targets_(std::move(targets)), tally_(tally), random_(seed) {}

    void run(std::chrono::steady_clock::time_point until) {
        while (std::chrono::steady_clock::now() < until) once(pick());
    }

  private:
    Behaviour pick() {
        return static_cast<Behaviour>(
            std::uniform_int_distribution<int>(0, kBehaviours - 1)(random_));
    }
    std::chrono::milliseconds upTo(int ms) {
        return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, ms)(random_));
    }
    const std::string& anyTarget() {
        return std::uniform_int_distribution<int>(0, 3)(random_) == 0 ? targets_.slow
                                                                      : targets_.fast;
    }
    void expect(Socket& socket, int answers) {
        const int seen = socket.readAnswers(answers, std::chrono::seconds(3));
        tally_.answers += static_cast<std::uint64_t>(seen);
        tally_.unanswered += static_cast<std::uint64_t>(answers - seen);
    }

    void once(Behaviour behaviour) {
        Socket socket(port_);
        if (!socket.ok()) {
            ++tally_.connectFailed;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return;
        }
        ++tally_.connections;
        switch (behaviour) {
            case Behaviour::plain:
                if (socket.send(requestText(anyTarget(), true))) expect(socket, 1);
                return;
            case Behaviour::keepAlive:
                for (int i = 0; i < 3; ++i) {
                    if (!socket.send(requestText(anyTarget(), false))) return;
                    expect(socket, 1);
                    std::this_thread::sleep_for(upTo(150));
                }
                std::this_thread::sleep_for(upTo(600));  // idle, perhaps past the idle limit
                return;
            case Behaviour::slowHead: {
                const std::string text = requestText(targets_.fast, true);
                if (!socket.send(text.substr(0, text.size() / 2))) return;
                std::this_thread::sleep_for(upTo(700));
                if (random_() % 2 == 0 && socket.send(text.substr(text.size() / 2))) {
                    socket.readAnswers(1, std::chrono::seconds(3));
                }
                return;
            }
            case Behaviour::pipelined:
                if (socket.send(requestText(targets_.fast, false) +
                                requestText(anyTarget(), false) +
                                requestText(targets_.fast, true))) {
                    expect(socket, 3);
                }
                return;
            case Behaviour::abandoned:
                if (socket.send(requestText(targets_.slow, true)))
                    std::this_thread::sleep_for(upTo(300));
                return;
            case Behaviour::reset:
                if (socket.send(requestText(targets_.slow, true))) {
                    std::this_thread::sleep_for(upTo(300));
                    socket.reset();
                }
                return;
            case Behaviour::silent:
                std::this_thread::sleep_for(upTo(500));
                return;
            case Behaviour::unread:
                socket.send(requestText(anyTarget(), false));
                std::this_thread::sleep_for(upTo(100));
                return;
        }
    }

    std::uint16_t port_;
    Targets targets_;
    Tally& tally_;
    std::mt19937 random_;
};

// `clients` threads, each its own random sequence from `seed`, until `duration` has passed.
inline void run(std::uint16_t port, const Targets& targets, int clients,
                std::chrono::milliseconds duration, Tally& tally, std::uint32_t seed) {
    const auto until = std::chrono::steady_clock::now() + duration;
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(clients));
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            Client(port, targets, tally, seed + static_cast<std::uint32_t>(i)).run(until);
        });
    }
    for (auto& thread : threads) thread.join();
}

}  // namespace qimo::churn
