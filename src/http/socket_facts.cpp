#include "http/socket_facts.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace qimo {

std::size_t unreadBytes(int fd) {
    int count = 0;
    if (::ioctl(fd, FIONREAD, &count) != 0 || count < 0) return 0;
    return static_cast<std::size_t>(count);
}

std::chrono::milliseconds sinceLastData(int fd) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return {};
    // The kernel starts the "last data received" clock when the connection is established.
    return std::chrono::milliseconds(info.tcpi_last_data_recv);
}

}  // namespace qimo
