// One HTTP/2 connection (cleartext, prior knowledge): the bridge between an
// nghttp2 server session and the socket it owns, on the socket's strand.
//
// What a caller may rely on: every request goes through the same Router as
// on HTTP/1.1, each stream's handler on a task of its own, started from the
// session's own loop and never from inside nghttp2; every stream is owned by
// the StreamTable and what it holds of the server's bounds is given back
// when it goes; a body that was given credit to arrive can always complete;
// a stream whose body falls behind the body rate while its window is open
// is answered 408; a client that ends its side of the connection still
// gets what its streams are owed, within the time limits; a connection
// closed to make room refuses the streams that never reached a handler, so
// that its client may send them again. run() is called once; shutdown(),
// close_for_room() and close_socket() are called on the strand. Once run() has ended the socket is
// closed and nothing of the session touches it.
#pragma once

#include "api/http/body_rate.hpp"
#include "api/http/h2/budget.hpp"
#include "api/http/h2/credit_line.hpp"
#include "api/http/h2/stream_table.hpp"
#include "api/http/ledger.hpp"
#include "api/http/router.hpp"

#include <nghttp2/nghttp2.h>
#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ormelk::api::h2 {

struct Settings {
  // SETTINGS_MAX_CONCURRENT_STREAMS. How many of them are handled at once
  // is the budget's (handlers_per_connection, handlers).
  std::uint32_t max_concurrent_streams = 100;
  // SETTINGS_MAX_HEADER_LIST_SIZE (name + value + 32 per field); a larger
  // request is answered 431.
  std::uint32_t max_header_list_bytes = 64 * 1024;
  // A request still arriving, with nothing read for this long, ends the
  // connection once no response is being produced.
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(30);
  // No request arriving and nothing read for this long ends the connection
  // once no response is being produced.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(75);
  // A request body with its window open must keep up this rate after its
  // grace; waiting for credit does not count.
  BodyRate body_rate{};
  // Answers held for the client with none of their bytes taken for this long
  // end the connection.
  std::chrono::steady_clock::duration send_timeout = std::chrono::seconds(30);
  // The server's bounds on streams and handlers; a session given none has
  // a budget of its own.
  std::shared_ptr<ServerBudget> budget;
  // The connection's accounts of answers and request bodies within the
  // server's pools, and what its client drained of them; a session given
  // none has pools of its own.
  std::shared_ptr<Ledger> ledger;
  // When set, kept true while any request of the connection is handled or
  // its response produced, for the server's choice of what to close.
  std::shared_ptr<std::atomic<bool>> in_flight;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(boost::asio::ip::tcp::socket socket, std::shared_ptr<const Router> router,
          Settings settings);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Serves the connection until both sides are done, the peer goes away or
  // a time limit ends it. `received` holds the bytes already read (at least
  // the preface).
  boost::asio::awaitable<void> run(std::string received);

  // Graceful end: sends GOAWAY, ends every streamed body; requests already
  // accepted are answered, then the connection closes. Idempotent.
  void shutdown();
  // Ends the connection at once, the server closing it to make room: its
  // streams that never reached a handler are refused (those past the last
  // one that did by the GOAWAY, NO_ERROR, the others with REFUSED_STREAM).
  void close_for_room();
  // Closes the socket: the run ends.
  void close_socket();

  struct Callbacks;

 private:
  // The bridge (session.cpp).
  boost::asio::awaitable<void> read_loop();
  boost::asio::awaitable<void> read_ended();
  boost::asio::awaitable<void> write_loop();
  boost::asio::awaitable<void> watch_idle();
  boost::asio::awaitable<void> watch_bodies();
  bool feed(const char* data, std::size_t size);
  void kick();
  // Answers still being made or sent, or requests whole that wait for
  // their handler.
  bool owes() const;
  void note_windows();
  bool window_overflowed(nghttp2_session* session);
  void rearm_idle(std::chrono::steady_clock::time_point due);
  void started_sending();
  bool sending() const { return unsent_ > 0 || sources_ > 0; }
  bool receiving();
  void note_activity();
  void release();
  // Tells the ledger what of the connection's holdings waits on the server
  // rather than on its client: bodies whole that wait for a handler, or
  // held back while the server's line holds their credit, and the shares
  // of handlers whose answer is not known yet.
  void note_held_back();
  // A stream's end: it leaves the table and every queue, and gives back
  // what it held.
  void close_stream(std::int32_t id);
  void end_stream(Stream& stream);

  // The streams' work (exchange.cpp).
  void body_begins(Stream& stream);
  void body_arrived(Stream& stream, std::size_t bytes);
  void body_stops(Stream& stream);
  void body_goes_on(Stream& stream);
  void settle_bodies();
  void credit_granted(StreamRef ref, Reservation credit);
  // While a body waits in the server's line, asks it now and then to close
  // the connections that hold up room; when to ask next.
  std::chrono::steady_clock::time_point ask_room_again(std::chrono::steady_clock::time_point now);
  void credit_granted_now(Stream& stream, Reservation credit);
  // Resets a stream that has not reached a handler with REFUSED_STREAM.
  void refuse_stream(Stream& stream);
  void open_window(Stream& stream);
  void request_whole(Stream& stream);
  void refuse_early(Stream& stream);
  void reject(Stream& stream, unsigned status);
  boost::asio::awaitable<void> start_loop();
  enum class Start { Started, Idle, NeedPermit };
  Start start_next(std::optional<runtime::AsyncSemaphore::Permit>& permit);
  void start_ready();
  void start_handler(Stream& stream, runtime::AsyncSemaphore::Permit permit, Reservation share);
  void respond(Stream& stream, HttpResponse response);
  // A piece of a streamed answer was added to `out`: it is held for the
  // client until taken.
  void hold_unsent(Stream& stream, std::size_t bytes);
  // Drops `size` bytes that came for a stream past Receiving: up to a
  // bound its window reopens, so a client that sends its whole body before
  // it reads still sees the answer; past it the stream is reset.
  void drop(Stream& stream, std::size_t size);
  // Begins to judge the stream's body by the body rate, from now.
  void start_rate(Stream& stream);
  // nghttp2's read of a stream's answer (its data source).
  ssize_t read_answer(Stream& stream, std::uint8_t* buffer, std::size_t length,
                      std::uint32_t* flags);
  static ssize_t read_callback(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buffer,
                               std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
                               void* user_data);
  // What a handler or a pump, which outlive callbacks, look their stream up
  // by: none once it has gone or the session has ended.
  Stream* find_live(StreamRef ref);
  // The tasks of a stream: its handler, which hands its answer to the
  // stream if that is still the one it was made for, and the pumps of a
  // streamed answer and of one made as it is sent.
  static boost::asio::awaitable<void> serve(std::shared_ptr<Session> self, StreamRef ref,
                                            HttpRequest request,
                                            runtime::AsyncSemaphore::Permit permit);
  static boost::asio::awaitable<void> pump_body(std::shared_ptr<Session> self, StreamRef ref,
                                                std::shared_ptr<BodyStream> body,
                                                std::shared_ptr<boost::asio::steady_timer> wake);
  static boost::asio::awaitable<void> pump_source(std::shared_ptr<Session> self, StreamRef ref,
                                                  std::shared_ptr<BodySource> source,
                                                  std::shared_ptr<boost::asio::steady_timer> wake);
  // Lowers one of the session's counts, raised by whoever started the task
  // that holds it, when that task ends, however it ends.
  struct Lowered {
    Session& session;
    std::uint32_t& count;
    ~Lowered();
  };
  void submit(Stream& stream, HttpResponse response);
  void resume(std::int32_t id);
  void end_source(Stream& stream);
  void wake_starter();

  boost::asio::ip::tcp::socket socket_;
  std::shared_ptr<const Router> router_;
  Settings settings_;
  std::shared_ptr<ServerBudget> budget_;
  // The connection's shares of the server's pools and what its client
  // drained of them; they outlive every Reservation of the table below.
  std::shared_ptr<Ledger> ledger_;
  std::shared_ptr<Account> bodies_;
  std::shared_ptr<Account> answers_;
  std::shared_ptr<Account> waiting_;
  nghttp2_session* session_ = nullptr;  // null once run() has ended
  StreamTable table_;
  // Alive while the session serves; grants for a session gone are dropped.
  std::shared_ptr<const int> alive_ = std::make_shared<const int>(0);

  boost::asio::steady_timer wake_;  // wakes the writer
  boost::asio::steady_timer park_;  // holds the reader after a fatal error
  boost::asio::steady_timer idle_;
  boost::asio::steady_timer body_watch_;  // the next body-rate deadline
  boost::asio::steady_timer starter_;     // wakes start_loop

  // Streams whose request is whole, in order, waiting for a handler.
  std::deque<StreamRef> queue_;
  // Streams refused from their HEADERS, whose refusal the router makes.
  std::deque<StreamRef> early_;
  // Streams waiting for credit for their whole body, oldest first; the
  // first of them may be waiting in the server's line.
  CreditLine credits_;
  // The share of answers taken for the next handler.
  Reservation next_share_;
  // The highest stream id whose request reached a handler.
  std::int32_t last_handled_id_ = 0;

  std::uint32_t handlers_ = 0;  // handlers still running, reset streams included
  std::uint32_t pumps_ = 0;     // streamed bodies still producing
  std::size_t sources_ = 0;     // answers made as they are sent, still being sent
  std::size_t unsent_ = 0;      // bytes of fixed answers submitted, not yet taken
  // The streams' send windows and the client's initial window as they
  // were before the SETTINGS being received.
  std::vector<std::pair<std::int32_t, std::int32_t>> windows_before_;
  std::uint32_t initial_window_before_ = 0;
  bool noted_busy_ = false;  // what in_flight was last told
  bool feeding_ = false;     // within feed(): the reader starts what it queued
  bool fatal_ = false;
  bool stopping_ = false;
  bool read_closed_ = false;  // the client has ended its side: nothing more is read
  bool ending_ = false;       // a time limit passed: the GOAWAY is on its way
  // The last read, or the moment a body held back for credit was let send.
  std::chrono::steady_clock::time_point last_read_;
  std::chrono::steady_clock::time_point last_taken_;  // the last answer byte nghttp2 took
};

}  // namespace ormelk::api::h2
