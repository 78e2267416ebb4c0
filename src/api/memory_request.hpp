// The optional body of a memory-extraction request: {"force": bool}.
#pragma once

#include <optional>
#include <string_view>

namespace ormelk::api {

// `force` from a body that begins with a JSON object whose "force" member
// (at most once) is true or false; other members are skipped whatever they
// hold and whatever follows the object is not examined. Nothing when the
// content type is not JSON or the body does not read that way; callers treat
// that as no body.
std::optional<bool> read_memory_extraction_force(std::optional<std::string_view> content_type,
                                                 std::string_view body);

}  // namespace ormelk::api
