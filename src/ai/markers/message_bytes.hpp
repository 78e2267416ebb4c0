// Reading one message's bytes out of its transcript file.
#pragma once

#include <cstdint>
#include <string>

#include "ai/cli/outcome.hpp"

namespace ormelk::ai {

// The `length` bytes at `offset` of the file at `path`, which must be
// well-formed UTF-8. Every call opens and closes the file (nothing is
// cached) the way every transcript is opened (platform/regular_file.hpp): a
// symbolic link, FIFO or anything else that is not a regular file is not
// read. The range is checked against the file's size before anything is
// allocated, so a damaged stored length cannot exhaust memory. Blocking.
// Failures: "Failed to open file: {}" ("not a regular file" included),
// "Failed to read: {}" (a negative offset or length, or a range that runs
// past the end of the file, included) and "Failed to decode UTF-8: {}".
Outcome<std::string> read_message_bytes(const std::string& path, std::int64_t offset,
                                        std::int64_t length);

}  // namespace ormelk::ai
