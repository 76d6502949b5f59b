#pragma once

// A tiny HTTP/1.1 client on a plain socket, for tests that must see the bytes on the wire: exact
// bodies, keep-alive, pipelining, malformed requests and whether the server closed the connection.
// Every read waits at most a generous 30 seconds, so a broken server fails a test instead of
// hanging it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/ascii_case.hpp"

namespace qimo::testhttp {

struct RawResponse {
    int status = 0;
    std::string statusLine;  // e.g. "HTTP/1.1 404 Not Found"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // First value of a header, name compared without case; nothing when absent.
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [key, value] : headers) {
            if (equalsAsciiNoCase(key, name)) return value;
        }
        return std::nullopt;
    }
};

struct AdoptFd {};

class RawConnection {
  public:
    // Takes over a socket that is already connected.
    RawConnection(AdoptFd, int connectedFd) : fd_(connectedFd) {}

    explicit RawConnection(std::uint16_t port, const char* address = "127.0.0.1") {
        bool v6 = std::string_view(address).find(':') != std::string_view::npos;
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket: " + std::system_category().message(errno));
        int rc;
        if (v6) {
            sockaddr_in6 addr{};
            addr.sin6_family = AF_INET6;
            addr.sin6_port = htons(port);
            ::inet_pton(AF_INET6, address, &addr.sin6_addr);
            rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        } else {
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port);
            ::inet_pton(AF_INET, address, &addr.sin_addr);
            rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        }
        if (rc != 0) {
            int error = errno;
            ::close(fd_);
            fd_ = -1;
            throw std::runtime_error("connect: " + std::system_category().message(error));
        }
    }
    ~RawConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    void send(std::string_view bytes) const {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw std::runtime_error("send: " + std::system_category().message(errno));
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Reads one response. For the answer to a HEAD request pass headRequest: no body follows,
    // whatever Content-Length says. Nothing when the connection ends before a whole response.
    std::optional<RawResponse> readResponse(bool headRequest = false) {
        std::size_t end;
        while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) return std::nullopt;
        }
        RawResponse response;
        std::string_view head(pending_.data(), end);
        std::size_t lineEnd = head.find("\r\n");
        response.statusLine = std::string(head.substr(0, lineEnd));
        if (response.statusLine.size() >= 12) {
            response.status = std::stoi(response.statusLine.substr(9, 3));
        }
        std::size_t contentLength = 0;
        while (lineEnd != std::string_view::npos) {
            std::size_t start = lineEnd + 2;
            lineEnd = head.find("\r\n", start);
            std::string_view line =
                head.substr(start, lineEnd == std::string_view::npos ? std::string_view::npos
                                                                     : lineEnd - start);
            std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            std::string name(line.substr(0, colon));
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            response.headers.emplace_back(name, std::string(value));
        }
        if (auto length = response.header("Content-Length")) contentLength = std::stoul(*length);
        pending_.erase(0, end + 4);
        // 1xx answers carry no body.
        if (headRequest || response.status / 100 == 1) contentLength = 0;
        while (pending_.size() < contentLength) {
            if (!fill()) return std::nullopt;
        }
        response.body = pending_.substr(0, contentLength);
        pending_.erase(0, contentLength);
        return response;
    }

    // True when the server has closed the connection (reads reach the end) and nothing more came.
    bool closedByPeer() {
        if (!pending_.empty()) return false;
        return !fill();
    }

    // Everything until the server closes the connection.
    std::string readToEnd() {
        while (fill()) {
        }
        return std::exchange(pending_, std::string());
    }

    int fd() const { return fd_; }

  private:
    bool fill() {
        pollfd p{fd_, POLLIN, 0};
        int ready = ::poll(&p, 1, 30'000);
        if (ready <= 0) return false;
        char chunk[16384];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        pending_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string pending_;
};

// One request on a fresh connection: "METHOD target HTTP/1.1" with a Host header.
inline std::optional<RawResponse> request(std::uint16_t port, std::string_view method,
                                          std::string_view target) {
    RawConnection connection(port);
    std::string text = std::string(method) + " " + std::string(target) +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    connection.send(text);
    return connection.readResponse(method == "HEAD");
}

inline std::string requestText(std::string_view method, std::string_view target,
                               std::string_view extraHeaders = {}) {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
           std::string(extraHeaders) + "\r\n";
}

}  // namespace qimo::testhttp
