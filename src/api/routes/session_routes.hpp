// The session routes: listing, reading, limit, update and deletion of
// sessions; their messages, message content, appended messages, agent
// summaries, transcript lines, in-session search and markers. Every handler
// serves the database and the in-memory store; a database failure answers
// 500 with the database's own message, never a success.
#pragma once

#include "api/routes/app_state.hpp"

#include <boost/asio/awaitable.hpp>

namespace ormelk::api {

// Registers every session route on `router` (under /api, behind the key).
void register_session_routes(Router& router, const SharedAppState& state);

#define ORMELK_SESSION_HANDLER(name)                                                    \
  boost::asio::awaitable<HttpResponse> name(const AppState& state, HttpRequest request, \
                                            PathParams params)

ORMELK_SESSION_HANDLER(list_sessions);            // GET /sessions
ORMELK_SESSION_HANDLER(get_session_limit);        // GET /sessions/limit
ORMELK_SESSION_HANDLER(get_session);              // GET /sessions/:id
ORMELK_SESSION_HANDLER(update_session);           // PATCH /sessions/:id
ORMELK_SESSION_HANDLER(delete_session);           // DELETE /sessions/:id
ORMELK_SESSION_HANDLER(list_session_messages);    // GET /sessions/:id/messages
ORMELK_SESSION_HANDLER(get_message_content);      // GET /sessions/:id/messages/:seq/content
ORMELK_SESSION_HANDLER(append_session_messages);  // POST /sessions/:id/messages/append
ORMELK_SESSION_HANDLER(update_agent_summary);     // POST /sessions/:id/agent-summary
ORMELK_SESSION_HANDLER(get_session_bytes);        // GET /sessions/:id/bytes
ORMELK_SESSION_HANDLER(search_session_messages);  // GET /sessions/:id/search
ORMELK_SESSION_HANDLER(list_session_markers);     // GET /sessions/:id/markers
ORMELK_SESSION_HANDLER(delete_marker);            // DELETE /markers/:id

#undef ORMELK_SESSION_HANDLER

}  // namespace ormelk::api
