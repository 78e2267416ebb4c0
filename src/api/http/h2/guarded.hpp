// The one way a function of ours is handed to nghttp2 as a callback:
// `guarded<&f>` calls f and lets no exception out of it, since none may
// unwind through the library's C frames. An exception (a bug caught by a
// check, an allocation that failed) is logged and becomes the library's own
// NGHTTP2_ERR_CALLBACK_FAILURE, with which nghttp2_session_mem_recv or
// nghttp2_session_mem_send fails: the connection ends.
#pragma once

#include <nghttp2/nghttp2.h>

#include <exception>
#include <string_view>

#include "base/log.hpp"

namespace ormelk::api::h2 {

template <auto F>
struct Guarded;

template <class R, class... Args, R (*F)(Args...)>
struct Guarded<F> {
  static R call(Args... args) noexcept {
    try {
      return F(args...);
    } catch (const std::exception& error) {
      note(error.what());
    } catch (...) {
      note("unknown exception");
    }
    return static_cast<R>(NGHTTP2_ERR_CALLBACK_FAILURE);
  }

 private:
  static void note(const char* what) noexcept {
    try {
      base::log_error("ormelk::api", "HTTP/2 connection failed in a callback: {}",
                      std::string_view(what));
    } catch (...) {
    }
  }
};

template <auto F>
inline constexpr auto guarded = &Guarded<F>::call;

}  // namespace ormelk::api::h2
