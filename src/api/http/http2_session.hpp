// One HTTP/2 connection (cleartext, prior knowledge): an nghttp2 server
// session bridged to the socket on the connection's strand.
//
// Every request goes through the same Router as on HTTP/1.1, each stream's
// handler on a task of its own, so the streams of one connection are served
// concurrently. Streamed bodies (the event stream) are sent as deferred data
// that is resumed whenever a piece arrives; a body made as it is sent
// (BodySource) gets its next piece made only when the stream's window lets
// nghttp2 ask for it.
//
// Flow control is the session's own: a stream's window reopens as its body
// is taken in, while the connection and the server hold request bodies
// within their bounds (Http2Budget); a request the key check refuses is
// answered from its HEADERS and its body never let in. A stream's body must
// keep up the body rate, or it is answered 408. No handler starts while the
// connection or the server holds too much of answers made whole that their
// clients have not taken; a connection runs its share of handlers and
// answers made as sent at a time, each handler on one of the server's slots,
// which connections take in turn. A stream that ends (answered, reset, or
// its connection gone) gives back at once what it held; a handler already
// running keeps its slot until it has ended.
#pragma once

#include "api/http/body_rate.hpp"
#include "api/http/http2_budget.hpp"
#include "api/http/router.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

struct nghttp2_session;

namespace ormelk::api {

struct Http2Settings {
  // SETTINGS_MAX_CONCURRENT_STREAMS. How many of them are handled at once
  // is the budget's (handlers_per_connection, handlers).
  std::uint32_t max_concurrent_streams = 100;
  // SETTINGS_MAX_HEADER_LIST_SIZE (RFC 9113 size: name + value + 32 per field);
  // a larger request is answered 431.
  std::uint32_t max_header_list_bytes = 64 * 1024;
  // A request still arriving, with nothing read for this long, ends the
  // connection once no response is being produced.
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(30);
  // No request arriving and nothing read for this long ends the connection
  // once no response is being produced.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(75);
  // A request body, from its HEADERS on, must keep up this rate after its
  // grace (not counted while the server keeps its window shut for others).
  BodyRate body_rate{};
  // Answers held for the client with none of their bytes taken for this long
  // end the connection.
  std::chrono::steady_clock::duration send_timeout = std::chrono::seconds(30);
  // The server's bounds over all its connections, and the per-connection
  // ones; a session given none has a budget of its own.
  std::shared_ptr<Http2Budget> budget;
  // When set, kept true while any request of the connection is handled or
  // its response produced, for the server's choice of what to close.
  std::shared_ptr<std::atomic<bool>> in_flight;
};

class Http2Session : public std::enable_shared_from_this<Http2Session> {
 public:
  // `socket` belongs to the caller and outlives run(); all members are used
  // on the socket's executor (a strand) only.
  Http2Session(boost::asio::ip::tcp::socket& socket, std::shared_ptr<const Router> router,
               Http2Settings settings);
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Serves the connection until both sides are done, the peer goes away or a
  // time limit ends it. `received` holds the bytes already read (at least
  // the preface). Called once. Afterwards no task of the session touches the
  // socket any more.
  boost::asio::awaitable<void> run(std::string received);

  // Graceful end: sends GOAWAY, ends every streamed body; requests already
  // accepted are answered, then the connection closes. Idempotent.
  void shutdown();
  // Ends the connection at once with a GOAWAY (NO_ERROR): the server closes
  // it to make room.
  void terminate();

  struct Stream;
  struct Callbacks;

 private:
  boost::asio::awaitable<void> read_loop();
  boost::asio::awaitable<void> write_loop();
  boost::asio::awaitable<void> watch_idle();
  bool feed(const char* data, std::size_t size);
  void end_stream(const std::shared_ptr<Stream>& stream);
  void kick();
  // Whether the client's end of the stream is what the socket holds next.
  bool client_closed();
  void dispatch(std::shared_ptr<Stream> stream, HandlerSlots::Lease slot);
  void respond(const std::shared_ptr<Stream>& stream, HttpResponse response);
  void resume(std::int32_t stream_id);
  void ready(std::shared_ptr<Stream> stream);
  void run_queue();
  void wait_for_slot();
  void slot_granted(HandlerSlots::Lease slot);
  void refused(std::int32_t stream_id);
  void unwait(Stream& stream);
  void begin_source(Stream& stream);
  void end_source(Stream& stream);
  void started_sending();
  // Has the idle watch look again when `due` is earlier than it waits for.
  void rearm_idle(std::chrono::steady_clock::time_point due);
  bool sending() const { return unsent_ > 0 || sources_ > 0; }
  void refuse_early(const std::shared_ptr<Stream>& stream);
  void reject(const std::shared_ptr<Stream>& stream, unsigned status);
  void hold_body(Stream& stream, std::size_t bytes);
  void drop_body(Stream& stream);
  void settle_bodies();
  void charge_answer(Stream& stream, std::size_t bytes, bool answered);
  void wait_for_budget(HeldBytes& pool, std::size_t more, bool& waiting);
  void budget_released();
  boost::asio::awaitable<void> watch_bodies();
  bool receiving() const;
  void note_activity();
  void release();
  friend boost::asio::awaitable<void> serve_http2_stream(std::shared_ptr<Http2Session> self,
                                                         std::shared_ptr<Stream> stream,
                                                         HandlerSlots::Lease slot);
  friend boost::asio::awaitable<void> pump_http2_source(std::shared_ptr<Http2Session> self,
                                                        std::shared_ptr<Stream> stream);
  friend boost::asio::awaitable<void> pump_http2_body(std::shared_ptr<Http2Session> self,
                                                      std::shared_ptr<Stream> stream);

  boost::asio::ip::tcp::socket& socket_;
  std::shared_ptr<const Router> router_;
  Http2Settings settings_;
  nghttp2_session* session_ = nullptr;  // null once run() has ended
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  boost::asio::steady_timer wake_;  // wakes the writer
  boost::asio::steady_timer park_;  // holds the reader after a fatal error
  boost::asio::steady_timer idle_;
  boost::asio::steady_timer body_watch_;  // the next body-rate deadline
  std::shared_ptr<Http2Budget> budget_;
  std::deque<std::shared_ptr<Stream>> queue_;  // requests waiting for their turn, in order
  HandlerSlots::Lease granted_;                // a slot given while waiting in line
  std::deque<std::int32_t> reset_ids_;         // the streams the server reset lately
  std::int32_t last_stream_id_ = 0;            // the highest the client has begun
  std::size_t waiting_ = 0;                    // of the server's waiting streams
  std::size_t body_held_ = 0;                  // request bodies received, not yet taken by handlers
  std::size_t answer_held_ = 0;  // answers not yet taken, and the share of running handlers
  std::size_t unsent_ = 0;       // of those, the bytes of answers already made
  std::uint32_t handlers_ = 0;   // handlers still running, reset streams included
  std::uint32_t pumps_ = 0;      // streamed bodies still producing
  std::size_t sources_ = 0;      // answers made as they are sent, still being sent
  bool fatal_ = false;
  bool stopping_ = false;
  bool ending_ = false;           // a time limit passed: the GOAWAY is on its way
  bool waiting_bodies_ = false;   // registered with the server's body budget
  bool waiting_answers_ = false;  // registered with the server's answer budget
  bool waiting_slot_ = false;     // in line for one of the server's handler slots
  std::chrono::steady_clock::time_point last_read_;
  std::chrono::steady_clock::time_point last_taken_;  // the last answer byte nghttp2 took
};

}  // namespace ormelk::api
