#pragma once

// Internal to the fakes: what the scripted HTTP(S) server shares with its connections, and how a
// connection is started. The server (fake_http_server.cpp), its connections
// (fake_http_session.hpp, compiled in fake_http_session_*.cpp) and the wire forms of requests and
// answers (fake_http_messages.cpp) are compiled apart: in one file they were the longest compile
// step of the whole build.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "fakes/fakes.hpp"

namespace qimo::fakes::detail {

using Route = std::variant<ScriptedResponse, Responder>;

struct ServerState {
    std::optional<boost::asio::ssl::context> tls;
    mutable std::mutex mutex;
    mutable std::condition_variable recorded;
    std::map<std::string, Route, std::less<>> routes;
    std::vector<RecordedRequest> requests;
    std::atomic<std::size_t> accepted{0};
    std::chrono::milliseconds roundTrip{0};  // see FakeHttpServer::Options
};

// Serves one accepted connection until either side closes it: plain HTTP, or TLS with the
// state's context.
void startPlainSession(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServerState> state);
void startTlsSession(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServerState> state);

}  // namespace qimo::fakes::detail
