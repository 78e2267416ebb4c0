/*
 * Waits for the semaphore's single permit and hands it over inside a Guard.
 */
#include "runtime/async_mutex.hpp"

namespace ormelk::runtime {

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock_on(AsyncSemaphore sem) {
  AsyncSemaphore::Permit permit = co_await sem.acquire();
  co_return Guard(std::move(permit));
}

}  // namespace ormelk::runtime
