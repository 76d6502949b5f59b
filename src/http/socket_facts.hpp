#pragma once

// What the kernel knows about an accepted TCP socket that its reads do not tell: whether bytes
// wait unread, and how long ago the peer last sent any.

#include <chrono>
#include <cstddef>

namespace qimo {

// Bytes received and not yet read; 0 when none (or the socket cannot say).
std::size_t unreadBytes(int fd);

// Time since the peer's last data arrived; for a connection that has sent nothing yet, time since
// it was established (so a client that waited in the listen queue counts its wait). Zero when the
// socket cannot say.
std::chrono::milliseconds sinceLastData(int fd);

}  // namespace qimo
