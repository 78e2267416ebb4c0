// A scripted stand-in for the AI tool behind the AiCall seam: records every
// request, answers from a script after an optional delay, and counts how
// many calls are under way at once. With hold_until(n) set, every answer
// waits (up to a minute) until n calls have been under way at once or n
// calls were made in all, so a test of concurrency does not depend on how
// fast the calls happen to start.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "ai/cli/ai_call.hpp"

namespace ormelk::testing {

struct FakeAnswer {
  ai::Outcome<std::string> reply;
  std::chrono::milliseconds delay{0};
};

class FakeAi {
 public:
  using Script = std::function<FakeAnswer(const ai::AiRequest&)>;

  explicit FakeAi(Script script) : state_(std::make_shared<State>()) {
    state_->script = std::move(script);
  }

  ai::AiCall call() const {
    auto state = state_;
    return [state](ai::AiRequest request) { return answer(state, std::move(request)); };
  }

  std::vector<ai::AiRequest> requests() const {
    std::lock_guard lock(state_->mu);
    return state_->requests;
  }
  int max_in_flight() const {
    std::lock_guard lock(state_->mu);
    return state_->max_in_flight;
  }
  void hold_until(int calls) const {
    std::lock_guard lock(state_->mu);
    state_->hold_until = calls;
  }

 private:
  struct State {
    std::mutex mu;
    Script script;
    std::vector<ai::AiRequest> requests;
    int in_flight = 0;
    int max_in_flight = 0;
    int hold_until = 0;
    bool held() {
      std::lock_guard lock(mu);
      return max_in_flight < hold_until && static_cast<int>(requests.size()) < hold_until;
    }
  };

  static boost::asio::awaitable<ai::Outcome<std::string>> answer(std::shared_ptr<State> state,
                                                                 ai::AiRequest request) {
    FakeAnswer a = [&] {
      std::lock_guard lock(state->mu);
      state->requests.push_back(request);
      state->max_in_flight = std::max(state->max_in_flight, ++state->in_flight);
      return state->script(request);
    }();
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (state->held() && std::chrono::steady_clock::now() < give_up) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    if (a.delay.count() > 0) {
      timer.expires_after(a.delay);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    {
      std::lock_guard lock(state->mu);
      --state->in_flight;
    }
    co_return std::move(a.reply);
  }

  std::shared_ptr<State> state_;
};

}  // namespace ormelk::testing
