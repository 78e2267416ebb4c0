// An HttpServer listening on 127.0.0.1 with an ephemeral port and serving a
// router on a runtime of its own, for the tests that talk to it over
// sockets. Stopped (gracefully) when dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>

#include "api/http/router.hpp"
#include "api/http/server.hpp"
#include "runtime/runtime.hpp"

namespace ormelk::testing {

class LiveServer {
 public:
  explicit LiveServer(std::shared_ptr<const api::Router> router, api::ServerLimits limits = {},
                      runtime::BlockingPool::Options pool = {});
  ~LiveServer();
  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;

  std::uint16_t port() const { return port_; }
  api::HttpServer& server() { return *server_; }
  runtime::Runtime& runtime() { return runtime_; }

  // Starts the graceful shutdown and waits until serving has ended; the
  // server is gone afterwards. Idempotent.
  void stop();
  // Starts the graceful shutdown; true when serving ended within `bound`.
  bool shutdown_within(std::chrono::steady_clock::duration bound);

 private:
  runtime::Runtime runtime_;
  std::shared_ptr<api::HttpServer> server_;
  std::future<void> served_;
  std::uint16_t port_ = 0;
};

}  // namespace ormelk::testing
