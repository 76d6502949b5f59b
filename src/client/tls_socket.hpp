#pragma once

// TLS straight on a connected socket's descriptor: OpenSSL reads and writes the socket itself, and
// the socket is waited on only when OpenSSL asks for it (SSL_ERROR_WANT_READ / WANT_WRITE). An
// asio::ssl::stream keeps two 17 KiB buffers and a BIO pair of two more for as long as its
// connection lives, and copies every byte through them; this holds no buffer of its own, and with
// the context's SSL_MODE_RELEASE_BUFFERS a connection waiting for its answer holds almost nothing.
// An AsyncReadStream and AsyncWriteStream, so Asio's composed operations (async_write) and an
// asio::ssl::stream on top of it (TLS inside a TLS connection to a proxy) work as with any stream.
// Used on the thread that runs the socket's io_context only.

#include <cstddef>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>

namespace qimo {

class TlsSocket {
  public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;
    using error_code = boost::system::error_code;

    // socket must be connected and outlive this; context is shared and never changed.
    TlsSocket(boost::asio::ip::tcp::socket& socket, SSL_CTX* context);
    ~TlsSocket();
    TlsSocket(const TlsSocket&) = delete;
    TlsSocket& operator=(const TlsSocket&) = delete;

    executor_type get_executor() { return socket_.get_executor(); }
    // What asio::ssl::stream asks of the stream it runs over.
    using lowest_layer_type = boost::asio::ip::tcp::socket::lowest_layer_type;
    lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
    SSL* native_handle() { return ssl_; }

    // void(error_code): the client's side of the handshake.
    template <class Token>
    auto async_handshake(boost::asio::ssl::stream_base::handshake_type, Token&& token) {
        return run<void(error_code)>([this](std::size_t&) { return ::SSL_connect(ssl_); },
                                     std::forward<Token>(token));
    }

    // void(error_code, bytes): into the first non-empty buffer of buffers.
    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        const boost::asio::mutable_buffer first = firstOf<boost::asio::mutable_buffer>(buffers);
        return run<void(error_code, std::size_t)>(
            [this, first](std::size_t& done) {
                return first.size() == 0 ? 1
                                         : ::SSL_read_ex(ssl_, first.data(), first.size(), &done);
            },
            std::forward<Token>(token));
    }

    // void(error_code, bytes): from the first non-empty buffer of buffers.
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        const boost::asio::const_buffer first = firstOf<boost::asio::const_buffer>(buffers);
        return run<void(error_code, std::size_t)>(
            [this, first](std::size_t& done) {
                return first.size() == 0 ? 1
                                         : ::SSL_write_ex(ssl_, first.data(), first.size(), &done);
            },
            std::forward<Token>(token));
    }

  private:
    // What one try of an OpenSSL call asks for next.
    enum class Next { waitRead, waitWrite, failed };
    // Reads what the failed call left: the wait it asks for, or its error (into error).
    Next afterFailure(int result, error_code& error);

    template <class Buffer, class Buffers>
    static Buffer firstOf(const Buffers& buffers) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it) {
            Buffer buffer(*it);
            if (buffer.size() != 0) return buffer;
        }
        return Buffer();
    }

    // Tries the call; when OpenSSL wants the socket, waits for it and tries again. A wait that
    // fails (the socket closed under it, or cancelled) ends the operation with that error and no
    // further OpenSSL call. An operation done at once completes through a post, never inside the
    // call that started it.
    template <class Signature, class Try, class Token>
    auto run(Try attempt, Token&& token) {
        return boost::asio::async_compose<Token, Signature>(
            [this, attempt, started = false, finished = false, error = error_code(),
             done = std::size_t{0}](auto& self, error_code waited = {}) mutable {
                if (finished) return complete(self, error, done);
                const bool first = !started;
                started = true;
                if (waited) {
                    error = waited;
                } else {
                    ::ERR_clear_error();
                    done = 0;
                    const int result = attempt(done);
                    if (result != 1) {
                        switch (afterFailure(result, error)) {
                            case Next::waitRead:
                                socket_.async_wait(boost::asio::ip::tcp::socket::wait_read,
                                                   std::move(self));
                                return;
                            case Next::waitWrite:
                                socket_.async_wait(boost::asio::ip::tcp::socket::wait_write,
                                                   std::move(self));
                                return;
                            case Next::failed:
                                break;
                        }
                    }
                }
                if (first) {
                    finished = true;
                    boost::asio::post(socket_.get_executor(), std::move(self));
                    return;
                }
                complete(self, error, done);
            },
            token, socket_);
    }

    template <class Self>
    static void complete(Self& self, const error_code& error, std::size_t done) {
        if constexpr (requires { self.complete(error, done); }) {
            self.complete(error, done);
        } else {
            self.complete(error);
        }
    }

    boost::asio::ip::tcp::socket& socket_;
    int descriptor_;  // what the BIO sends on and receives from
    SSL* ssl_;
};

}  // namespace qimo
