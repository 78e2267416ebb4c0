// The title jobs: run the title steps for one session while holding an AI
// task permit, keep the title, and report TitleStart followed by exactly one
// TitleComplete or TitleError, whatever fails or throws inside. The permit
// is given back when the job ends, after its last report.
//
// The automatic triggering, the title route and the watcher's in-memory
// title trigger run the same jobs; only their log lines differ (`voice`).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "ai/job_events.hpp"
#include "ai/queue.hpp"

namespace ormelk::db {
struct Database;
}
namespace ormelk::ephemeral {
class EphemeralStore;
}

namespace ormelk::ai {

enum class TitleJobVoice {
  AutoTrigger,  // info on success, warn on failure, error on a failed store
  TitleRoute,   // warn on failure, error on a failed store
  Watcher,      // info on success, warn on failure (in-memory sessions)
};

// Database mode: generate_title, then store_ai_title with the time after
// generation. A failed store reports "Failed to store title: {}".
// The tool's runs are registered in `children`.
boost::asio::awaitable<void> db_title_job(std::shared_ptr<db::Database> db, std::string session_id,
                                          AiTaskPermit permit, AiEventSink events,
                                          TitleJobVoice voice,
                                          std::shared_ptr<platform::ChildGroups> children);

// In-memory mode: generate_title_from_text with the text the caller read,
// then the title and its flag go into the in-memory session (into nothing
// when it was evicted meanwhile; TitleComplete all the same).
boost::asio::awaitable<void> ephemeral_title_job(std::shared_ptr<ephemeral::EphemeralStore> store,
                                                 std::string session_id, std::string text,
                                                 AiTaskPermit permit, AiEventSink events,
                                                 TitleJobVoice voice,
                                                 std::shared_ptr<platform::ChildGroups> children);

}  // namespace ormelk::ai
