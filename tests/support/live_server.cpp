#include "support/live_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>

namespace ormelk::testing {

namespace asio = boost::asio;

LiveServer::LiveServer(std::shared_ptr<const api::Router> router, api::ServerLimits limits)
    : server_(std::make_shared<api::HttpServer>(runtime_.executor(), std::move(router), limits)) {
  server_->listen({asio::ip::make_address("127.0.0.1"), 0});
  port_ = server_->local_endpoint().port();
  auto done = std::make_shared<std::promise<void>>();
  served_ = done->get_future();
  asio::co_spawn(runtime_.executor(), server_->serve(),
                 [done](std::exception_ptr) { done->set_value(); });
}

LiveServer::~LiveServer() { stop(); }

void LiveServer::stop() {
  if (!server_) return;
  server_->shutdown();
  served_.wait();
  server_.reset();
}

}  // namespace ormelk::testing
