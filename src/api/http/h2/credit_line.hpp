// The streams of one HTTP/2 connection whose bodies wait for credit, oldest
// first, and the one wait of the first of them in the server's line for
// room in the bodies pool. It alone keeps that wait: a stream that leaves
// the line while it waits there takes its wait out of the server's line at
// once, so no waiter is left for a stream that has gone, and a grant that
// comes for a wait already withdrawn is told apart. Used on the
// connection's strand only.
#pragma once

#include "api/http/budget.hpp"
#include "api/http/h2/stream.hpp"

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace ormelk::api::h2 {

class CreditLine {
 public:
  explicit CreditLine(std::shared_ptr<Account> bodies) : bodies_(std::move(bodies)) {}
  ~CreditLine() { clear(); }
  CreditLine(const CreditLine&) = delete;
  CreditLine& operator=(const CreditLine&) = delete;

  bool empty() const { return line_.empty(); }
  std::optional<StreamRef> front() const {
    return line_.empty() ? std::nullopt : std::optional<StreamRef>(line_.front());
  }
  // Joins the line, unless it is in it already.
  void join(StreamRef ref);
  // Leaves the line, withdrawing its wait in the server's line if it had one.
  void leave(StreamRef ref);

  // Whether the first in line waits in the server's line.
  bool waiting() const { return waiting_for_.has_value(); }
  // The first in line, `ref`, waits in the server's line for `bytes`;
  // `granted` gets them, on the thread that gave room back.
  void wait(StreamRef ref, std::size_t bytes, std::function<void(Reservation)> granted);
  // A grant came for `ref`: true when it is for the wait under way, which
  // ends here and `ref` leaves the line; false for a wait withdrawn since.
  bool granted(StreamRef ref);
  // Tells the server again that the first in line waits.
  void ask_again() const;
  // Everyone leaves the line.
  void clear();

 private:
  void withdraw();

  const std::shared_ptr<Account> bodies_;
  std::deque<StreamRef> line_;
  std::optional<StreamRef> waiting_for_;
  std::size_t wanted_ = 0;
  // Alive while the wait is under way: the server's line drops it once gone.
  std::shared_ptr<const int> wait_;
};

}  // namespace ormelk::api::h2
