// The streams' work of a Session: bodies, handlers and answers.
#include "api/http/h2/session.hpp"

#include <nghttp2/nghttp2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstring>
#include <vector>

#include "api/http/browser_safety.hpp"
#include "api/http/h2/fields.hpp"
#include "api/http/h2/guarded.hpp"
#include "base/log.hpp"

namespace ormelk::api::h2 {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "ormelk::api";
// A streamed body waits for the client while this much of it is unsent.
constexpr std::size_t kMaxPendingBytes = 256 * 1024;
// What a running handler counts for among the held answers until its answer
// is known: the bound on held answers then also bounds how many handlers
// of a connection run at once.
constexpr std::size_t kHandlerShare = 64 * 1024;
// A stream answered before its request ended has what more it sends dropped
// up to this much; beyond it the stream is reset.
constexpr std::size_t kDrainBytes = 2 * kMaxBodyBytes;
// The first window of every stream (nghttp2's default): a body that fits in
// it arrives without credit.
constexpr std::size_t kFirstWindow = NGHTTP2_INITIAL_WINDOW_SIZE;
// How often a body waiting for credit has the server look again for
// connections that hold up room.
constexpr auto kAskRoomAgain = std::chrono::seconds(1);

}  // namespace

void Session::drop(Stream& stream, std::size_t size) {
  stream.dropped += size;
  if (stream.dropped <= kDrainBytes) {
    nghttp2_session_consume_stream(session_, stream.id(), size);
  } else if (stream.dropped - size <= kDrainBytes) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id(), NGHTTP2_NO_ERROR);
  }
}

void Session::start_rate(Stream& stream) {
  stream.rate.emplace(settings_.body_rate, Clock::now());
  if (stream.rate->deadline() < body_watch_.expiry()) body_watch_.cancel();
}

// --- Request bodies -------------------------------------------------------
//
// A stream's first window is charged when its body begins, within its
// connection's share and the server's pool: a connection past its share,
// or one that would take longest to drain when the pool is full, has the
// stream refused (REFUSED_STREAM, which its client may retry). Past it, its
// window is reopened only once the stream holds credit for its whole body
// (its declared length, else the largest body), asked for oldest stream
// first: given credit, a body can always complete. It is judged by the
// body rate while its client may send, not while the server holds it back.

void Session::body_begins(Stream& stream) {
  const std::size_t first_window = std::min(stream.body_wanted, kFirstWindow);
  Reservation charged =
      bodies_->fits(first_window) ? bodies_->admit(first_window) : bodies_->none();
  if (!charged) {
    refuse_stream(stream);
    return;
  }
  stream.body_credit.absorb(std::move(charged));
  stream.credit = Credit::FirstWindow;
  start_rate(stream);
}

void Session::body_arrived(Stream& stream, std::size_t bytes) {
  ledger_->drained(Pool::Bodies, bytes, Clock::now());
  stream.unconsumed += bytes;
  const std::size_t received = stream.request.body.size();
  if (received > stream.body_credit.bytes()) {
    stream.body_credit.grow(received - stream.body_credit.bytes());
  }
  if (stream.credit == Credit::Granted) {
    open_window(stream);
  } else if (stream.credit == Credit::FirstWindow && received >= kFirstWindow &&
             stream.body_wanted > kFirstWindow) {
    // Its window is used up: the server holds it back from here on.
    stream.credit = Credit::HeldBack;
    stream.rate.reset();
    note_held_back();
  }
}

// The stream's body no longer arrives: it is whole, refused or gone.
void Session::body_stops(Stream& stream) { stream.credit = Credit::None; }

// A DATA frame that did not end the request came: a body larger than its
// first window waits in the connection's line for credit from here on.
void Session::body_goes_on(Stream& stream) {
  if (stream.credit == Credit::Granted || stream.credit == Credit::None || stream.unconsumed == 0 ||
      stream.body_wanted <= kFirstWindow) {
    return;
  }
  credits_.join(stream.ref());
  settle_bodies();
}

void Session::open_window(Stream& stream) {
  if (stream.unconsumed == 0 || !session_) return;
  nghttp2_session_consume_stream(session_, stream.id(), stream.unconsumed);
  stream.unconsumed = 0;
  kick();
}

// Gives credit to the streams of the line, oldest first, while the
// connection's share leaves room (its first windows count in it); asks the
// server's line for the first that does not fit the server's pool, one at
// a time.
void Session::settle_bodies() {
  while (session_ && !credits_.waiting() && !credits_.empty()) {
    const StreamRef first = *credits_.front();
    Stream* stream = table_.find(first);
    if (!stream || !stream->is(Phase::Receiving) || stream->credit == Credit::Granted ||
        stream->credit == Credit::None) {
      credits_.leave(first);
      continue;
    }
    const std::size_t need = std::max(stream->body_wanted, stream->request.body.size());
    const std::size_t more = need - std::min(need, stream->body_credit.bytes());
    if (!bodies_->fits(more)) break;
    Reservation credit = bodies_->try_reserve_in_pool(more);
    if (!credit && more > 0) {
      if (body_watch_.expiry() > Clock::now() + kAskRoomAgain) body_watch_.cancel();
      credits_.wait(first, more,
                    [weak = weak_from_this(), first,
                     executor = socket_.get_executor()](Reservation granted) mutable {
                      asio::post(executor, [weak, first, granted = std::move(granted)]() mutable {
                        if (auto self = weak.lock())
                          self->credit_granted(first, std::move(granted));
                      });
                    });
      note_held_back();
      return;
    }
    credits_.leave(first);
    credit_granted_now(*stream, std::move(credit));
  }
  note_held_back();
}

Clock::time_point Session::ask_room_again(Clock::time_point now) {
  if (!credits_.waiting()) return Clock::time_point::max();
  credits_.ask_again();
  return now + kAskRoomAgain;
}

// A grant for a wait already withdrawn (its stream went before the grant
// came through) goes back before the line is settled, or the next stream
// would find the room still taken.
void Session::credit_granted(StreamRef ref, Reservation credit) {
  if (!credits_.granted(ref) || !session_) {
    credit.reset();
    settle_bodies();
    return;
  }
  Stream* stream = table_.find(ref);
  if (stream && stream->is(Phase::Receiving) && stream->credit != Credit::Granted &&
      stream->credit != Credit::None) {
    credit_granted_now(*stream, std::move(credit));
  } else {
    credit.reset();
  }
  settle_bodies();
}

void Session::credit_granted_now(Stream& stream, Reservation credit) {
  stream.credit = Credit::Granted;
  stream.body_credit.absorb(std::move(credit));
  // Its time starts anew: until now the server held it back.
  start_rate(stream);
  const auto now = Clock::now();
  ledger_->may_drain(Pool::Bodies, now);
  // Nor is the wait the client's for the time limits: it has the time to
  // send from here, however long ago it last could.
  last_read_ = std::max(last_read_, now);
  const std::size_t received = stream.request.body.size();
  if (received > stream.body_credit.bytes()) {
    stream.body_credit.grow(received - stream.body_credit.bytes());
  }
  open_window(stream);
}

void Session::refuse_stream(Stream& stream) {
  body_stops(stream);
  stream.waiting.reset();
  stream.body_credit.reset();
  stream.rate.reset();
  stream.request = HttpRequest{};
  stream.advance(Phase::Refused);
  if (session_) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id(), NGHTTP2_REFUSED_STREAM);
  }
  kick();
}

// The request has ended: its body is held, as received, for its handler.
void Session::request_whole(Stream& stream) {
  body_stops(stream);
  stream.body_credit.resize(stream.request.body.size());
  stream.rate.reset();
  stream.advance(Phase::Queued);
  queue_.push_back(stream.ref());
  note_activity();
  wake_starter();
  settle_bodies();
}

// Answers a request from what has arrived of it, ahead of its body: the
// router sees no body.
void Session::refuse_early(Stream& stream) {
  body_stops(stream);
  stream.body_credit.reset();
  stream.rate.reset();
  std::string().swap(stream.request.body);
  stream.advance(Phase::Handling);
  early_.push_back(stream.ref());
  note_activity();
  wake_starter();
  settle_bodies();
}

// Answers a stream with `status` without its handler; what more the client
// sends is dropped.
void Session::reject(Stream& stream, unsigned status) {
  body_stops(stream);
  stream.waiting.reset();
  stream.body_credit.reset();
  stream.rate.reset();
  stream.request = HttpRequest{};
  submit(stream, bare_refusal(status));
  settle_bodies();
}

// --- Handlers ----------------------------------------------------------------
//
// One loop starts every handler, outside nghttp2's callbacks: refusals at
// once; a queued request once its connection runs fewer than its share of
// handlers, holds the share of a handler among the held answers (its
// connection's and the server's) and has one of the server's permits, which
// go to connections in the order they asked.

// Only a stream waiting to start needs the loop: a slot or room given back
// while none waits would wake it for nothing, and what the reader's feed
// queues the reader starts itself once the feed has returned.
void Session::wake_starter() {
  if (feeding_ || (queue_.empty() && early_.empty())) return;
  starter_.cancel();
}

// Starts, from the reader and outside nghttp2's callbacks, what can start
// at once; a stream that must wait for a permit is left to the loop.
void Session::start_ready() {
  std::optional<runtime::AsyncSemaphore::Permit> none;
  Start started = Start::Started;
  while ((started = start_next(none)) == Start::Started) {
  }
  if (started == Start::NeedPermit) wake_starter();
}

asio::awaitable<void> Session::start_loop() {
  std::optional<runtime::AsyncSemaphore::Permit> permit;
  for (;;) {
    Start started = Start::Started;
    while ((started = start_next(permit)) == Start::Started) {
    }
    if (started == Start::NeedPermit) {
      try {
        permit = co_await budget_->handlers.acquire();
      } catch (const boost::system::system_error&) {
        co_return;  // the session ends
      } catch (const runtime::SemaphoreClosed&) {
        co_return;
      }
      continue;
    }
    // A permit got while the queue emptied goes to the next in line.
    permit.reset();
    starter_.expires_at(Clock::time_point::max());
    boost::system::error_code ec;
    co_await starter_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if ((co_await asio::this_coro::cancellation_state).cancelled() !=
        asio::cancellation_type::none) {
      co_return;
    }
  }
}

Session::Start Session::start_next(std::optional<runtime::AsyncSemaphore::Permit>& permit) {
  if (!session_) return Start::Idle;
  while (!early_.empty()) {
    Stream* stream = table_.find(early_.front());
    early_.pop_front();
    if (stream && stream->is(Phase::Handling)) {
      start_handler(*stream, runtime::AsyncSemaphore::Permit(), answers_->none());
      return Start::Started;
    }
  }
  while (!queue_.empty()) {
    Stream* stream = table_.find(queue_.front());
    if (stream && stream->is(Phase::Queued)) break;
    queue_.pop_front();
  }
  note_activity();
  if (queue_.empty()) return Start::Idle;
  // The connection's own share: its handlers and answers being made, and
  // what its client has not taken; these make the room as they end.
  if (handlers_ + sources_ >= budget_->limits.handlers_per_connection) return Start::Idle;
  // The share is charged at once: past the server's bound the connections
  // that would take longest to drain their answers make room, or, when
  // this one would, its stream is refused.
  if (!next_share_) {
    if (!answers_->fits(kHandlerShare)) return Start::Idle;
    next_share_ = answers_->admit(kHandlerShare, true);
    if (!next_share_) {
      Stream& refused = *table_.find(queue_.front());
      queue_.pop_front();
      refuse_stream(refused);
      note_activity();
      return Start::Started;
    }
  }
  if (!permit) permit = budget_->handlers.try_acquire();
  if (!permit) return Start::NeedPermit;
  Stream& stream = *table_.find(queue_.front());
  queue_.pop_front();
  stream.advance(Phase::Handling);
  start_handler(stream, std::move(*permit), std::move(next_share_));
  permit.reset();
  return Start::Started;
}

void Session::start_handler(Stream& stream, runtime::AsyncSemaphore::Permit permit,
                            Reservation share) {
  // The handler takes the body: it is no longer the connection's to hold.
  stream.waiting.reset();
  stream.body_credit.reset();
  stream.answer = std::move(share);
  stream.request.client_gone = stream.gone;
  last_handled_id_ = std::max(last_handled_id_, stream.id());
  ++handlers_;
  note_activity();
  settle_bodies();
  asio::co_spawn(
      socket_.get_executor(),
      serve(shared_from_this(), stream.ref(), std::move(stream.request), std::move(permit)),
      asio::detached);
}

namespace {

asio::awaitable<void> sleep_until_woken(asio::steady_timer& wake) {
  wake.expires_at(Clock::time_point::max());
  boost::system::error_code ec;
  co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

Session::Lowered::~Lowered() {
  --count;
  session.note_activity();
  session.wake_starter();
}

Stream* Session::find_live(StreamRef ref) { return session_ ? table_.find(ref) : nullptr; }

// The permit is held until the handler has ended, whether or not its stream
// is still there; the answer goes to the stream only if that is still the
// one it was made for.
asio::awaitable<void> Session::serve(std::shared_ptr<Session> self, StreamRef ref,
                                     HttpRequest request, runtime::AsyncSemaphore::Permit permit) {
  Lowered running{*self, self->handlers_};
  HttpResponse response;
  try {
    auto handled = self->router_->handle(std::move(request));
    response = co_await std::move(handled);
  } catch (const std::exception& error) {
    base::log_error(kTarget, "Request handler failed: {}", error.what());
    response = error_response(500, kInternalError);
  }
  Stream* stream = self->find_live(ref);
  if (stream && stream->is(Phase::Handling)) {
    self->respond(*stream, std::move(response));
  } else if (response.stream) {
    response.stream->stop();
  }
}

// --- Answers -------------------------------------------------------------------
//
// An answer's bytes are charged to the stream's own reservation as they
// exist: a fixed answer whole when it is made, a streamed one piece by
// piece, and given back as its client takes them. Nothing waits for room:
// past the server's bound, the connections whose clients have taken
// nothing for longest are closed.

void Session::respond(Stream& stream, HttpResponse response) {
  const bool fixed = !response.stream && !response.source && !stream.head;
  stream.answer.resize(fixed ? response.body.size() : 0);
  submit(stream, std::move(response));
  note_held_back();
}

void Session::hold_unsent(Stream& stream, std::size_t bytes) {
  if (bytes == 0) return;
  stream.answer.grow(bytes);
  if (!sending()) started_sending();
  stream.counted_unsent += bytes;
  unsent_ += bytes;
}

void Session::submit(Stream& stream, HttpResponse response) {
  if (!session_) {
    if (response.stream) response.stream->stop();
    return;
  }
  HeaderList fields = answer_fields(response);
  if (stream.head) {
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
  provider.read_callback = guarded<&Session::read_callback>;
  const nghttp2_data_provider* data = nullptr;
  if (response.stream) {
    stream.body = std::move(response.stream);
    data = &provider;
  } else if (response.source && response.source->size() > 0) {
    stream.source_left = response.source->size();
    stream.source = std::move(response.source);
    data = &provider;
  } else if (!response.body.empty()) {
    stream.out = std::move(response.body);
    data = &provider;
  }
  stream.advance(stream.request_ended ? Phase::Answering : Phase::Draining);
  int rv = nghttp2_submit_response(session_, stream.id(), nva.data(), nva.size(), data);
  if (rv != 0) {
    base::log_debug(kTarget, "HTTP/2 response not submitted: {}", nghttp2_strerror(rv));
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id(), NGHTTP2_INTERNAL_ERROR);
    if (stream.body) stream.body->stop();
    stream.body.reset();
    stream.source.reset();
    std::string().swap(stream.out);
    stream.answer.reset();
  } else if (stream.source) {
    if (!sending()) started_sending();
    stream.counted_source = true;
    ++sources_;
    asio::co_spawn(
        socket_.get_executor(),
        pump_source(shared_from_this(), stream.ref(), stream.source, stream.wake_timer()),
        asio::detached);
  } else if (stream.body) {
    if (stopping_) stream.body->stop();
    ++pumps_;
    note_activity();
    asio::co_spawn(socket_.get_executor(),
                   pump_body(shared_from_this(), stream.ref(), stream.body, stream.wake_timer()),
                   asio::detached);
  } else if (stream.unsent() > 0) {
    if (!sending()) started_sending();
    stream.counted_unsent = stream.unsent();
    unsent_ += stream.counted_unsent;
  }
  kick();
}

void Session::resume(std::int32_t id) {
  if (!session_) return;
  nghttp2_session_resume_data(session_, id);
  kick();
}

void Session::end_source(Stream& stream) {
  if (!stream.counted_source) return;
  stream.counted_source = false;
  --sources_;
  wake_starter();
}

ssize_t Session::read_callback(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buffer,
                               std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
                               void* user_data) {
  Session& session = *static_cast<Session*>(user_data);
  Stream* stream = session.table_.find(stream_id);
  if (!stream) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  return session.read_answer(*stream, buffer, length, flags);
}

ssize_t Session::read_answer(Stream& stream, std::uint8_t* buffer, std::size_t length,
                             std::uint32_t* flags) {
  const std::size_t n = std::min(length, stream.unsent());
  if (n > 0) std::memcpy(buffer, stream.out.data() + stream.offset, n);
  stream.offset += n;
  if (n > 0) {
    last_taken_ = Clock::now();
    ledger_->drained(Pool::Answers, n, last_taken_);
    // What the client has taken is no longer held for it.
    stream.answer.shrink_to(stream.unsent());
  }
  if (stream.counted_unsent > 0) {
    const std::size_t taken = std::min(n, stream.counted_unsent);
    stream.counted_unsent -= taken;
    unsent_ -= taken;
    wake_starter();
  }
  if (stream.source && stream.unsent() == 0) {
    // A sent piece is given back at once; the next is made on demand.
    std::string().swap(stream.out);
    stream.offset = 0;
    if (stream.failed && n == 0) {
      end_source(stream);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    if (stream.body_ended && !stream.failed) {
      end_source(stream);
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    stream.wanted = true;
    stream.wake();
    return n == 0 ? static_cast<ssize_t>(NGHTTP2_ERR_DEFERRED) : static_cast<ssize_t>(n);
  }
  if (stream.unsent() == 0) {
    stream.out.clear();
    stream.offset = 0;
    stream.wake();
    if (!stream.body || stream.body_ended) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    if (n == 0) return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

// Sends a streamed body's pieces as they come, holding at most
// kMaxPendingBytes of them unsent. Counted among the pumps, which keep the
// connection from being ended as idle, until it ends, however it ends.
asio::awaitable<void> Session::pump_body(std::shared_ptr<Session> self, StreamRef ref,
                                         std::shared_ptr<BodyStream> body,
                                         std::shared_ptr<asio::steady_timer> wake) {
  Lowered counted{*self, self->pumps_};
  try {
    for (;;) {
      Stream* stream = self->find_live(ref);
      if (!stream) break;
      if (stream->unsent() >= kMaxPendingBytes) {
        co_await sleep_until_woken(*wake);
        continue;
      }
      std::optional<std::string> piece = co_await body->next();
      stream = self->find_live(ref);
      if (!piece || !stream) break;
      stream->out += *piece;
      self->hold_unsent(*stream, piece->size());
      self->resume(ref.id);
    }
  } catch (const std::exception& error) {
    base::log_debug(kTarget, "HTTP/2 streamed answer failed: {}", error.what());
  }
  body->stop();
  if (Stream* stream = self->find_live(ref)) {
    stream->body_ended = true;
    self->resume(ref.id);
  }
}

// Makes the source's pieces one at a time, each once nghttp2 has asked for
// data and the piece before has been taken. Not counted among the pumps:
// like a fixed body, an answer the client does not take keeps no
// connection open. A source that fails has its stream reset.
asio::awaitable<void> Session::pump_source(std::shared_ptr<Session> self, StreamRef ref,
                                           std::shared_ptr<BodySource> source,
                                           std::shared_ptr<asio::steady_timer> wake) {
  for (;;) {
    Stream* stream = self->find_live(ref);
    if (!stream || stream->body_ended) co_return;
    if (!stream->wanted || stream->unsent() > 0) {
      co_await sleep_until_woken(*wake);
      continue;
    }
    stream->wanted = false;
    std::optional<std::string> piece;
    bool failed = false;
    try {
      piece = co_await source->next();
    } catch (const std::exception& error) {
      base::log_debug(kTarget, "HTTP/2 answer source failed: {}", error.what());
      failed = true;
    }
    stream = self->find_live(ref);
    if (!stream) co_return;
    if (failed || !piece || piece->empty() || piece->size() > stream->source_left) {
      stream->failed = true;
      stream->body_ended = true;
    } else {
      stream->source_left -= piece->size();
      stream->body_ended = stream->source_left == 0;
      stream->out = std::move(*piece);
      self->hold_unsent(*stream, stream->out.size());
    }
    self->resume(ref.id);
  }
}

}  // namespace ormelk::api::h2
