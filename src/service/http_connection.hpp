#pragma once

// One client connection: reads requests one after another (so pipelined requests are answered in
// order), hands each to the handler, runs deferred work as a coroutine on the connection's own I/O
// thread and writes the answer. Used only by the server (http_server.cpp); it brings in Asio.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "service/server_impl.hpp"

namespace qimo {

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(HttpServer::Impl& server, IoWorker& worker, boost::asio::ip::tcp::socket socket);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // On the worker's thread, like everything below.
    void start();
    // The drain has begun: a connection waiting for its next request goes now; one with a request
    // being answered goes after that answer.
    void closeIfIdle();
    void closeNow();

private:
    enum class State { waiting, busy, closing };

    void readNext();
    void readHeader();
    void onHeader(boost::system::error_code ec);
    void readBody();
    void onReadError(boost::system::error_code ec);
    void handle();
    void runDeferred(DeferredWork work, std::string path, bool head, bool keepAlive, int version);
    void respond(const HttpResponse& response, bool head, bool keepAlive, int version);
    void onWritten(boost::system::error_code ec);
    void discardUntilClosed();

    HttpServer::Impl& server_;
    IoWorker& worker_;
    boost::asio::ip::tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
    std::string head_;
    std::string body_;
    State state_ = State::waiting;
    bool keepAlive_ = false;
    bool counted_ = false;  // the request being answered counts as in flight
    std::size_t discarded_ = 0;
};

}  // namespace qimo
