// The handlers the HTTP/2 connections of one server run at once. A slot is
// held by a handler from its start until its work has really ended (a
// handler whose client reset its stream or went away still runs what it
// began on the blocking pool), so what clients that left set going stays
// within the bound. When every slot is taken, connections wait in line and
// each slot given back goes to the one that has waited longest: a
// connection that wants many gets one at a time, beside the others.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace ormelk::api {

class HandlerSlots : public std::enable_shared_from_this<HandlerSlots> {
 public:
  // One slot, given back when dropped.
  class Lease {
   public:
    Lease() = default;
    explicit Lease(std::shared_ptr<HandlerSlots> owner) : owner_(std::move(owner)) {}
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease() { reset(); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    explicit operator bool() const { return owner_ != nullptr; }
    void reset();

   private:
    std::shared_ptr<HandlerSlots> owner_;
  };

  static std::shared_ptr<HandlerSlots> make(std::size_t limit) {
    return std::shared_ptr<HandlerSlots>(new HandlerSlots(limit));
  }
  HandlerSlots(const HandlerSlots&) = delete;
  HandlerSlots& operator=(const HandlerSlots&) = delete;

  std::size_t limit() const { return limit_; }
  std::size_t taken() const;
  std::size_t waiting() const;

  // A slot at once when one is free and nobody waits for one; else none.
  Lease try_take();
  // Waits in line: `granted` is called once with a slot, at once when one
  // is free and nobody waits, else on the thread that gives one back. A
  // caller that cannot use it any more just drops it.
  void wait(std::function<void(Lease)> granted);

 private:
  explicit HandlerSlots(std::size_t limit) : limit_(limit) {}
  void give_back();

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::size_t taken_ = 0;
  std::deque<std::function<void(Lease)>> waiters_;
};

}  // namespace ormelk::api
