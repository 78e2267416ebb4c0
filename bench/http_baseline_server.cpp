// The baseline of the HTTP load benchmark: the smallest sensible Beast server,
// one coroutine per connection on one io_context run by every hardware
// thread, answering fixed bodies with the headers our service sends for them.
//
//   bench_http_baseline PORT /health=health.json /api/config=config.json
//
// Serves 127.0.0.1:PORT until SIGINT or SIGTERM. Unknown paths answer 404.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

using Bodies = std::map<std::string, std::string, std::less<>>;

constexpr const char* kVary =
    "origin, access-control-request-method, access-control-request-headers";

// Answers requests on one connection until it closes or fails. The shared pointer keeps the bodies
// alive for as long as the coroutine, and being const they are read from several threads without a
// lock.
asio::awaitable<void> serve(tcp::socket socket, std::shared_ptr<const Bodies> bodies) {
  beast::tcp_stream stream(std::move(socket));
  // Lives outside the loop because a read may take in bytes of the next pipelined request, which
  // the next turn must still find.
  beast::flat_buffer buffer;
  while (true) {
    http::request<http::string_body> request;
    beast::error_code ec;
    co_await http::async_read(stream, buffer, request,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    http::response<http::string_body> response{http::status::ok, request.version()};
    // The whole target is compared, query included: /health?x=1 does not match /health and gets
    // 404.
    auto found = bodies->find(request.target());
    if (found == bodies->end()) {
      response.result(http::status::not_found);
    } else {
      response.set(http::field::content_type, "application/json");
      response.body() = found->second;
    }
    response.set(http::field::vary, kVary);
    response.keep_alive(request.keep_alive());
    // Sets Content-Length from the body, so it must follow the body's assignment. A 404 goes out
    // with length 0, which lets the client reuse the connection.
    response.prepare_payload();
    co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !response.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

// The acceptor is a plain pointer to main's local, which stays in scope while the context runs.
asio::awaitable<void> accept(tcp::acceptor* acceptor, std::shared_ptr<const Bodies> bodies) {
  while (true) {
    beast::error_code ec;
    // Each connection gets a strand of its own, so its steps never run at the same time although
    // many threads run the context.
    tcp::socket socket = co_await acceptor->async_accept(
        asio::make_strand(acceptor->get_executor()), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) break;
    if (ec) continue;
    // Fetched before the socket is moved, since the order in which call arguments are evaluated is
    // not fixed.
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve(std::move(socket), bodies), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: " << argv[0] << " PORT PATH=BODY_FILE...\n";
    return 2;
  }
  auto bodies = std::make_shared<Bodies>();
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    // Splits at the first '=', so a file name may contain more of them. A path given twice keeps
    // the last body.
    auto eq = arg.find('=');
    if (eq == std::string::npos) {
      std::cerr << "not PATH=BODY_FILE: " << arg << "\n";
      return 2;
    }
    std::ifstream file(arg.substr(eq + 1), std::ios::binary);
    if (!file) {
      std::cerr << "cannot read " << arg.substr(eq + 1) << "\n";
      return 2;
    }
    std::ostringstream text;
    text << file.rdbuf();
    (*bodies)[arg.substr(0, eq)] = text.str();
  }

  // hardware_concurrency may return 0 when the count is unknown.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  asio::io_context context(static_cast<int>(threads));
  tcp::acceptor acceptor(context);
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                               static_cast<unsigned short>(std::stoi(argv[1])));
  acceptor.open(endpoint.protocol());
  // Must come before bind to let a restarted server take the port while old connections linger.
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);

  asio::signal_set signals(context, SIGINT, SIGTERM);
  // Stopping makes every run() return without waiting for replies still in progress.
  signals.async_wait([&](const beast::error_code&, int) { context.stop(); });
  asio::co_spawn(context, accept(&acceptor, bodies), asio::detached);

  std::vector<std::thread> workers;
  // Starts at 1 because the main thread runs the context too: 8 threads mean 7 workers. The signal
  // wait and the accept loop are queued first, as run() returns at once when there is no work.
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&] { context.run(); });
  context.run();
  for (auto& worker : workers) worker.join();
  return 0;
}
