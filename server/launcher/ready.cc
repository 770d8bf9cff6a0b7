// Readiness probe: one GET on a fresh connection with a 400 ms limit over
// resolving, connecting, sending and reading; at most 128 body bytes are read.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "launcher/bind.h"
#include "main/server.h"

namespace kovira {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kProbeLimit = std::chrono::milliseconds(400);
constexpr std::size_t kBodyLimit = 128;
constexpr std::string_view kReadyPath = "/__kovira/installed-app-ready";

// Host and port of "http://host[:port]" (anything after the authority is ignored).
bool splitOrigin(std::string_view origin, std::string& hostPort, std::string& host, std::string& port) {
  constexpr std::string_view scheme = "http://";
  if (origin.substr(0, scheme.size()) != scheme) return false;
  std::string_view authority = origin.substr(scheme.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.empty()) return false;
  hostPort = std::string(authority);
  std::string_view h = authority, p = "80";
  if (authority.front() == '[') {  // [v6]:port
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    h = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      p = after.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    h = authority.substr(0, colon);
    p = authority.substr(colon + 1);
  }
  if (h.empty() || p.empty()) return false;
  host = std::string(h);
  port = std::string(p);
  return true;
}

// One exchange driven by callbacks on a private io_context; the timer closes
// the socket when the limit passes, which ends whatever is pending.
struct Probe {
  asio::io_context io;
  tcp::socket socket{io};
  asio::steady_timer timer{io};
  bhttp::request<bhttp::empty_body> request;
  beast::flat_buffer buffer{16 * 1024};
  bhttp::response_parser<bhttp::string_body> parser;
  bool finished = false;
  bool answered = false;

  void stop() {
    finished = true;
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    timer.cancel();
  }

  void start(const tcp::endpoint& endpoint) {
    timer.expires_after(kProbeLimit);
    timer.async_wait([this](error_code ec) {
      if (!ec && !finished) stop();
    });
    socket.async_connect(endpoint, [this](error_code ec) { connected(ec); });
  }

  void connected(error_code ec) {
    if (ec || finished) return stop();
    bhttp::async_write(socket, request, [this](error_code e, std::size_t) {
      if (e || finished) return stop();
      parser.body_limit(kBodyLimit);
      bhttp::async_read(socket, buffer, parser, [this](error_code e2, std::size_t) {
        if (!e2 && !finished) {
          const auto& answer = parser.get();
          answered = answer.result_int() == 200 && answer.body() == kIdentity;
        }
        stop();
      });
    });
  }
};

// The endpoint of a literal address (or "localhost"): no name look-up, so the
// probe cannot wait on a resolver beyond its limit.
bool endpointOf(const std::string& host, const std::string& port, tcp::endpoint& out) {
  unsigned number = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<unsigned>(c - '0');
    if (number > 65535) return false;
  }
  error_code ec;
  auto address = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
  if (ec) return false;
  out = tcp::endpoint(address, static_cast<unsigned short>(number));
  return true;
}

}  // namespace

bool ready(const std::string& origin) {
  std::string hostPort, host, port;
  tcp::endpoint endpoint;
  if (!splitOrigin(origin, hostPort, host, port) || !endpointOf(host, port, endpoint)) return false;
  try {
    auto probe = std::make_unique<Probe>();
    probe->request.method(bhttp::verb::get);
    probe->request.target(std::string(kReadyPath));
    probe->request.version(11);
    probe->request.set(bhttp::field::host, hostPort);
    probe->request.keep_alive(false);  // "Connection: close"
    probe->start(endpoint);
    probe->io.run();
    return probe->answered;
  } catch (...) {
    // An allocation or socket set-up failure counts as no answer.
    return false;
  }
}

}  // namespace kovira
