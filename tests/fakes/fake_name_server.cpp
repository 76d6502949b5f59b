// A UDP name server for the resolver's tests: the DNS message format as far as A and AAAA
// questions need it, on plain sockets with a poll loop of its own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/ascii_case.hpp"
#include "fakes/fakes.hpp"

namespace qimo::fakes {

namespace {

// Answers DNS queries over UDP on the loopback address from a fixed zone, on a thread of its own.
// The thread waits on the socket and an eventfd together; a datagram is counted, parsed, matched
// against the zone and then answered, or left without a reply so that the client has to time out.
// The constructor finishes all setup before it starts the thread, so the zone needs no lock, and
// the query counter is atomic. The destructor signals the eventfd, joins the thread and only then
// closes the descriptors.
constexpr std::uint16_t typeA = 1;
constexpr std::uint16_t typeAaaa = 28;
constexpr std::uint8_t rcodeServFail = 2;
constexpr std::uint8_t rcodeNxDomain = 3;

// Takes the error from errno, so it has to be called straight after the call that failed.
[[noreturn]] void nameServerFail(const char* what) {
    throw std::system_error(errno, std::system_category(),
                            std::string("fakes: name server: ") + what);
}

// Applied to the zone's names and to the question's, so that "Example.COM." and "example.com"
// compare equal.
std::string nameServerLowered(std::string text) {
    text = asciiLowered(text);
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

struct Question {
    std::string name;
    std::uint16_t type = 0;
    std::size_t end = 0;  // offset past the question
};

// The first question of a query (no compression: a client's question never uses it).
std::optional<Question> readQuestion(const std::vector<unsigned char>& message) {
    // The fixed header of a DNS message is 12 bytes; the question starts right behind it.
    if (message.size() < 12) return std::nullopt;
    Question question;
    std::size_t at = 12;
    while (at < message.size() && message[at] != 0) {
        const std::size_t length = message[at];
        // 63 is the longest label. The second test also demands a byte after the label, so the
        // loop can read the next length.
        if (length > 63 || at + 1 + length >= message.size()) return std::nullopt;
        if (!question.name.empty()) question.name += '.';
        question.name.append(reinterpret_cast<const char*>(&message[at + 1]), length);
        at += 1 + length;
    }
    // The 5 bytes are the closing zero, two of type and two of class; the class is not looked at.
    // With at = 28, the type is at 29 and 30 and end is 33.
    if (at + 5 > message.size()) return std::nullopt;
    question.type = static_cast<std::uint16_t>((message[at + 1] << 8) | message[at + 2]);
    question.end = at + 5;
    question.name = nameServerLowered(question.name);
    return question;
}

void putShort(std::vector<unsigned char>& out, std::uint16_t value) {
    out.push_back(static_cast<unsigned char>(value >> 8));
    out.push_back(static_cast<unsigned char>(value & 0xff));
}

}  // namespace

struct FakeNameServer::Impl {
    Zone zone;
    int socket = -1;
    int stop = -1;
    std::uint16_t port = 0;
    std::atomic<int> queries = 0;
    std::thread thread;

    explicit Impl(Zone given) : zone(std::move(given)) {
        // Lowered once here, because answer() compares the names as they stand.
        for (auto& [name, addresses] : zone.answers) name = nameServerLowered(name);
        for (auto& name : zone.missing) name = nameServerLowered(name);
        for (auto& name : zone.failing) name = nameServerLowered(name);
        socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (socket < 0) nameServerFail("socket");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            nameServerFail("bind");
        }
        // The bind left the port at 0, so the system chose a free one; it is read back here.
        socklen_t length = sizeof address;
        if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            nameServerFail("getsockname");
        }
        port = ntohs(address.sin_port);
        stop = ::eventfd(0, EFD_CLOEXEC);
        if (stop < 0) nameServerFail("eventfd");
        thread = std::thread([this] { serve(); });
    }

    // The thread holds this, so the object must not be copied or moved.
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    ~Impl() {
        // An eventfd takes writes of 8 bytes, and a nonzero count makes it readable, which ends
        // the poll.
        const std::uint64_t one = 1;
        static_cast<void>(::write(stop, &one, sizeof one));
        // The thread must be gone before the descriptors are closed, or it could poll a number
        // that has since been reused.
        thread.join();
        ::close(stop);
        ::close(socket);
    }

    void serve() {
        std::vector<unsigned char> message(4096);
        for (;;) {
            std::array<pollfd, 2> fds{{{socket, POLLIN, 0}, {stop, POLLIN, 0}}};
            // Waits without a limit; a poll broken off by a signal is simply tried again.
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            // Looked at before the socket, so queries still queued do not hold up the destructor.
            if (fds[1].revents != 0) return;
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t got = ::recvfrom(socket, message.data(), message.size(), 0,
                                           reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (got <= 0) continue;
            // Counted before parsing, so queries that get no reply are included.
            ++queries;
            // Cut to the bytes received, so that the bounds checks in readQuestion() see the
            // datagram's size and not the buffer's 4096.
            std::vector<unsigned char> query(message.begin(), message.begin() + got);
            const std::optional<std::vector<unsigned char>> reply = answer(query);
            if (reply) {
                static_cast<void>(::sendto(socket, reply->data(), reply->size(), 0,
                                           reinterpret_cast<const sockaddr*>(&from), fromLength));
            }
        }
    }

    // The reply to query; none for a name this server keeps silent about.
    std::optional<std::vector<unsigned char>> answer(const std::vector<unsigned char>& query) {
        const std::optional<Question> question = readQuestion(query);
        if (!question) return std::nullopt;
        // Stays 0 for a known name without an address of the asked type: the reply is then a
        // success with no records, not NXDOMAIN.
        std::uint8_t rcode = 0;
        std::vector<std::vector<unsigned char>> records;
        const auto known = std::ranges::find(zone.answers, question->name,
                                             [](const auto& entry) { return entry.first; });
        if (known != zone.answers.end()) {
            for (const std::string& text : known->second) {
                std::array<unsigned char, 16> bytes{};
                // inet_pton also sorts by family: "::1" does not parse as AF_INET, so it is left
                // out of the reply to an A question.
                if (question->type == typeA &&
                    ::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
                    records.emplace_back(bytes.begin(), bytes.begin() + 4);
                } else if (question->type == typeAaaa &&
                           ::inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) {
                    records.emplace_back(bytes.begin(), bytes.end());
                }
            }
        } else if (std::ranges::find(zone.missing, question->name) != zone.missing.end()) {
            rcode = rcodeNxDomain;
        } else if (std::ranges::find(zone.failing, question->name) != zone.failing.end()) {
            rcode = rcodeServFail;
        } else {
            return std::nullopt;
        }
        // Starting from the query keeps its ID and question; whatever followed the question is cut
        // off.
        std::vector<unsigned char> reply(
            query.begin(), query.begin() + static_cast<std::ptrdiff_t>(question->end));
        // The mask 0x79 keeps the opcode (0x78) and RD (0x01) and clears the other flags: 0x01
        // becomes 0x81.
        reply[2] = static_cast<unsigned char>(0x80 | (query[2] & 0x79));  // QR, opcode, RD
        reply[3] = static_cast<unsigned char>(0x80 | rcode);              // RA
        reply[4] = 0;
        reply[5] = 1;  // one question
        reply[6] = 0;
        // Only the low byte of the count is set, so a name may have at most 255 matching
        // addresses.
        reply[7] = static_cast<unsigned char>(records.size());
        // The authority and additional counts go to zero, since records the query carried there
        // were cut off above.
        std::fill(reply.begin() + 8, reply.begin() + 12, 0);
        for (const auto& data : records) {
            // A compression pointer: the two top bits mark it, and the rest is offset 12, where
            // the question's name begins.
            putShort(reply, 0xc00c);  // the question's name
            putShort(reply, question->type);
            putShort(reply, 1);  // IN
            putShort(reply, 0);
            putShort(reply, 60);  // TTL
            putShort(reply, static_cast<std::uint16_t>(data.size()));
            reply.insert(reply.end(), data.begin(), data.end());
        }
        return reply;
    }
};

FakeNameServer::FakeNameServer(Zone zone) : impl_(std::make_unique<Impl>(std::move(zone))) {}

FakeNameServer::~FakeNameServer() = default;

std::uint16_t FakeNameServer::port() const { return impl_->port; }

std::string FakeNameServer::hostPort() const { return "127.0.0.1:" + std::to_string(impl_->port); }

int FakeNameServer::queries() const { return impl_->queries; }

}  // namespace qimo::fakes
