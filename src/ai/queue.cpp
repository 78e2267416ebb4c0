/*
 * Waits on the semaphore and rethrows its closing as a ServiceError, with the message saved so the
 * throw happens outside the handler.
 */
#include "ai/queue.hpp"

#include "base/error.hpp"

namespace ormelk::ai {

boost::asio::awaitable<runtime::AsyncSemaphore::Permit> acquire_ai_permit(AiTaskQueue queue) {
  std::string failure;
  try {
    co_return co_await queue.semaphore.acquire();
  } catch (const runtime::SemaphoreClosed& e) {
    failure = e.what();
  }
  throw base::ServiceError::api("Failed to acquire AI task permit: " + failure);
}

}  // namespace ormelk::ai
