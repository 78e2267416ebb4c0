// The HTTP/1.1 side of a connection: requests read one after the other,
// each handled by the router and answered (a fixed body, a body made as it
// is sent, or a stream), with the refusals that end a connection answered
// so that the client can read them.
#pragma once

#include "api/http/connection.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <memory>

namespace ormelk::api {

// Serves requests until the connection ends. `buffer` holds what was read
// already (at least the first byte of the first request); its time limit
// runs from then.
boost::asio::awaitable<void> serve_http1(std::shared_ptr<ServerConnection> conn,
                                         std::shared_ptr<const Router> router,
                                         const ServerLimits& limits,
                                         boost::beast::flat_buffer* buffer);

}  // namespace ormelk::api
