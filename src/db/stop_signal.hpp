// What may stop a running search before its time budget is spent.
#pragma once

#include <chrono>

#include "runtime/stop_signal.hpp"

namespace ormelk::db {

// The time budget of one search: its statements together may run this
// long.
inline constexpr std::chrono::milliseconds kSearchBudget{2000};

// Stops the searches watching it: the service's shutdown, a client that
// went away.
using StopSignal = runtime::StopSignal;

}  // namespace ormelk::db
