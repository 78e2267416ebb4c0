// Ties a Runtime's blocking pool to its io_context, so that run_blocking from
// that context's tasks uses that pool even when several runtimes exist.
#pragma once

#include "runtime/blocking.hpp"

#include <boost/asio/execution_context.hpp>

namespace ormelk::runtime::detail {

class PoolLink : public boost::asio::execution_context::service {
 public:
  using key_type = PoolLink;
  static boost::asio::execution_context::id id;

  explicit PoolLink(boost::asio::execution_context& ctx) : service(ctx) {}
  // Set once by the Runtime right after making its context, before any task runs.
  void set_pool(BlockingPool* pool) { pool_ = pool; }
  BlockingPool* pool() const { return pool_; }

 private:
  void shutdown() override {}
  BlockingPool* pool_ = nullptr;
};

}  // namespace ormelk::runtime::detail
