#pragma once

// A loopback HTTPS server (the test fake) in a child process of its own, so that the CPU time a
// benchmark reads with getrusage(RUSAGE_SELF) is the client's alone. Fork before any thread.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fakes/fakes.hpp"

namespace qimo::bench {

class LoopbackServer {
  public:
    explicit LoopbackServer(std::string body) {
        fakes::testCa();  // the files and SSL_CERT_FILE, shared with the child
        int toParent[2];
        int toChild[2];
        if (::pipe(toParent) != 0 || ::pipe(toChild) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::close(toParent[0]);
            ::close(toChild[1]);
            {
                fakes::FakeHttpServer server;
                fakes::ScriptedResponse response;
                response.body = std::move(body);
                server.on("/", response);
                const std::uint16_t port = server.port();
                if (::write(toParent[1], &port, sizeof port) != sizeof port) std::_Exit(1);
                char byte;
                while (::read(toChild[0], &byte, 1) > 0) {
                }  // until the parent closes its end
            }
            std::_Exit(0);
        }
        ::close(toParent[1]);
        ::close(toChild[0]);
        stop_ = toChild[1];
        if (::read(toParent[0], &port_, sizeof port_) != sizeof port_)
            throw std::runtime_error("port");
        ::close(toParent[0]);
    }
    ~LoopbackServer() {
        ::close(stop_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const { return port_; }

  private:
    pid_t pid_ = -1;
    int stop_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace qimo::bench
