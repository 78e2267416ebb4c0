// detect_markers: finds the notable moments of one stored session with the
// AI tool and replaces the session's stored markers with them.
//
// The session's conversation (user and assistant messages without tool
// calls and thinking entries) is cut into chunks of at most 70000 estimated
// tokens; each chunk is searched for candidates (at most 3 searches of a run
// under way at once, results kept in chunk order), then all candidates are
// labelled in one request. The markers are computed first and stored in one
// replacing write afterwards, so a failed detection keeps the old ones.
// Progress goes to the console as "[markers] ..." lines.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ai/cli/ai_call.hpp"
#include "ai/cli/outcome.hpp"
#include "ai/cli/status.hpp"
#include "ai/markers/console_sink.hpp"
#include "ai/markers/types.hpp"

namespace ormelk::ai {

// A session as detection reads it: where its transcript is (the archived
// copy when there is one) and its messages in ascending sequence_num.
struct LoadedMarkerSession {
  std::string transcript_path;
  std::vector<MarkerMessage> messages;
};

// Storage of a detection run. `replace` drops the session's markers and
// stores the given ones in one transaction (all or nothing) and yields the
// number stored.
struct MarkerStore {
  std::function<boost::asio::awaitable<Outcome<LoadedMarkerSession>>(std::string session_id)> load;
  std::function<boost::asio::awaitable<Outcome<std::uint64_t>>(std::string session_id,
                                                               std::vector<DetectedMarker>)>
      replace;
};

struct MarkerDetection {
  AiCall ai;  // empty when no installed AI tool was found
  MarkerStore store;
  ConsoleSink console;
};

// The end of a run. `error` is set when detection failed (no tool, load,
// every search, labelling of a single chunk, or the store); it holds the
// text of the console line without its "[markers] " tag. Otherwise `count`
// is the number of markers stored, 0 also for a session below the size
// floor (whose markers are left alone).
struct MarkerRunResult {
  std::string session_id;
  std::uint64_t count = 0;
  std::optional<std::string> error;
};

boost::asio::awaitable<MarkerRunResult> detect_markers(MarkerDetection job, std::string session_id);

}  // namespace ormelk::ai
