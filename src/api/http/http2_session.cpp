#include "api/http/http2_session.hpp"

#include <nghttp2/nghttp2.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

#include "api/http/body_stream.hpp"
#include "api/http/browser_safety.hpp"
#include "api/http/http2_fields.hpp"
#include "base/log.hpp"

namespace ormelk::api {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "ormelk::api";
// Output gathered from the session before one socket write.
constexpr std::size_t kWriteChunk = 64 * 1024;
// A streamed body waits for the client while this much of it is unsent.
constexpr std::size_t kMaxPendingBytes = 256 * 1024;
// How long a session that ends itself (time-out) waits for its GOAWAY to go out.
constexpr auto kGoawayGrace = std::chrono::seconds(1);
// What a running handler counts for among the held answers until its answer
// is known: the bound on held answers then also bounds how many handlers
// of a connection run at once.
constexpr std::size_t kHandlerShare = 64 * 1024;
// A stream answered before its request ended has what more it sends dropped
// up to this much, so that a client that sends its whole body before it
// reads (as curl does) still sees the answer; beyond it the stream is reset.
constexpr std::size_t kDrainBytes = 2 * kMaxBodyBytes;
// The streams the server reset lately, whose frames still in flight are
// ignored rather than taken for a client's fault.
constexpr std::size_t kResetIdsKept = 64;

using Clock = std::chrono::steady_clock;

bool cancelled(asio::cancellation_state state) {
  return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

// One request/response exchange. Lives in the session's map while nghttp2
// knows the stream, and as long as its handler or body pump runs.
struct Http2Session::Stream {
  Stream(std::int32_t id, asio::any_io_executor executor) : id(id), drained(std::move(executor)) {}

  std::int32_t id;
  HttpRequest request;
  std::size_t header_bytes = 0;
  bool oversized_headers = false;
  bool request_ended = false;  // the client's side has ended (END_STREAM)
  bool head = false;           // a HEAD request: its answer has no body
  bool waiting = false;        // counted among the server's waiting streams
  bool queued = false;         // waits for its turn to be handled
  bool dispatched = false;     // the request went to the router (or was refused)
  // Answered before its request ended (refused): what more the client sends
  // is dropped, up to kDrainBytes; past that the stream is reset.
  bool early = false;
  std::size_t dropped = 0;
  bool closed = false;  // nghttp2 closed the stream
  // Body bytes counted among the held ones, and those of them whose stream
  // window has not been reopened yet.
  std::size_t body_held = 0;
  std::size_t owed = 0;
  // The window stays shut because the server as a whole holds too much; the
  // body rate is not judged meanwhile.
  bool shut_by_server = false;
  std::optional<BodyRateCheck> rate;  // while the body arrives
  // What the stream counts for among the held answers: the handler's share
  // while it runs, then the fixed answer's bytes not yet taken.
  std::size_t answer_charge = 0;
  bool answered = false;  // respond() has run
  // Set when the stream closes: after its answer, or when the client reset
  // it or went away while the handler ran.
  std::shared_ptr<runtime::StopSignal> gone = std::make_shared<runtime::StopSignal>();

  // Response bytes not yet taken by nghttp2: the whole fixed body, or the
  // streamed pieces that arrived.
  std::string out;
  std::size_t offset = 0;
  std::shared_ptr<BodyStream> body;  // set for streamed bodies
  // Set for a body made as it is sent: a piece is made only when nghttp2
  // asks for data (the window is open) and `out` is empty.
  std::shared_ptr<BodySource> source;
  std::uint64_t source_left = 0;  // bytes the source still owes
  bool sending_source = false;    // counted among the connection's sources being sent
  bool wanted = false;            // nghttp2 asked for data that is not there yet
  bool failed = false;            // the source did not give its announced size
  bool body_ended = false;
  asio::steady_timer drained;  // wakes the pump once `out` has been taken

  std::size_t unsent() const { return out.size() - offset; }
};

asio::awaitable<void> serve_http2_stream(std::shared_ptr<Http2Session> self,
                                         std::shared_ptr<Http2Session::Stream> stream,
                                         HandlerSlots::Lease slot);
asio::awaitable<void> pump_http2_body(std::shared_ptr<Http2Session> self,
                                      std::shared_ptr<Http2Session::Stream> stream);
asio::awaitable<void> pump_http2_source(std::shared_ptr<Http2Session> self,
                                        std::shared_ptr<Http2Session::Stream> stream);

// The nghttp2 callbacks; user_data is the Http2Session.
struct Http2Session::Callbacks {
  static Http2Session& of(void* user_data) { return *static_cast<Http2Session*>(user_data); }

  static std::shared_ptr<Stream> find(Http2Session& self, std::int32_t id) {
    auto it = self.streams_.find(id);
    return it == self.streams_.end() ? nullptr : it->second;
  }

  static int begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Http2Session& self = of(user_data);
    const std::int32_t id = frame->hd.stream_id;
    self.last_stream_id_ = std::max(self.last_stream_id_, id);
    // A header block that is not complete yet falls under the header limit.
    self.rearm_idle(self.last_read_ + self.settings_.header_timeout);
    if (!self.budget_->waiting.try_add(1)) {
      // The server waits on too many streams: this one is refused (the
      // library then ignores the rest of its frames).
      self.refused(id);
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    ++self.waiting_;
    auto stream = std::make_shared<Stream>(id, self.socket_.get_executor());
    stream->request.version = 20;
    stream->waiting = true;
    self.streams_[id] = std::move(stream);
    return 0;
  }

  // A new stream's identifier must be greater than every one the client has
  // used; HEADERS on a lower one that is neither open nor one the server has
  // just reset is a connection error.
  static int begin_frame(nghttp2_session* session, const nghttp2_frame_hd* hd, void* user_data) {
    if (hd->type != NGHTTP2_HEADERS) return 0;
    Http2Session& self = of(user_data);
    if (hd->stream_id > self.last_stream_id_ || self.streams_.count(hd->stream_id) > 0 ||
        std::find(self.reset_ids_.begin(), self.reset_ids_.end(), hd->stream_id) !=
            self.reset_ids_.end()) {
      return 0;
    }
    nghttp2_session_terminate_session(session, NGHTTP2_PROTOCOL_ERROR);
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  static int frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type == NGHTTP2_RST_STREAM) of(user_data).refused(frame->hd.stream_id);
    return 0;
  }

  static int header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                    std::size_t name_size, const std::uint8_t* value, std::size_t value_size,
                    std::uint8_t, void* user_data) {
    Http2Session& self = of(user_data);
    auto stream = find(self, frame->hd.stream_id);
    if (!stream || stream->dispatched || stream->oversized_headers) return 0;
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
    Http2Session& self = of(user_data);
    // The connection's window reopens at once: the streams' windows bound
    // what is held.
    nghttp2_session_consume_connection(session, size);
    auto stream = find(self, stream_id);
    if (stream && stream->early) {
      stream->dropped += size;
      if (stream->dropped <= kDrainBytes) {
        nghttp2_session_consume_stream(session, stream_id, size);
      } else if (stream->dropped - size <= kDrainBytes) {
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_NO_ERROR);
      }
      return 0;
    }
    if (!stream || stream->dispatched || stream->queued || stream->oversized_headers) return 0;
    HttpRequest& request = stream->request;
    if (request.body.size() + size > kMaxBodyBytes) {
      // Answered at once, with the same refusal as on HTTP/1.1; the rest is
      // never let in.
      request.body_too_large = true;
      self.refuse_early(stream);
      return 0;
    }
    request.body.append(reinterpret_cast<const char*>(data), size);
    if (stream->rate) stream->rate->add(size);
    self.hold_body(*stream, size);
    return 0;
  }

  static int frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Http2Session& self = of(user_data);
    auto stream = find(self, frame->hd.stream_id);
    if (!stream) return 0;
    const bool ended = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (ended) stream->request_ended = true;
    if (stream->dispatched || stream->queued) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && stream->oversized_headers) {
      self.reject(stream, 431);
      return 0;
    }
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      HttpRequest& request = stream->request;
      // A declared length over the limit: the body is not kept at all.
      auto length = request.header("content-length");
      std::uint64_t declared = 0;
      if (length &&
          std::from_chars(length->data(), length->data() + length->size(), declared).ec ==
              std::errc() &&
          declared > kMaxBodyBytes) {
        request.body_too_large = true;
      }
      if (!ended) {
        // A request the key check or the length refuses is answered from
        // its header; its body is never let in.
        if (request.body_too_large || self.router_->refuses_key(request.method, request.target,
                                                                request.header("authorization"))) {
          self.refuse_early(stream);
          return 0;
        }
        stream->rate.emplace(self.settings_.body_rate, Clock::now());
        if (stream->rate->deadline() < self.body_watch_.expiry()) self.body_watch_.cancel();
      }
    }
    if (ended) self.ready(stream);
    return 0;
  }

  static int stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t,
                          void* user_data) {
    Http2Session& self = of(user_data);
    auto it = self.streams_.find(stream_id);
    if (it == self.streams_.end()) return 0;
    std::shared_ptr<Stream> stream = std::move(it->second);
    self.streams_.erase(it);
    self.end_stream(stream);
    self.run_queue();
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void* user_data) {
    Stream& stream = *static_cast<Stream*>(source->ptr);
    std::size_t n = std::min(length, stream.unsent());
    if (n > 0) std::memcpy(buffer, stream.out.data() + stream.offset, n);
    stream.offset += n;
    if (n > 0) of(user_data).last_taken_ = Clock::now();
    if (!stream.source && !stream.body) of(user_data).charge_answer(stream, stream.unsent(), true);
    if (stream.source && stream.unsent() == 0) {
      // A sent piece is given back at once; the next is made on demand.
      std::string().swap(stream.out);
      stream.offset = 0;
      if (stream.failed && n == 0) {
        of(user_data).end_source(stream);
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
      if (stream.body_ended && !stream.failed) {
        of(user_data).end_source(stream);
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
      }
      stream.wanted = true;
      stream.drained.cancel();
      return n == 0 ? static_cast<ssize_t>(NGHTTP2_ERR_DEFERRED) : static_cast<ssize_t>(n);
    }
    if (stream.unsent() == 0) {
      stream.out.clear();
      stream.offset = 0;
      stream.drained.cancel();
      if (!stream.body || stream.body_ended) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
      }
      if (n == 0) return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
  }
};

Http2Session::Http2Session(tcp::socket& socket, std::shared_ptr<const Router> router,
                           Http2Settings settings)
    : socket_(socket),
      router_(std::move(router)),
      settings_(settings),
      wake_(socket.get_executor()),
      park_(socket.get_executor()),
      idle_(socket.get_executor()),
      body_watch_(socket.get_executor()),
      budget_(settings_.budget ? settings_.budget : std::make_shared<Http2Budget>()),
      last_read_(Clock::now()),
      last_taken_(last_read_) {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) throw std::bad_alloc();
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Callbacks::begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Callbacks::header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Callbacks::data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Callbacks::frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Callbacks::stream_close);
  nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, &Callbacks::begin_frame);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Callbacks::frame_send);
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

Http2Session::~Http2Session() { release(); }

void Http2Session::release() {
  if (!session_) return;
  // Nothing waiting starts any more.
  queue_.clear();
  granted_.reset();
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, stream] : streams) end_stream(stream);
  // What this connection held has gone back to the server with its streams;
  // the handlers still running keep only their slots, until their work has
  // ended.
  budget_->bodies.release(body_held_);
  budget_->answers.release(answer_held_);
  budget_->waiting.release(waiting_);
  body_held_ = 0;
  answer_held_ = 0;
  waiting_ = 0;
  unsent_ = 0;
  sources_ = 0;
  nghttp2_session_del(session_);
  session_ = nullptr;
}

// The one end of a stream: what it holds (its place in the queue and among
// the waiting streams, its body, its answer, its share of the answers being
// sent) goes back at once, and a handler still running for it is told its
// client has gone.
void Http2Session::end_stream(const std::shared_ptr<Stream>& stream) {
  if (stream->closed) return;
  stream->closed = true;
  stream->gone->stop();
  if (stream->body) stream->body->stop();
  stream->drained.cancel();
  if (stream->queued) {
    auto it = std::find(queue_.begin(), queue_.end(), stream);
    if (it != queue_.end()) queue_.erase(it);
    stream->queued = false;
  }
  if (!stream->dispatched) stream->request = HttpRequest{};
  unwait(*stream);
  end_source(*stream);
  drop_body(*stream);
  charge_answer(*stream, 0, stream->answered);
}

void Http2Session::kick() { wake_.cancel(); }

bool Http2Session::client_closed() {
  char byte = 0;
  return ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

bool Http2Session::feed(const char* data, std::size_t size) {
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
    const auto code = rv == NGHTTP2_ERR_FLOODED || rv == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS
                          ? NGHTTP2_ENHANCE_YOUR_CALM
                      : rv == NGHTTP2_ERR_HEADER_COMP ? NGHTTP2_COMPRESSION_ERROR
                                                      : NGHTTP2_PROTOCOL_ERROR;
    nghttp2_session_terminate_session(session_, code);
    return false;
  }
  return true;
}

void Http2Session::terminate() {
  if (!session_) return;
  nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
  kick();
}

void Http2Session::refused(std::int32_t stream_id) {
  if (std::find(reset_ids_.begin(), reset_ids_.end(), stream_id) != reset_ids_.end()) return;
  if (reset_ids_.size() >= kResetIdsKept) reset_ids_.pop_front();
  reset_ids_.push_back(stream_id);
}

void Http2Session::unwait(Stream& stream) {
  if (!stream.waiting || !session_) return;
  stream.waiting = false;
  --waiting_;
  budget_->waiting.release(1);
}

void Http2Session::end_source(Stream& stream) {
  if (!stream.sending_source || !session_) return;
  stream.sending_source = false;
  --sources_;
  run_queue();
}

void Http2Session::begin_source(Stream& stream) {
  stream.sending_source = true;
  if (!sending()) started_sending();
  ++sources_;
}

// Answers are now being sent: the client must take some of them within the
// send time-out, counted from here.
void Http2Session::started_sending() {
  last_taken_ = Clock::now();
  rearm_idle(last_taken_ + settings_.send_timeout);
}

void Http2Session::rearm_idle(Clock::time_point due) {
  if (!ending_ && idle_.expiry() > due) idle_.cancel();
}

bool Http2Session::receiving() const {
  return std::any_of(streams_.begin(), streams_.end(), [](const auto& entry) {
    return !entry.second->dispatched && !entry.second->request_ended;
  });
}

void Http2Session::shutdown() {
  if (stopping_ || !session_) return;
  stopping_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  for (auto& [id, stream] : streams_) {
    if (stream->body) stream->body->stop();
  }
  kick();
}

void Http2Session::note_activity() {
  if (settings_.in_flight) {
    settings_.in_flight->store(handlers_ > 0 || pumps_ > 0 || !queue_.empty());
  }
}

void Http2Session::hold_body(Stream& stream, std::size_t bytes) {
  stream.body_held += bytes;
  stream.owed += bytes;
  body_held_ += bytes;
  budget_->bodies.add(bytes);
  settle_bodies();
}

void Http2Session::drop_body(Stream& stream) {
  if (!session_) return;
  stream.owed = 0;
  stream.rate.reset();
  if (stream.body_held == 0) return;
  body_held_ -= stream.body_held;
  budget_->bodies.release(stream.body_held);
  stream.body_held = 0;
  settle_bodies();
}

// Reopens the windows of streams whose bytes were taken in while the
// connection and the server hold no more than their bounds.
void Http2Session::settle_bodies() {
  if (!session_) return;
  bool reopened = false;
  bool server_full = false;
  for (auto& [id, stream] : streams_) {
    if (stream->owed == 0) continue;
    // Over the connection's own bound its streams wait for one another, and
    // are judged by the body rate as usual.
    if (body_held_ > budget_->limits.body_bytes_per_connection) break;
    if (!budget_->bodies.fits(0)) {
      stream->shut_by_server = true;
      server_full = true;
      continue;
    }
    nghttp2_session_consume_stream(session_, id, stream->owed);
    stream->owed = 0;
    reopened = true;
    if (stream->shut_by_server && stream->rate) {
      // Its time starts anew from here.
      stream->shut_by_server = false;
      stream->rate.emplace(settings_.body_rate, Clock::now());
      if (stream->rate->deadline() < body_watch_.expiry()) body_watch_.cancel();
    }
  }
  if (server_full) wait_for_budget(budget_->bodies, 0, waiting_bodies_);
  if (reopened) kick();
}

void Http2Session::charge_answer(Stream& stream, std::size_t bytes, bool answered) {
  if (!session_ || (stream.answer_charge == bytes && stream.answered == answered)) return;
  const std::size_t before = stream.answer_charge;
  const std::size_t unsent_before = stream.answered ? before : 0;
  const std::size_t unsent_after = answered ? bytes : 0;
  stream.answer_charge = bytes;
  stream.answered = answered;
  if (!sending() && unsent_after > 0) started_sending();
  unsent_ = unsent_ - unsent_before + unsent_after;
  if (bytes == before) return;
  if (bytes > before) {
    answer_held_ += bytes - before;
    budget_->answers.add(bytes - before);
    return;
  }
  answer_held_ -= before - bytes;
  budget_->answers.release(before - bytes);
  run_queue();
}

void Http2Session::wait_for_budget(HeldBytes& pool, std::size_t more, bool& waiting) {
  if (waiting) return;
  waiting = true;
  std::weak_ptr<Http2Session> weak = weak_from_this();
  pool.on_release(more, [weak, executor = socket_.get_executor()] {
    asio::post(executor, [weak] {
      if (auto self = weak.lock()) self->budget_released();
    });
  });
}

void Http2Session::budget_released() {
  waiting_bodies_ = false;
  waiting_answers_ = false;
  if (!session_) return;
  settle_bodies();
  run_queue();
  kick();
}

void Http2Session::wait_for_slot() {
  if (waiting_slot_) return;
  waiting_slot_ = true;
  std::weak_ptr<Http2Session> weak = weak_from_this();
  budget_->handlers->wait([weak, executor = socket_.get_executor()](HandlerSlots::Lease slot) {
    // A connection gone by then drops the slot, which passes on.
    if (weak.expired()) return;
    asio::post(executor, [weak, slot = std::make_shared<HandlerSlots::Lease>(std::move(slot))] {
      if (auto self = weak.lock()) self->slot_granted(std::move(*slot));
    });
  });
}

void Http2Session::slot_granted(HandlerSlots::Lease slot) {
  waiting_slot_ = false;
  if (!session_) return;
  granted_ = std::move(slot);
  run_queue();
  // Not used (nothing runnable any more): it goes to the next in line.
  granted_.reset();
}

void Http2Session::ready(std::shared_ptr<Stream> stream) {
  stream->queued = true;
  stream->owed = 0;
  stream->rate.reset();
  queue_.push_back(std::move(stream));
  run_queue();
}

// Starts the handlers of waiting requests, in order, while the answers held
// by the connection and by the server leave room. A connection holding no
// answer always gets one handler going.
void Http2Session::run_queue() {
  while (session_ && !queue_.empty()) {
    // The connection's own share: its handlers and answers being made, and
    // what its client has not taken; these make the room as they end.
    if (handlers_ + sources_ >= budget_->limits.handlers_per_connection) break;
    if (answer_held_ > 0 &&
        answer_held_ + kHandlerShare > budget_->limits.answer_bytes_per_connection) {
      break;
    }
    HandlerSlots::Lease slot = granted_ ? std::move(granted_) : budget_->handlers->try_take();
    if (!slot) {
      wait_for_slot();
      break;
    }
    if (!budget_->answers.try_add(kHandlerShare)) {
      wait_for_budget(budget_->answers, kHandlerShare, waiting_answers_);
      break;
    }
    std::shared_ptr<Stream> stream = std::move(queue_.front());
    queue_.pop_front();
    stream->queued = false;
    stream->answer_charge = kHandlerShare;
    answer_held_ += kHandlerShare;
    dispatch(std::move(stream), std::move(slot));
  }
  note_activity();
}

// Answers a request from what has arrived of it, ahead of its body: its
// handler sees no body.
void Http2Session::refuse_early(const std::shared_ptr<Stream>& stream) {
  stream->early = true;
  drop_body(*stream);
  std::string().swap(stream->request.body);
  dispatch(stream, HandlerSlots::Lease());
}

// Answers a stream with `status` without its handler; what more the client
// sends is dropped.
void Http2Session::reject(const std::shared_ptr<Stream>& stream, unsigned status) {
  stream->early = !stream->request_ended;
  stream->dispatched = true;
  unwait(*stream);
  drop_body(*stream);
  stream->request = HttpRequest{};
  respond(stream, bare_refusal(status));
}

void Http2Session::dispatch(std::shared_ptr<Stream> stream, HandlerSlots::Lease slot) {
  stream->dispatched = true;
  unwait(*stream);
  // The handler takes the body: it is no longer the connection's to hold.
  if (stream->body_held > 0) {
    stream->owed = 0;
    body_held_ -= stream->body_held;
    budget_->bodies.release(stream->body_held);
    stream->body_held = 0;
    settle_bodies();
  }
  ++handlers_;
  note_activity();
  asio::co_spawn(socket_.get_executor(),
                 serve_http2_stream(shared_from_this(), std::move(stream), std::move(slot)),
                 asio::detached);
}

// `slot` is held until the handler has ended, whether or not its stream is
// still there.
asio::awaitable<void> serve_http2_stream(std::shared_ptr<Http2Session> self,
                                         std::shared_ptr<Http2Session::Stream> stream,
                                         HandlerSlots::Lease slot) {
  HttpResponse response;
  try {
    stream->request.client_gone = stream->gone;
    auto handled = self->router_->handle(std::move(stream->request));
    response = co_await std::move(handled);
  } catch (const std::exception& error) {
    base::log_error(kTarget, "Request handler failed: {}", error.what());
    response = error_response(500, kInternalError);
  }
  slot.reset();
  --self->handlers_;
  self->respond(stream, std::move(response));
  self->run_queue();
}

void Http2Session::respond(const std::shared_ptr<Stream>& stream, HttpResponse response) {
  if (!session_ || stream->closed) {
    if (response.stream) response.stream->stop();
    return;
  }
  HeaderList fields = answer_fields(response);
  if (stream->head) {
    // The fields tell what a GET would get; the HEADERS end the stream.
    if (response.stream) response.stream->stop();
    response.stream.reset();
    response.source.reset();
    std::string().swap(response.body);
  }
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (auto& [name, value] : fields) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()),
                   reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }

  nghttp2_data_provider provider{};
  provider.source.ptr = stream.get();
  provider.read_callback = &Callbacks::read_body;
  const nghttp2_data_provider* data = nullptr;
  if (response.stream) {
    stream->body = std::move(response.stream);
    data = &provider;
  } else if (response.source && response.source->size() > 0) {
    stream->source_left = response.source->size();
    stream->source = std::move(response.source);
    data = &provider;
  } else if (!response.body.empty()) {
    stream->out = std::move(response.body);
    data = &provider;
  }
  int rv = nghttp2_submit_response(session_, stream->id, nva.data(), nva.size(), data);
  if (rv != 0) {
    base::log_debug(kTarget, "HTTP/2 response not submitted: {}", nghttp2_strerror(rv));
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_INTERNAL_ERROR);
    if (stream->body) stream->body->stop();
    stream->body.reset();
    stream->source.reset();
    std::string().swap(stream->out);
  } else if (stream->source) {
    begin_source(*stream);
    asio::co_spawn(socket_.get_executor(), pump_http2_source(shared_from_this(), stream),
                   asio::detached);
  } else if (stream->body) {
    if (stopping_) stream->body->stop();
    ++pumps_;
    note_activity();
    asio::co_spawn(socket_.get_executor(), pump_http2_body(shared_from_this(), stream),
                   asio::detached);
  }
  // The handler's share gives way to what the answer holds: a fixed body
  // until the client has taken it; a streamed body or a source holds a
  // piece at a time, bounded on its own.
  charge_answer(*stream, stream->source || stream->body ? 0 : stream->unsent(), true);
  kick();
}

void Http2Session::resume(std::int32_t stream_id) {
  if (!session_) return;
  nghttp2_session_resume_data(session_, stream_id);
  kick();
}

asio::awaitable<void> pump_http2_body(std::shared_ptr<Http2Session> self,
                                      std::shared_ptr<Http2Session::Stream> stream) {
  for (;;) {
    while (!stream->closed && stream->unsent() >= kMaxPendingBytes) {
      stream->drained.expires_at(Clock::time_point::max());
      boost::system::error_code ec;
      co_await stream->drained.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (stream->closed) break;
    std::optional<std::string> piece = co_await stream->body->next();
    if (!piece || stream->closed) break;
    stream->out += *piece;
    self->resume(stream->id);
  }
  stream->body->stop();
  stream->body_ended = true;
  --self->pumps_;
  self->note_activity();
  if (!stream->closed) self->resume(stream->id);
}

// Makes the source's pieces one at a time, each once nghttp2 has asked for
// data and the piece before has been taken. Not counted among the pumps: like
// a fixed body, an answer the client does not take keeps no connection open.
asio::awaitable<void> pump_http2_source(std::shared_ptr<Http2Session> self,
                                        std::shared_ptr<Http2Session::Stream> stream) {
  while (!stream->closed && !stream->body_ended) {
    if (!stream->wanted || stream->unsent() > 0) {
      stream->drained.expires_at(Clock::time_point::max());
      boost::system::error_code ec;
      co_await stream->drained.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    stream->wanted = false;
    std::optional<std::string> piece = co_await stream->source->next();
    if (stream->closed) break;
    if (!piece || piece->empty() || piece->size() > stream->source_left) {
      stream->failed = true;
      stream->body_ended = true;
    } else {
      stream->source_left -= piece->size();
      stream->body_ended = stream->source_left == 0;
      stream->out = std::move(*piece);
    }
    self->resume(stream->id);
  }
}

asio::awaitable<void> Http2Session::read_loop() {
  std::array<char, 16 * 1024> buffer;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await socket_.async_read_some(asio::buffer(buffer),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // A client that wrote and closed at once has gone before its requests
    // are handled: they are not started (the connection ends as at any
    // other close).
    if (n < buffer.size() && client_closed()) co_return;
    last_read_ = Clock::now();
    bool ok = feed(buffer.data(), n);
    kick();
    if (!ok) break;
  }
  // The writer sends what the session still has (GOAWAY) and ends the run.
  park_.expires_at(Clock::time_point::max());
  boost::system::error_code ec;
  co_await park_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> Http2Session::write_loop() {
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
    wake_.expires_at(Clock::time_point::max());
    boost::system::error_code ec;
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
  }
}

asio::awaitable<void> Http2Session::watch_idle() {
  for (;;) {
    auto limit = receiving() ? settings_.header_timeout : settings_.idle_timeout;
    auto now = Clock::now();
    auto due = last_read_ + limit;
    if (now >= due && handlers_ == 0 && pumps_ == 0 && queue_.empty()) break;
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

// Answers 408 to every stream whose body has fallen behind the body rate.
asio::awaitable<void> Http2Session::watch_bodies() {
  for (;;) {
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    std::vector<std::shared_ptr<Stream>> behind;
    for (auto& [id, stream] : streams_) {
      if (!stream->rate || stream->shut_by_server) continue;
      const auto due = stream->rate->deadline();
      if (due <= now) {
        behind.push_back(stream);
      } else {
        next = std::min(next, due);
      }
    }
    for (auto& stream : behind) reject(stream, 408);
    body_watch_.expires_at(next);
    boost::system::error_code ec;
    co_await body_watch_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
  }
}

asio::awaitable<void> Http2Session::run(std::string received) {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  last_read_ = Clock::now();
  if (feed(received.data(), received.size())) {
    co_await (read_loop() || write_loop() || watch_idle() || watch_bodies());
  } else {
    co_await write_loop();
  }
  release();
}

}  // namespace ormelk::api
