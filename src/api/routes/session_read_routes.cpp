// Reads over one session besides its messages page: the transcript's raw
// lines, the in-session full-text search and the markers.
#include "api/http/body_stream.hpp"
#include "api/routes/session_common.hpp"
#include "api/routes/session_files.hpp"
#include "api/routes/session_requests.hpp"
#include "api/routes/session_routes.hpp"
#include "runtime/blocking.hpp"
#include "store/sessions.hpp"

namespace ormelk::api {

namespace asio = boost::asio;
using nlohmann::json;
using namespace session_detail;

namespace {

// The lines answer is made in pieces of about this size as the connection
// sends it; a body no larger is made whole at once.
constexpr std::size_t kPieceBytes = 64 * 1024;

// Writes a measured lines body again, one piece per call, on the blocking
// pool.
class TranscriptLinesSource final : public BodySource {
 public:
  // The size is copied out first and the opened file is then moved into the shared state, so the
  // body passed in is spent afterwards.
  explicit TranscriptLinesSource(TranscriptLinesBody body)
      : size_(body.size),
        state_(std::make_shared<State>(std::move(body.file), body.offset, body.end)) {}

  // The total measured before streaming began; it does not shrink as pieces are taken.
  std::uint64_t size() const override { return size_; }

  // Gives nullopt both when the writer has nothing left and when a write fails, dropping whatever
  // the failed call had put in the piece. The two cases differ only in whether the pieces so far
  // add up to size().
  asio::awaitable<std::optional<std::string>> next() override {
    // The job captures the shared state and not `this`, so the source may be destroyed while the
    // job still runs on the pool.
    auto job = [state = state_]() -> std::optional<std::string> {
      std::string piece;
      if (state->writer.write(piece, kPieceBytes) == TranscriptLinesWriter::Outcome::Failed ||
          piece.empty()) {
        return std::nullopt;
      }
      return piece;
    };
    co_return co_await runtime::run_blocking(std::move(job));
  }

 private:
  // Shared with a write still running on the pool when the answer is dropped.
  struct State {
    // The writer is built from the member `file`, because the parameter `opened` has already been
    // moved from at that point.
    State(std::shared_ptr<const platform::RegularFile> opened, std::int64_t offset,
          std::uint64_t end)
        : file(std::move(opened)), writer(*file, offset, end) {}
    // Must stay declared before `writer`: members are built in this order and destroyed in
    // reverse, so the file is there for the writer's whole life.
    std::shared_ptr<const platform::RegularFile> file;
    TranscriptLinesWriter writer;
  };

  std::uint64_t size_;
  // The writer's position lives here and no lock guards it, so one next() has to finish before
  // another starts.
  std::shared_ptr<State> state_;
};

}  // namespace

// Looks up the session's file path in the store, then has the lines measured from that file. A
// small body is sent whole, a larger one through TranscriptLinesSource.
asio::awaitable<HttpResponse> get_session_bytes(const AppState& state, HttpRequest request,
                                                PathParams params) {
  auto id_read = read_path_utf8(params, "id");
  if (auto* refusal = std::get_if<HttpResponse>(&id_read)) co_return std::move(*refusal);
  std::string id = std::get<std::string>(std::move(id_read));
  auto query = read_query(kSessionBytesQuery, request.query());
  if (auto* refusal = std::get_if<HttpResponse>(&query)) co_return std::move(*refusal);
  const std::int64_t offset = std::get<json>(query).value("offset", std::int64_t{0});

  auto find = answered(store::session_file_path(state.store, id));
  // The result has two layers: an HttpResponse means the store call failed, while an empty
  // optional means it worked but found no path, which becomes the 404.
  auto found = co_await std::move(find);
  if (auto* failure = std::get_if<HttpResponse>(&found)) co_return std::move(*failure);
  auto& stored = std::get<std::optional<std::string>>(found);
  if (!stored) co_return error_response(404, kSessionNotFound);
  std::string path = std::move(*stored);

  // File work runs on the blocking pool so that it does not hold up the coroutine's thread. The
  // path is captured by copy, and kPieceBytes is the limit up to which the body comes back whole.
  auto prepare = [path, offset] { return prepare_transcript_lines(path, offset, kPieceBytes); };
  std::optional<TranscriptLinesBody> body = co_await runtime::run_blocking(std::move(prepare));
  if (!body) co_return error_response(500, "Failed to read session file");
  if (body->whole) co_return json_text_response(200, std::move(*body->whole));
  // The text stays empty because the bytes come from `source`, which is set next.
  HttpResponse response = json_text_response(200, std::string());
  response.source = std::make_shared<TranscriptLinesSource>(std::move(*body));
  co_return response;
}

asio::awaitable<HttpResponse> search_session_messages(const AppState& state, HttpRequest request,
                                                      PathParams params) {
  auto id_read = read_path_utf8(params, "id");
  if (auto* refusal = std::get_if<HttpResponse>(&id_read)) co_return std::move(*refusal);
  std::string id = std::get<std::string>(std::move(id_read));
  auto query = read_query(kSessionSearchQuery, request.query());
  if (auto* refusal = std::get_if<HttpResponse>(&query)) co_return std::move(*refusal);
  // Refers into `query`, which must therefore outlive every use of `fields`.
  const json& fields = std::get<json>(query);

  std::string q = fields.at("q").get<std::string>();
  const std::int64_t limit = fields.value("limit", std::int64_t{50});
  auto task = answered(store::search_session(state.store, std::move(q), std::move(id), limit,
                                             request.watch_client()));
  auto outcome = co_await std::move(task);
  if (auto* failure = std::get_if<HttpResponse>(&outcome)) co_return std::move(*failure);
  auto& hits = std::get<store::SearchHits>(outcome);
  json body = json::object();
  body["results"] = std::move(hits.results);
  // Without a total the key is left out of the reply instead of being sent as null.
  if (hits.total) body["total"] = *hits.total;
  co_return json_response(200, body);
}

// There is no 404 of its own here: whatever JSON the store returns is wrapped under "markers", and
// only a refusal or a store failure answers otherwise.
asio::awaitable<HttpResponse> list_session_markers(const AppState& state, HttpRequest,
                                                   PathParams params) {
  auto id_read = read_path_utf8(params, "id");
  if (auto* refusal = std::get_if<HttpResponse>(&id_read)) co_return std::move(*refusal);
  std::string id = std::get<std::string>(std::move(id_read));

  auto task = answered(store::session_markers(state.store, std::move(id)));
  auto outcome = co_await std::move(task);
  if (auto* failure = std::get_if<HttpResponse>(&outcome)) co_return std::move(*failure);
  json body = json::object();
  body["markers"] = std::move(std::get<json>(outcome));
  co_return json_response(200, body);
}

// The id is read as an integer, so a path that does not parse is refused before the store is
// asked.
asio::awaitable<HttpResponse> delete_marker(const AppState& state, HttpRequest, PathParams params) {
  auto id_read = read_path_i64(params, "id");
  if (auto* refusal = std::get_if<HttpResponse>(&id_read)) co_return std::move(*refusal);
  const std::int64_t id = std::get<std::int64_t>(id_read);

  auto task = answered(store::delete_marker(state.store, id));
  auto outcome = co_await std::move(task);
  if (auto* failure = std::get_if<HttpResponse>(&outcome)) co_return std::move(*failure);
  // Both 404 cases differ only in their message. Deleted breaks out to the 204 after the switch,
  // so an enumerator added later needs its own case or it would answer 204 too.
  switch (std::get<store::MarkerDeletion>(outcome)) {
    case store::MarkerDeletion::Deleted:
      break;
    case store::MarkerDeletion::NoSuchMarker:
      co_return error_response(404, "Marker not found");
    case store::MarkerDeletion::NotKept:
      co_return error_response(404, "Not found");
  }
  co_return empty_response(204);
}

}  // namespace ormelk::api
