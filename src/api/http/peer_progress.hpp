// How much of what a TCP socket sent its peer has acknowledged. It grows as
// the peer takes bytes, also while the sender's buffer stays too full for a
// write to complete (a client that reads a few kilobytes at a time).
#pragma once

#include <cstdint>
#include <optional>

namespace ormelk::api {

// The bytes of the connection on `fd` that its peer has acknowledged;
// nullopt when the system does not tell.
std::optional<std::uint64_t> bytes_acked(int fd);

}  // namespace ormelk::api
