/*
 * Runs a TLS client session directly on a connected TCP descriptor. A custom BIO turns OpenSSL's
 * reads and writes into recv and send calls and flags the ones that would block, so that
 * SSL_get_error reports a wait instead of an error. The constructor ties that BIO to the SSL
 * object, and afterFailure translates a failed OpenSSL call into a wait or an error code for the
 * retry loop in the header. The BIO holds a pointer to the descriptor member, so the object must
 * stay at one address.
 */
#include "client/tls_socket.hpp"

#include <cerrno>
#include <cstdint>
#include <new>

#include <sys/socket.h>

namespace qimo {

namespace {

// OpenSSL's socket BIO writes with write(), which raises SIGPIPE on a connection the peer has
// closed; this one sends with MSG_NOSIGNAL, so no caller has to ignore the signal.
int tlsSocketDescriptor(BIO* bio) { return *static_cast<const int*>(BIO_get_data(bio)); }

bool tlsSocketRetry(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

int tlsSocketWrite(BIO* bio, const char* data, int length) {
    // A flag left from an earlier call would make a later hard failure look like a wait.
    BIO_clear_retry_flags(bio);
    const ssize_t sent =
        ::send(tlsSocketDescriptor(bio), data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
    // Without the flag, a full send buffer would surface as SSL_ERROR_SYSCALL and end the
    // connection.
    if (sent < 0 && tlsSocketRetry(errno)) BIO_set_retry_write(bio);
    return static_cast<int>(sent);
}

int tlsSocketRead(BIO* bio, char* data, int length) {
    BIO_clear_retry_flags(bio);
    const ssize_t received =
        ::recv(tlsSocketDescriptor(bio), data, static_cast<std::size_t>(length), 0);
    // A result of 0 leaves the flag clear, so the end of the stream is not taken for a wait.
    if (received < 0 && tlsSocketRetry(errno)) BIO_set_retry_read(bio);
    return static_cast<int>(received);
}

// OpenSSL flushes during the handshake and takes 0 as a failure, so the flush must succeed
// although nothing is buffered here.
long tlsSocketControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int tlsSocketCreate(BIO* bio) {
    // OpenSSL refuses to read or write through a BIO that is not marked initialised.
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* tlsSocketMethod() {
    // Built once, even when threads race to the first call, and kept for the life of the process
    // because BIOs refer to it.
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qimo socket");
        if (made == nullptr) throw std::bad_alloc();
        BIO_meth_set_write(made, tlsSocketWrite);
        BIO_meth_set_read(made, tlsSocketRead);
        BIO_meth_set_ctrl(made, tlsSocketControl);
        BIO_meth_set_create(made, tlsSocketCreate);
        return made;
    }();
    return method;
}

}  // namespace

TlsSocket::TlsSocket(boost::asio::ip::tcp::socket& socket, SSL_CTX* context)
    : socket_(socket), descriptor_(socket.native_handle()), ssl_(::SSL_new(context)) {
    BIO* bio = ssl_ == nullptr ? nullptr : ::BIO_new(tlsSocketMethod());
    if (bio == nullptr) {
        ::SSL_free(ssl_);
        // The destructor does not run when the constructor throws, so the session is freed just
        // before; SSL_free accepts null.
        throw std::bad_alloc();
    }
    BIO_set_data(bio, &descriptor_);
    ::SSL_set_bio(ssl_, bio, bio);
    // The socket is non-blocking already (Asio made it so to connect): OpenSSL meets EAGAIN and
    // asks to wait.
    ::SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    ::SSL_set_connect_state(ssl_);
}

TlsSocket::~TlsSocket() { ::SSL_free(ssl_); }

TlsSocket::Next TlsSocket::afterFailure(int result, error_code& error) {
    // Copied first, since the OpenSSL calls below may change errno.
    const int saved = errno;
    switch (::SSL_get_error(ssl_, result)) {
        case SSL_ERROR_WANT_READ:
            return Next::waitRead;
        case SSL_ERROR_WANT_WRITE:
            return Next::waitWrite;
        case SSL_ERROR_ZERO_RETURN:
            error = boost::asio::error::eof;
            return Next::failed;
        case SSL_ERROR_SYSCALL: {
            const unsigned long queued = ::ERR_get_error();
            if (queued != 0) {
                error =
                    error_code(static_cast<int>(queued), boost::asio::error::get_ssl_category());
            } else if (saved != 0) {
                error = error_code(saved, boost::system::system_category());
            } else {
                // The peer closed without a close_notify.
                error = boost::asio::ssl::error::stream_truncated;
            }
            return Next::failed;
        }
        case SSL_ERROR_SSL: {
            const unsigned long queued = ::ERR_get_error();
            // OpenSSL can report a close without close_notify as a protocol error; it gets the
            // same code as in the syscall case.
            if (ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                error = boost::asio::ssl::error::stream_truncated;
            } else {
                error =
                    error_code(static_cast<int>(queued), boost::asio::error::get_ssl_category());
            }
            return Next::failed;
        }
        default:
            error = error_code(EIO, boost::system::system_category());
            return Next::failed;
    }
}

}  // namespace qimo
