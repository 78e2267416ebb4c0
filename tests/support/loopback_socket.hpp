// A blocking TCP socket connected to a port on 127.0.0.1, for tests that
// speak to a server byte by byte.
#pragma once

#include <chrono>
#include <cstdint>

namespace ormelk::testing {

// The connected descriptor (the caller closes it), or -1. Reads on it give
// up after `read_timeout`; a `receive_buffer` other than 0 sets SO_RCVBUF
// before the connection is made, so that the window it announces is small.
int connect_loopback(std::uint16_t port,
                     std::chrono::seconds read_timeout = std::chrono::seconds(60),
                     int receive_buffer = 0);

}  // namespace ormelk::testing
