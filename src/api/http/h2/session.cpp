#include "api/http/h2/session.hpp"

#include <nghttp2/nghttp2.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>

#include "api/http/h2/fields.hpp"
#include "api/http/h2/guarded.hpp"
#include "base/log.hpp"

namespace ormelk::api::h2 {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "ormelk::api";
// Output gathered from the session before one socket write.
constexpr std::size_t kWriteChunk = 64 * 1024;
// How long a session that ends itself (time-out) waits for its GOAWAY to go out.
constexpr auto kGoawayGrace = std::chrono::seconds(1);

bool cancelled(asio::cancellation_state state) {
  return state.cancelled() != asio::cancellation_type::none;
}

std::optional<std::uint64_t> declared_length(const HttpRequest& request) {
  auto length = request.header("content-length");
  std::uint64_t declared = 0;
  if (!length || std::from_chars(length->data(), length->data() + length->size(), declared).ec !=
                     std::errc()) {
    return std::nullopt;
  }
  return declared;
}

}  // namespace

// The nghttp2 callbacks; user_data is the Session. They change the streams
// and the session's counts only; no handler starts from here.
struct Session::Callbacks {
  static Session& of(void* user_data) { return *static_cast<Session*>(user_data); }

  static int begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Session& self = of(user_data);
    const std::int32_t id = frame->hd.stream_id;
    // A header block that is not complete yet falls under the header limit.
    self.rearm_idle(self.last_read_ + self.settings_.header_timeout);
    Reservation waiting = self.waiting_->try_reserve(1);
    if (!waiting) {
      // The server waits on too many streams: this one is refused (the
      // library then ignores the rest of its frames).
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    Stream& stream = self.table_.open(id, self.socket_.get_executor());
    stream.request.version = 20;
    stream.waiting = std::move(waiting);
    stream.body_credit = self.bodies_->none();
    stream.answer = self.answers_->none();
    return 0;
  }

  // HEADERS on a new id begins its stream, also one the library refuses
  // past the stream limit without opening it. On an id neither open nor
  // new: on an id the client skipped, the connection error PROTOCOL_ERROR;
  // on a stream that has ended or that the client reset, the connection
  // error STREAM_CLOSED; frames in flight after the server's reset, or on a
  // stream no longer remembered, are ignored.
  // Before a SETTINGS frame, the send windows it may change are noted.
  static int begin_frame(nghttp2_session* session, const nghttp2_frame_hd* hd, void* user_data) {
    Session& self = of(user_data);
    if (hd->type == NGHTTP2_SETTINGS && (hd->flags & NGHTTP2_FLAG_ACK) == 0) {
      self.note_windows();
      return 0;
    }
    if (hd->type != NGHTTP2_HEADERS) return 0;
    const std::int32_t id = hd->stream_id;
    if (id > self.table_.last_id()) {
      if (id % 2 == 1) self.table_.begun(id);
      return 0;
    }
    if (self.table_.find(id) != nullptr) return 0;
    switch (self.table_.past(id)) {
      case StreamTable::Past::Unknown:
        return 0;
      case StreamTable::Past::Skipped:
        nghttp2_session_terminate_session(session, NGHTTP2_PROTOCOL_ERROR);
        return NGHTTP2_ERR_CALLBACK_FAILURE;
      case StreamTable::Past::Closed:
        nghttp2_session_terminate_session(session, NGHTTP2_STREAM_CLOSED);
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }

  static int frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type == NGHTTP2_RST_STREAM)
      of(user_data).table_.reset_by_server(frame->hd.stream_id);
    return 0;
  }

  static int header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                    std::size_t name_size, const std::uint8_t* value, std::size_t value_size,
                    std::uint8_t, void* user_data) {
    Session& self = of(user_data);
    Stream* stream = self.table_.find(frame->hd.stream_id);
    if (!stream || !stream->is(Phase::Receiving) || stream->oversized_headers) return 0;
    // Trailers never change the fields the checks read, nor reach the
    // handler, which has no use for them.
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    stream->header_bytes += name_size + value_size + 32;
    if (stream->header_bytes > self.settings_.max_header_list_bytes) {
      stream->oversized_headers = true;
      stream->request = HttpRequest{};
      return 0;
    }
    std::string_view key(reinterpret_cast<const char*>(name), name_size);
    std::string text(reinterpret_cast<const char*>(value), value_size);
    if (key == ":method") stream->head = text == "HEAD";
    add_request_field(stream->request, key, std::move(text));
    return 0;
  }

  static int data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                        const std::uint8_t* data, std::size_t size, void* user_data) {
    Session& self = of(user_data);
    // The connection's window reopens at once: the streams' windows and
    // their credit bound what is held.
    nghttp2_session_consume_connection(session, size);
    Stream* stream = self.table_.find(stream_id);
    if (!stream) return 0;
    if (!stream->is(Phase::Receiving) || stream->oversized_headers) {
      self.drop(*stream, size);
      return 0;
    }
    HttpRequest& request = stream->request;
    if (request.body.size() + size > kMaxBodyBytes) {
      // Answered with the same refusal as on HTTP/1.1; the rest is never
      // let in.
      request.body_too_large = true;
      self.refuse_early(*stream);
      return 0;
    }
    request.body.append(reinterpret_cast<const char*>(data), size);
    if (stream->rate) stream->rate->add(size);
    self.body_arrived(*stream, size);
    return 0;
  }

  static int frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    Session& self = of(user_data);
    if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
      if (self.window_overflowed(session)) {
        nghttp2_session_terminate_session(session, NGHTTP2_FLOW_CONTROL_ERROR);
      }
      return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Stream* stream = self.table_.find(frame->hd.stream_id);
    if (!stream) return 0;
    const bool ended = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (ended) {
      stream->request_ended = true;
      if (stream->is(Phase::Draining)) stream->advance(Phase::Answering);
    }
    if (!stream->is(Phase::Receiving)) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && stream->oversized_headers) {
      self.reject(*stream, 431);
      return 0;
    }
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      HttpRequest& request = stream->request;
      // A declared length over the limit: the body is not kept at all.
      const auto declared = declared_length(request);
      if (declared && *declared > kMaxBodyBytes) request.body_too_large = true;
      if (!ended) {
        // A request the key check or the length refuses is answered from
        // its header; its body is never let in.
        if (request.body_too_large || self.router_->refuses_key(request.method, request.target,
                                                                request.header("authorization"))) {
          self.refuse_early(*stream);
          return 0;
        }
        stream->body_wanted = declared ? static_cast<std::size_t>(*declared) : kMaxBodyBytes;
        self.body_begins(*stream);
      }
    }
    if (ended) {
      self.request_whole(*stream);
    } else if (frame->hd.type == NGHTTP2_DATA) {
      self.body_goes_on(*stream);
    }
    return 0;
  }

  static int stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t,
                          void* user_data) {
    of(user_data).close_stream(stream_id);
    return 0;
  }
};

Session::Session(tcp::socket socket, std::shared_ptr<const Router> router, Settings settings)
    : socket_(std::move(socket)),
      router_(std::move(router)),
      settings_(settings),
      budget_(settings_.budget ? settings_.budget : std::make_shared<ServerBudget>()),
      ledger_(settings_.ledger
                  ? settings_.ledger
                  : std::make_shared<Ledger>(
                        DrainRule{}, Clock::now(),
                        std::make_shared<Account>(std::make_shared<BytePool>(64 * 1024 * 1024),
                                                  budget_->limits.answer_bytes_per_connection),
                        std::make_shared<Account>(std::make_shared<BytePool>(64 * 1024 * 1024),
                                                  budget_->limits.body_bytes_per_connection))),
      bodies_(ledger_->account(Pool::Bodies)),
      answers_(ledger_->account(Pool::Answers)),
      waiting_(
          std::make_shared<Account>(budget_->waiting, std::numeric_limits<std::size_t>::max())),
      wake_(socket_.get_executor()),
      park_(socket_.get_executor()),
      idle_(socket_.get_executor()),
      body_watch_(socket_.get_executor()),
      starter_(socket_.get_executor()),
      credits_(bodies_),
      last_read_(Clock::now()),
      last_taken_(last_read_) {
  if (settings_.in_flight) noted_busy_ = settings_.in_flight->load();
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) throw std::bad_alloc();
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks,
                                                          guarded<&Callbacks::begin_headers>);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, guarded<&Callbacks::header>);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks,
                                                            guarded<&Callbacks::data_chunk>);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, guarded<&Callbacks::frame_recv>);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks,
                                                         guarded<&Callbacks::stream_close>);
  nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks,
                                                        guarded<&Callbacks::begin_frame>);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, guarded<&Callbacks::frame_send>);
  nghttp2_option* options = nullptr;
  if (nghttp2_option_new(&options) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    throw std::bad_alloc();
  }
  // Windows reopen as request bodies are taken in (consume), not on receipt.
  nghttp2_option_set_no_auto_window_update(options, 1);
  int rv = nghttp2_session_server_new2(&session_, callbacks, this, options);
  nghttp2_option_del(options);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) throw std::bad_alloc();

  std::array<nghttp2_settings_entry, 2> entries{{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, settings_.max_concurrent_streams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, settings_.max_header_list_bytes},
  }};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries.data(), entries.size());
}

Session::~Session() { release(); }

void Session::release() {
  if (!session_) return;
  // Nothing waiting starts any more, and grants still to come are dropped.
  alive_.reset();
  credits_.clear();
  queue_.clear();
  early_.clear();
  next_share_.reset();
  auto streams = table_.take_all();
  for (auto& [id, stream] : streams) end_stream(*stream);
  streams.clear();
  unsent_ = 0;
  sources_ = 0;
  nghttp2_session_del(session_);
  session_ = nullptr;
}

void Session::close_stream(std::int32_t id) {
  std::unique_ptr<Stream> stream = table_.take(id);
  if (!stream) return;
  end_stream(*stream);
  stream.reset();
  settle_bodies();
  wake_starter();
}

// The one end of a stream: its handler learns its client has gone, its
// pumps stop, and what it held goes back with its Reservations.
void Session::end_stream(Stream& stream) {
  if (stream.is(Phase::Closed)) return;
  stream.advance(Phase::Closed);
  stream.gone->stop();
  if (stream.body) stream.body->stop();
  stream.wake();
  unsent_ -= stream.counted_unsent;
  stream.counted_unsent = 0;
  end_source(stream);
  body_stops(stream);
  // It leaves every line it was in.
  const auto other = [serial = stream.ref().serial](StreamRef ref) { return ref.serial == serial; };
  std::erase_if(queue_, other);
  std::erase_if(early_, other);
  credits_.leave(stream.ref());
}

void Session::kick() { wake_.cancel(); }

void Session::close_socket() {
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

bool Session::owes() const {
  return handlers_ > 0 || pumps_ > 0 || sources_ > 0 || unsent_ > 0 || !queue_.empty() ||
         !early_.empty();
}

bool Session::feed(const char* data, std::size_t size) {
  if (!session_) return false;
  ssize_t rv =
      nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), size);
  if (rv < 0) {
    base::log_debug(kTarget, "HTTP/2 connection failed: {}",
                    nghttp2_strerror(static_cast<int>(rv)));
    fatal_ = true;
    // The library ends the connection without telling the client why (a
    // flood, too many CONTINUATION frames): a GOAWAY goes out first, after
    // what is queued already. Ignored when one is queued by now.
    // A callback that failed on its own account (guarded) is the server's
    // fault.
    const auto code = rv == NGHTTP2_ERR_FLOODED || rv == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS
                          ? NGHTTP2_ENHANCE_YOUR_CALM
                      : rv == NGHTTP2_ERR_HEADER_COMP      ? NGHTTP2_COMPRESSION_ERROR
                      : rv == NGHTTP2_ERR_CALLBACK_FAILURE ? NGHTTP2_INTERNAL_ERROR
                                                           : NGHTTP2_PROTOCOL_ERROR;
    nghttp2_session_terminate_session(session_, code);
    return false;
  }
  return true;
}

void Session::note_windows() {
  windows_before_.clear();
  initial_window_before_ =
      nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE);
  table_.for_each([&](Stream& stream) {
    windows_before_.emplace_back(
        stream.id(), nghttp2_session_get_stream_remote_window_size(session_, stream.id()));
  });
}

// A new initial window moves every stream's send window by the change; one
// pushed past 2^31-1 is a connection error (the library would reset only
// that stream).
bool Session::window_overflowed(nghttp2_session* session) {
  const std::int64_t now =
      nghttp2_session_get_remote_settings(session, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE);
  const std::int64_t change = now - std::int64_t{initial_window_before_};
  bool overflow = false;
  if (change > 0) {
    for (const auto& [id, window] : windows_before_) {
      if (std::int64_t{window} + change > std::numeric_limits<std::int32_t>::max()) overflow = true;
    }
  }
  windows_before_.clear();
  return overflow;
}

void Session::close_for_room() {
  if (!session_) return;
  // Those past the last stream handled the GOAWAY refuses.
  std::vector<StreamRef> unprocessed;
  table_.for_each([&](Stream& stream) {
    if (stream.id() < last_handled_id_ && (stream.is(Phase::Receiving) || stream.is(Phase::Queued)))
      unprocessed.push_back(stream.ref());
  });
  for (StreamRef ref : unprocessed) {
    if (Stream* stream = table_.find(ref)) refuse_stream(*stream);
  }
  nghttp2_session_terminate_session2(session_, last_handled_id_, NGHTTP2_NO_ERROR);
  kick();
}

// Answers are now being sent: the client must take some of them within the
// send time-out, counted from here.
void Session::started_sending() {
  last_taken_ = Clock::now();
  rearm_idle(last_taken_ + settings_.send_timeout);
}

void Session::note_held_back() {
  std::size_t bodies = 0;
  std::size_t answers = next_share_.bytes();
  table_.for_each([&](Stream& stream) {
    if (stream.is(Phase::Queued) ||
        (credits_.waiting() && stream.is(Phase::Receiving) && stream.credit == Credit::HeldBack)) {
      bodies += stream.body_credit.bytes();
    } else if (stream.is(Phase::Handling)) {
      answers += stream.answer.bytes();
    }
  });
  ledger_->held_back(Pool::Bodies, bodies);
  ledger_->held_back(Pool::Answers, answers);
}

void Session::rearm_idle(Clock::time_point due) {
  if (!ending_ && idle_.expiry() > due) idle_.cancel();
}

// A stream held back for credit is not waiting for its client.
bool Session::receiving() {
  bool any = false;
  table_.for_each([&](Stream& stream) {
    any = any || (stream.is(Phase::Receiving) && !stream.request_ended &&
                  stream.credit != Credit::HeldBack);
  });
  return any;
}

void Session::shutdown() {
  if (stopping_ || !session_) return;
  stopping_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  table_.for_each([](Stream& stream) {
    if (stream.body) stream.body->stop();
  });
  kick();
}

void Session::note_activity() {
  // Once the client has ended its side, the writer ends the run when
  // nothing more is owed.
  if (read_closed_) kick();
  if (!settings_.in_flight) return;
  const bool busy = handlers_ > 0 || pumps_ > 0 || !queue_.empty() || !early_.empty();
  if (busy != noted_busy_) {
    noted_busy_ = busy;
    settings_.in_flight->store(busy);
  }
}

asio::awaitable<void> Session::read_loop() {
  std::array<char, 16 * 1024> buffer;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await socket_.async_read_some(asio::buffer(buffer),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) {
      co_await read_ended();
      co_return;
    }
    if (ec) co_return;
    last_read_ = Clock::now();
    feeding_ = true;
    bool ok = feed(buffer.data(), n);
    feeding_ = false;
    kick();
    start_ready();
    if (!ok) break;
  }
  // The writer sends what the session still has (GOAWAY) and ends the run.
  park_.expires_at(Clock::time_point::max());
  boost::system::error_code ec;
  co_await park_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// The client has ended its side of the connection (half-closed): it may
// still read. Nothing more is read; what its streams are owed is still
// sent, as at a graceful end (streamed bodies end, a GOAWAY goes out), and
// the writer ends the run once nothing more is owed, or the time limits do.
// A client that has gone entirely answers what is sent to it with a reset,
// which ends the run at once.
asio::awaitable<void> Session::read_ended() {
  read_closed_ = true;
  shutdown();
  kick();
  boost::system::error_code ec;
  co_await socket_.async_wait(tcp::socket::wait_error,
                              asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> Session::write_loop() {
  std::string out;
  for (;;) {
    out.clear();
    while (session_ && out.size() < kWriteChunk) {
      const std::uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        base::log_debug(kTarget, "HTTP/2 connection failed: {}",
                        nghttp2_strerror(static_cast<int>(n)));
        co_return;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (!out.empty()) {
      boost::system::error_code ec;
      co_await asio::async_write(socket_, asio::buffer(out),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      continue;
    }
    if (!session_ || fatal_) co_return;
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) co_return;
    if (read_closed_ && !nghttp2_session_want_write(session_) && !owes()) co_return;
    wake_.expires_at(Clock::time_point::max());
    boost::system::error_code ec;
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
  }
}

asio::awaitable<void> Session::watch_idle() {
  for (;;) {
    auto limit = receiving() ? settings_.header_timeout : settings_.idle_timeout;
    auto now = Clock::now();
    auto due = last_read_ + limit;
    // A body waiting for credit waits for the server, not for its client.
    if (now >= due && handlers_ == 0 && pumps_ == 0 && queue_.empty() && early_.empty() &&
        credits_.empty()) {
      break;
    }
    // Answers being sent with none of their bytes taken for the send time-out.
    const auto stalled =
        sending() ? last_taken_ + settings_.send_timeout : Clock::time_point::max();
    if (now >= stalled) break;
    // Never armed further than the shorter of the header and send limits
    // from now: a request or an answer that begins later has its deadline
    // no earlier than that, so the watch sees it in time without being
    // re-armed at every stream (rearm_idle() cancels it only for a deadline
    // that falls before it even so).
    const auto longest = std::min(settings_.header_timeout, settings_.send_timeout);
    idle_.expires_at(std::min({now >= due ? now + limit : due, stalled, now + longest}));
    boost::system::error_code ec;
    co_await idle_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
  }
  ending_ = true;
  if (session_) {
    nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    kick();
  }
  idle_.expires_after(kGoawayGrace);
  boost::system::error_code ec;
  co_await idle_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Answers 408 to every stream whose body, with its window open, has fallen
// behind the body rate.
asio::awaitable<void> Session::watch_bodies() {
  for (;;) {
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    std::vector<StreamRef> behind;
    table_.for_each([&](Stream& stream) {
      if (!stream.is(Phase::Receiving) || !stream.rate) return;
      const auto due = stream.rate->deadline();
      if (due <= now) {
        behind.push_back(stream.ref());
      } else {
        next = std::min(next, due);
      }
    });
    for (StreamRef ref : behind) {
      if (Stream* stream = table_.find(ref)) reject(*stream, 408);
    }
    next = std::min(next, ask_room_again(now));
    kick();
    body_watch_.expires_at(next);
    boost::system::error_code ec;
    co_await body_watch_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
  }
}

asio::awaitable<void> Session::run(std::string received) {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  last_read_ = Clock::now();
  if (feed(received.data(), received.size())) {
    co_await (read_loop() || write_loop() || watch_idle() || watch_bodies() || start_loop());
  } else {
    co_await write_loop();
  }
  release();
  close_socket();
}

}  // namespace ormelk::api::h2
