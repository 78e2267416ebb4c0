// The start-up AI recovery: once per start in HTTP mode, sessions already in
// the database that still lack a title, memories or skills are handed to the
// automatic AI triggering, one after another.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>

#include "ai/job_events.hpp"
#include "ai/queue.hpp"
#include "config/config.hpp"

namespace ormelk::db {
struct Database;
}

namespace ormelk::app {

// What the recovery works with; copies, so it may outlive start-up.
struct RecoveryInputs {
  config::Config config;  // as at start: decides whether the recovery runs
  std::filesystem::path config_path;
  std::shared_ptr<db::Database> db;
  ai::AiEventSink ai_events;
  ai::AiTaskQueue ai_queue;
};

// Does nothing without a database, without an AI provider or with all four
// AI switches off. Otherwise reads the pending sessions (at most 50, newest
// first), logs how many, and for each one whose needs meet the switches logs
// what it triggers and awaits auto_trigger_session on an AutoTrigger of its
// own. Never fails; every line goes to the target "ormelk".
boost::asio::awaitable<void> recover_pending_ai_work(RecoveryInputs inputs);

}  // namespace ormelk::app
