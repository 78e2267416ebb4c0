// One accepted connection of the HTTP server, whichever protocol it speaks:
// its socket, its admission state, the deadline that closes it (or, while a
// request arrives, has it answered 408) and the watch of its client while a
// handler runs. serve_connection() tells the protocol from the first bytes
// and serves the connection to its end.
#pragma once

#include "api/http/admission.hpp"
#include "api/http/body_stream.hpp"
#include "api/http/router.hpp"
#include "api/http/server.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <atomic>
#include <chrono>
#include <memory>

#include "runtime/stop_signal.hpp"

namespace ormelk::api {

namespace h2 {
class Session;
struct ServerBudget;
}  // namespace h2

// Its state is touched only on its strand (but for the admission state,
// which the acceptor reads), and only through the operations below. It
// counts itself among the server's open connections for as long as it
// exists, however its task ends. As the ClientWatch of the HTTP/1.1 request
// being handled it watches the client when the handler asks.
class ServerConnection : public AdmissionSlot,
                         public ClientWatch,
                         public std::enable_shared_from_this<ServerConnection> {
 public:
  using Clock = std::chrono::steady_clock;

  // What the deadline does when it passes.
  enum class OnDeadline {
    Close,   // closes the connection
    Answer,  // cancels the read of a request, which is then answered 408
    // An answer is being written: closes the connection once its client
    // has taken no byte for the write time-out, looking at what it took
    // every so often.
    Progress,
    // A request is being handled: closes the connection once its client
    // has gone (closed its side, or the connection failed), looking again
    // every so often while it is there; the handler's watch learns of it.
    ClientGone,
  };

  ServerConnection(boost::asio::ip::tcp::socket socket,
                   std::shared_ptr<std::atomic<std::size_t>> open,
                   std::shared_ptr<Admission> admission, const ServerLimits& limits);
  ~ServerConnection() override;
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  boost::beast::tcp_stream& stream() { return stream_; }

  // Asks the connection, from any thread, to end after the current
  // exchange; `force` ends it at once, whatever it is doing.
  void shut_down(bool force);
  // Whether a shutdown was asked (or it was closed to make room).
  bool stopping() const { return stopping_; }

  // The exchange of one HTTP/1.1 request: from the end of its header until
  // it is answered, a shutdown lets it finish.
  void begin_exchange() { busy_ = true; }
  void end_exchange() { busy_ = false; }
  // A streamed answer is being written (stopped at once when a shutdown
  // comes, or has come), until streamed_answer_done().
  void begin_streamed_answer(std::shared_ptr<BodyStream> body);
  void streamed_answer_done() { body_.reset(); }

  // HTTP/2: the session that serves the connection, and owns its socket,
  // from attach_http2() to detach_http2(); a shutdown or close asked
  // before or meanwhile is passed on to it.
  void attach_http2(std::shared_ptr<h2::Session> session);
  void detach_http2() { http2_.reset(); }
  // Kept true by the HTTP/2 session while any of its requests is in flight.
  const std::shared_ptr<std::atomic<bool>>& in_flight() const { return in_flight_; }

  void enter(ConnectionState state) { AdmissionSlot::enter(state, Clock::now()); }
  // The bytes of the answer being written that its client has not taken
  // yet (0 once the write is over), held against the server's bound; what
  // went since the last call counts as drained at `now`.
  void unsent(std::size_t bytes, Clock::time_point now = Clock::now());
  // `bytes` more of the request body being read arrived at `now`: the
  // connection holds `held` of it (with what is read and not parsed yet)
  // against the server's bound on bodies. False when there is no room for
  // them: the request is refused.
  bool body_arrived(std::size_t held, std::size_t bytes, Clock::time_point now);
  // The body is read: the handler has it, or it is dropped.
  void body_read();

  std::shared_ptr<const runtime::StopSignal> start() override;
  boost::asio::awaitable<void> until_gone() override;
  void park(bool parked) override;
  // Ends the watch a handler asked for, if any.
  void stop_watch();
  // The client has gone away while its request is handled: sets the
  // watch's signal and wakes until_gone().
  void client_left();

  // The time by which the current wait for the client must be over, and
  // what happens then. Moving it later costs nothing; the timer is re-armed
  // only when it moves earlier than armed.
  void expire_at(Clock::time_point when, OnDeadline action = OnDeadline::Close);
  void expire_after(Clock::duration limit, OnDeadline action = OnDeadline::Close) {
    expire_at(Clock::now() + limit, action);
  }
  void expire_never() { deadline_ = Clock::time_point::max(); }
  // Keeps the deadline set, but has it answer the request being read.
  void answer_at_deadline() { expire_at(deadline_, OnDeadline::Answer); }
  // Whether a request's read was cancelled by its deadline.
  bool timed_out() const { return timed_out_; }

  // A write of an answer begins, or a part of it was written: the client's
  // write time-out runs from `now`, its progress watched (OnDeadline::Progress).
  void expect_progress(Clock::time_point now);
  // At a Progress deadline: whether the client took bytes since it was last
  // looked at or it has not been idle for the write time-out yet; when it
  // took some its wait starts again. Sets the next deadline unless false.
  bool progressing(Clock::time_point now);
  // At a ClientGone deadline: whether the client is still there. Sets the
  // next deadline unless false.
  bool client_present(Clock::time_point now);

  void close();
  // The connection's task is over: it is closed, and its deadline watch
  // ends too.
  void finish();

  // Closes the connection once its deadline has passed, or cancels the
  // read of the request it is answered 408 for; ends with the connection's
  // task (finish()).
  static boost::asio::awaitable<void> watch_deadline(std::shared_ptr<ServerConnection> conn,
                                                     Clock::duration period);

 protected:
  void close_to_make_room(RoomFor why) override;
  bool client_gone() const override;

 private:
  ServerConnection(boost::asio::ip::tcp::socket socket,
                   std::shared_ptr<std::atomic<std::size_t>> open,
                   std::shared_ptr<Admission> admission, const ServerLimits& limits,
                   std::shared_ptr<std::atomic<bool>> in_flight);

  // Sets the watch's signal when the client leaves while a handler runs.
  static boost::asio::awaitable<void> watch_client(std::shared_ptr<ServerConnection> conn,
                                                   std::shared_ptr<runtime::StopSignal> gone);
  // Passed on the connection's strand.
  void stop_here(bool force);

  boost::beast::tcp_stream stream_;
  // The socket's descriptor, for a look at its client from the acceptor
  // (-1 once closed here).
  std::atomic<int> fd_;
  const std::shared_ptr<std::atomic<std::size_t>> open_count_;
  // The server's table of connections, which may close this one to bound
  // the answers held for clients that do not take them.
  const std::shared_ptr<Admission> admission_;
  const Clock::duration write_timeout_;

  // What a shutdown looks at and stops.
  bool stopping_ = false;
  // A request's body is being read, or the request handled or answered: a
  // shutdown lets it finish.
  bool busy_ = false;
  std::shared_ptr<BodyStream> body_;    // the streamed body being written, if any
  std::shared_ptr<h2::Session> http2_;  // set while the connection speaks HTTP/2
  const std::shared_ptr<std::atomic<bool>> in_flight_;

  // The watch of the client while a handler runs.
  std::shared_ptr<runtime::StopSignal> gone_;             // set while watched (start())
  std::shared_ptr<boost::asio::steady_timer> gone_wake_;  // set while in until_gone()

  // The deadline and its watcher (watch_deadline).
  Clock::time_point deadline_ = Clock::time_point::max();
  OnDeadline on_deadline_ = OnDeadline::Close;
  bool timed_out_ = false;
  boost::asio::steady_timer deadline_timer_;
  bool ended_ = false;  // the connection's task is over: the watcher ends too

  // The progress of the answer being written: what the client had
  // acknowledged, and when that was last seen to grow.
  const Clock::duration first_look_;
  std::uint64_t acked_ = 0;
  Clock::time_point taken_at_{};

  // What the connection holds against the server's bounds.
  Reservation unsent_;
  Reservation reading_body_;
};

// Serves one connection to its end, with the watcher of its deadline beside
// it. Nothing it throws leaves it: a fault ends this connection only.
void start_connection(std::shared_ptr<ServerConnection> conn, std::shared_ptr<const Router> router,
                      const ServerLimits& limits, std::shared_ptr<h2::ServerBudget> http2_budget);

}  // namespace ormelk::api
