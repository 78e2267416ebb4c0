#include "scheduler/job_wait.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

namespace ormelk::scheduler {
namespace {

namespace asio = boost::asio;
// A struct, not a bare variant: the awaitable operators would flatten a
// variant into the alternatives of their own result.
struct Delivered {
  std::variant<JobOutcome, JobAbnormalEnd> value;
};
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Delivered)>;

WaitedJob widen(Delivered delivered) {
  if (auto* outcome = std::get_if<JobOutcome>(&delivered.value)) return std::move(*outcome);
  return std::get<JobAbnormalEnd>(std::move(delivered.value));
}

}  // namespace

std::string describe_abnormal_end(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string("job failed: ") + e.what();
  } catch (...) {
    return "job failed: unknown exception";
  }
}

asio::awaitable<WaitedJob> wait_for_job(asio::awaitable<JobOutcome> job,
                                        std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  // The job's task owns a reference to the channel: after a time-out it
  // delivers into a channel nobody reads, and both go away with it.
  auto channel = std::make_shared<Channel>(ex, 1);
  asio::co_spawn(ex, std::move(job), [channel](std::exception_ptr error, JobOutcome outcome) {
    Delivered delivered;
    if (error) {
      delivered.value = JobAbnormalEnd{describe_abnormal_end(error)};
    } else {
      delivered.value = std::move(outcome);
    }
    channel->try_send(boost::system::error_code{}, std::move(delivered));
  });
  asio::steady_timer deadline(ex, limit);

  using namespace asio::experimental::awaitable_operators;
  auto receive = channel->async_receive(asio::use_awaitable);
  auto expire = deadline.async_wait(asio::use_awaitable);
  auto race = std::move(receive) || std::move(expire);
  auto first = co_await std::move(race);
  if (auto* delivered = std::get_if<Delivered>(&first)) co_return widen(std::move(*delivered));

  std::optional<Delivered> late;
  channel->try_receive(
      [&late](boost::system::error_code, Delivered delivered) { late = std::move(delivered); });
  if (late) co_return widen(std::move(*late));
  co_return JobTimedOut{};
}

}  // namespace ormelk::scheduler
