// HTTP/1.1 server on Windows: one event-loop thread (a completion port) takes
// connections and parks those waiting for a request, so an idle connection
// costs a socket and a few hundred bytes; a bounded pool of workers serves
// each request with blocking calls, so a slow handler holds one worker and
// nothing else. Shutdown stops accepting, closes parked connections and waits
// for busy ones.
#include "http/server.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "http/connection.h"
#include "http/worker_pool.h"

namespace kovira::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// Requests served at once; more wait for a worker. Parked connections need none.
constexpr std::size_t kWorkers = 192;
// Connections taken from the listener in one turn of the loop.
constexpr int kAcceptBurst = 64;
// Out of descriptors, the listener is tried again after this pause.
constexpr auto kAcceptPause = std::chrono::milliseconds(20);

struct ServerState;

// One connection as the server tracks it.
struct Link {
  enum class Phase { fresh, idle, active };
  Link(std::shared_ptr<ServerState> s, net::Socket socket, std::string remote);

  std::shared_ptr<ServerState> server;
  Connection connection;  // used by one worker at a time
  // The event loop's handle of the socket and the first header's time limit; loop thread only.
  tcp::socket socket;
  asio::steady_timer firstHeader;
  bool waitingFirst = false;
  // Under the server's `mu`.
  Phase phase = Phase::fresh;
  bool closing = false;  // shut down by the server or ending; the socket's number may soon be reused
  std::list<std::shared_ptr<Link>>::iterator where;
};

struct ServerState final : ConnectionHost {
  Handler handler;
  ServerOptions opts;
  Listener listener;

  asio::io_context io{1};
  // Loop thread only: keeps the loop running until shutdown has closed every connection.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<tcp::acceptor> acceptor;  // loop thread only
  asio::steady_timer acceptPause{io};     // loop thread only
  WorkerPool pool{kWorkers};

  // Guards the fields below and each link's phase, closing flag and place in
  // `links`; held only for those few steps, never across I/O or a handler.
  std::mutex mu;
  std::condition_variable changed;
  std::atomic<bool> shuttingDown{false};  // written under `mu`
  bool serving = false;                   // serve() has not returned yet
  bool accepting = false;                 // the loop still takes connections
  bool looping = false;                   // the loop thread was started
  Error acceptError;
  std::list<std::shared_ptr<Link>> links;

  const ServerOptions& options() const override { return opts; }
  void handle(Request& r, ResponseWriter& w) override { handler(r, w); }
  bool stopping() const override { return shuttingDown.load(); }
  // Waiting on the worker spares the loop's hand-over for a client that sends at once.
  int stayAfterAnswer() const override { return 30; }
};

Link::Link(std::shared_ptr<ServerState> s, net::Socket fd, std::string remote)
    : server(std::move(s)), connection(*server, fd, std::move(remote)), socket(server->io), firstHeader(server->io) {}

thread_local ServerState* currentServer = nullptr;

void acceptNext(const std::shared_ptr<ServerState>& s);
void resume(const std::shared_ptr<Link>& link);
void finish(const std::shared_ptr<Link>& link, bool linger);

// Loop thread: lets the loop end once shutdown has nothing left to wait for.
void maybeStop(ServerState& s) {
  {
    std::lock_guard lock(s.mu);
    if (!s.shuttingDown || s.accepting || !s.links.empty()) return;
  }
  s.work.reset();
}

// Loop thread: closes the listener and lets serve() return.
void endAccepting(ServerState& s, Error error) {
  error_code ignored;
  if (s.acceptor && s.acceptor->is_open()) s.acceptor->close(ignored);
  s.acceptPause.cancel();
  {
    std::lock_guard lock(s.mu);
    if (!s.accepting) return;
    s.accepting = false;
    s.acceptError = std::move(error);
  }
  s.changed.notify_all();
  maybeStop(s);
}

// Loop thread: ends the waits of the parked connections that shutdown closed;
// a socket shut down under a pending wait need not end that wait everywhere.
void cancelParked(ServerState& s) {
  std::vector<std::shared_ptr<Link>> parked;
  {
    std::lock_guard lock(s.mu);
    for (const auto& link : s.links)
      if (link->closing && link->phase != Link::Phase::active) parked.push_back(link);
  }
  error_code ignored;
  for (const auto& link : parked)
    if (link->socket.is_open()) link->socket.cancel(ignored);
}

// Loop thread: hands the connection to a worker.
void wake(const std::shared_ptr<Link>& link) {
  if (link->waitingFirst) {
    link->waitingFirst = false;
    link->firstHeader.cancel();
  }
  link->server->pool.post([link] { resume(link); });
}

// Loop thread: waits for the next request's first byte (or the client's hang-up).
void waitForRequest(const std::shared_ptr<Link>& link) {
  {
    // Shut down while it was being parked: the worker ends it.
    std::lock_guard lock(link->server->mu);
    if (link->closing) return wake(link);
  }
  if (!link->socket.is_open()) {
    error_code ec;
    link->socket.assign(tcp::v4(), static_cast<tcp::socket::native_handle_type>(link->connection.socket()), ec);
    if (ec) {
      link->server->pool.post([link] { finish(link, false); });
      return;
    }
  }
  // The loop sees readiness as edges: bytes that came before the wait began
  // would not wake it, so they are looked for first. Bytes that come later
  // wake the loop, which does not look for events while it runs this.
  if (net::waitReadable(link->connection.socket(), 0) != 0) return wake(link);
  link->socket.async_wait(tcp::socket::wait_read, [link](const error_code&) { wake(link); });
}

// Loop thread: tracks a connection whose socket the loop holds and waits for its first request.
void track(const std::shared_ptr<ServerState>& s, const std::shared_ptr<Link>& link) {
  error_code ec;
  {
    std::lock_guard lock(s->mu);
    if (!s->shuttingDown) link->where = s->links.insert(s->links.end(), link);
    else link->closing = true;
  }
  if (link->closing) {
    link->socket.close(ec);
    return;
  }
  // A connection that sends nothing is closed when its first header's time is up.
  link->waitingFirst = true;
  link->firstHeader.expires_after(s->opts.headerTimeout);
  link->firstHeader.async_wait([link](const error_code& ec) {
    if (!ec && link->waitingFirst) link->socket.cancel();
  });
  waitForRequest(link);
}

// Windows: the loop's completion port cannot tell when a listener is
// readable, so connections are taken by overlapped accepts, one at a time,
// into sockets the loop already holds.
void acceptNext(const std::shared_ptr<ServerState>& s) {
  if (!s->acceptor->is_open() || s->stopping()) return endAccepting(*s, {});
  auto accepted = std::make_shared<tcp::socket>(s->io);
  s->acceptor->async_accept(*accepted, [s, accepted](const error_code& ec) {
    if (s->stopping() || ec == asio::error::operation_aborted) return endAccepting(*s, {});
    if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset) return acceptNext(s);
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
      // Out of sockets (or memory): try again shortly instead of giving up.
      s->acceptPause.expires_after(kAcceptPause);
      s->acceptPause.async_wait([s](const error_code& waited) {
        if (waited || s->stopping()) return endAccepting(*s, {});
        acceptNext(s);
      });
      return;
    }
    if (ec) return endAccepting(*s, Error{"accept: " + ec.message(), ec.value()});
    error_code ignored;
    const tcp::endpoint peer = accepted->remote_endpoint(ignored);
    const auto fd = static_cast<net::Socket>(accepted->native_handle());
    net::prepareAccepted(fd);
    auto link = std::make_shared<Link>(s, fd, peer.address().to_string() + ":" + std::to_string(peer.port()));
    link->socket = std::move(*accepted);
    track(s, link);
    acceptNext(s);
  });
}

// Worker: ends the connection; the loop closes the socket and forgets it.
void finish(const std::shared_ptr<Link>& link, bool linger) {
  ServerState& s = *link->server;
  {
    // From here on shutdown leaves the socket alone.
    std::lock_guard lock(s.mu);
    link->closing = true;
  }
  if (linger) link->connection.linger();
  asio::post(s.io, [link] {
    ServerState& s = *link->server;
    error_code ignored;
    if (link->socket.is_open()) link->socket.close(ignored);
    else net::closeSocket(link->connection.socket());
    {
      std::lock_guard lock(s.mu);
      s.links.erase(link->where);
    }
    s.changed.notify_all();
    maybeStop(s);
  });
}

// Worker: serves what the connection has to say, then parks or ends it.
void resume(const std::shared_ptr<Link>& link) {
  ServerState& s = *link->server;
  currentServer = &s;
  Connection::Next next = Connection::Next::close;
  bool closed;
  {
    std::lock_guard lock(s.mu);
    closed = link->closing;
    if (!closed) link->phase = Link::Phase::active;
  }
  if (closed) return finish(link, false);
  // The worker's calls block; the loop's wait may have made the socket non-blocking.
  net::makeBlocking(link->connection.socket());
  try {
    next = link->connection.serve();
  } catch (...) {
    // Out of memory or the like: give the connection up.
    next = Connection::Next::close;
  }
  if (next == Connection::Next::park) {
    {
      std::lock_guard lock(s.mu);
      if (!link->closing && !s.shuttingDown) link->phase = Link::Phase::idle;
      else next = Connection::Next::close;
    }
    if (next == Connection::Next::park) {
      asio::post(s.io, [link] { waitForRequest(link); });
      return;
    }
  }
  finish(link, next == Connection::Next::closeLingering);
}

}  // namespace

struct HttpServer::Impl {
  std::shared_ptr<ServerState> state = std::make_shared<ServerState>();
};

HttpServer::HttpServer(Listener listener, Handler handler, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->state->listener = std::move(listener);
  impl_->state->handler = std::move(handler);
  impl_->state->opts = options;
}

HttpServer::~HttpServer() {
  if (!impl_->state->stopping()) shutdown(std::chrono::milliseconds(0));
}

Result<void> HttpServer::serve() {
  std::shared_ptr<ServerState> s = impl_->state;
  std::unique_lock lock(s->mu);
  if (s->shuttingDown) return {};
  if (!s->listener.valid()) return failure("http: Server closed");
  error_code ec;
  s->acceptor.emplace(s->io);
  const std::intptr_t native = s->listener.release();
  s->acceptor->assign(tcp::v4(), static_cast<tcp::acceptor::native_handle_type>(native), ec);
  if (!ec) s->acceptor->non_blocking(true, ec);
  if (ec) {
    if (!s->acceptor->is_open()) net::closeSocket(native);
    s->acceptor.reset();
    return failure("http: " + ec.message());
  }
  s->work.emplace(s->io.get_executor());
  asio::post(s->io, [s] { acceptNext(s); });
  try {
    std::thread([s] {
      for (;;) {
        try {
          s->io.run();
          return;
        } catch (...) {
          // A handler ran out of memory; the loop carries on.
        }
      }
    }).detach();
  } catch (...) {
    s->work.reset();
    s->acceptor.reset();
    return failure("http: no thread for the event loop");
  }
  s->serving = s->accepting = s->looping = true;
  s->changed.wait(lock, [&] { return !s->accepting; });
  s->serving = false;
  s->changed.notify_all();
  if (!s->acceptError.message.empty()) return s->acceptError;
  return {};
}

void HttpServer::shutdown(std::chrono::milliseconds grace) {
  std::shared_ptr<ServerState> s = impl_->state;
  const auto deadline = Clock::now() + grace;
  const bool fromHandler = currentServer == s.get();
  std::unique_lock lock(s->mu);
  if (!s->shuttingDown) {
    s->shuttingDown = true;
    if (s->looping)
      asio::post(s->io, [s] {
        endAccepting(*s, {});
        maybeStop(*s);
      });
  }
  // Serving ends first; the loop closes the listener on its way out.
  s->changed.wait_until(lock, deadline, [&] { return !s->serving; });
  s->listener.close();  // still here when serve() never ran
  // Connections waiting for a request are closed now; busy ones close
  // themselves when their answer is done.
  bool parked = false;
  for (const auto& link : s->links) {
    if (link->phase != Link::Phase::active && !link->closing) {
      link->closing = true;
      parked = true;
      net::shutdownBoth(link->connection.socket());
    }
  }
  // The loop runs until the last link is gone, so this reaches it.
  if (parked) asio::post(s->io, [s] { cancelParked(*s); });
  // A handler that shuts the server down does not wait for itself.
  const std::size_t own = fromHandler ? 1 : 0;
  s->changed.wait_until(lock, deadline, [&] { return s->links.size() <= own; });
}

}  // namespace kovira::http
