/*
 * Runs an HTTP server on a runtime of its own and turns the end of its serve coroutine into a
 * future. The constructor listens before it spawns the coroutine; stop and shutdown_within ask for
 * the shutdown and then wait on that future.
 */
#include "support/live_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>

namespace ormelk::testing {

namespace asio = boost::asio;

LiveServer::LiveServer(std::shared_ptr<const api::Router> router, api::ServerLimits limits,
                       runtime::BlockingPool::Options pool)
    : runtime_(2, pool),
      server_(std::make_shared<api::HttpServer>(runtime_.executor(), std::move(router), limits)) {
  server_->listen({asio::ip::make_address("127.0.0.1"), 0});
  port_ = server_->local_endpoint().port();
  // Shared because the completion handler outlives the constructor. It is set even when serve ends
  // with an exception.
  auto done = std::make_shared<std::promise<void>>();
  served_ = done->get_future();
  asio::co_spawn(runtime_.executor(), server_->serve(),
                 [done](std::exception_ptr) { done->set_value(); });
}

LiveServer::~LiveServer() { stop(); }

bool LiveServer::shutdown_within(std::chrono::steady_clock::duration bound) {
  if (!server_) return true;
  server_->shutdown();
  // The server is kept, so stop can still follow.
  return served_.wait_for(bound) == std::future_status::ready;
}

void LiveServer::stop() {
  if (!server_) return;
  server_->shutdown();
  served_.wait();
  server_.reset();
}

}  // namespace ormelk::testing
