// HTTP/1.1 server on Linux: one epoll set holds the listener and every
// connection that waits for a request, and a few threads wait on it. Each
// descriptor is armed for one event at a time, so whichever thread takes a
// ready connection owns it: it serves the connection's requests with blocking
// calls, then hands the connection back to the set. Under load the threads
// find the next event ready instead of sleeping and waking for each request.
// A watcher starts another thread whenever one is held by a slow handler,
// and more while all are busy, up to a bound; extra threads leave when the
// load eases. An idle connection costs a socket and a few hundred bytes.
// Shutdown stops accepting, closes waiting connections and waits for busy ones.
#include "http/server.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "http/connection.h"

namespace kovira::http {
namespace {

using Clock = std::chrono::steady_clock;

// Threads at most, busy and waiting together.
constexpr std::size_t kThreads = 192;
// Threads kept free to take events: waiting, or on a request for less than
// `kStuck`. Enough to keep a few cores busy under load, few enough that each
// mostly finds its next event ready instead of sleeping until one comes.
constexpr std::size_t kCore = 3;
// A thread on one event for longer than this is taken to be held by a slow
// handler or client once it waits (a thread that the machine's other work
// keeps from running is not held), and after `kLong` whatever it does; the
// watcher looks this often.
constexpr auto kStuck = std::chrono::milliseconds(2);
constexpr auto kLong = std::chrono::milliseconds(50);
constexpr auto kWatchEvery = std::chrono::milliseconds(1);
// Out of each `kWindow` looks: when every free thread was busy at nine in ten
// of them, one more thread is started, up to half the machine's processors;
// when at fewer than half, one of the extra threads leaves. A thread beyond
// the core that has had nothing to do for `kIdleMs` leaves too.
constexpr int kWindow = 50;
constexpr int kIdleMs = 10'000;
// Connections taken from the listener in one turn.
constexpr int kAcceptBurst = 64;
// Out of descriptors, the listener is tried again after this pause.
constexpr auto kAcceptPause = std::chrono::milliseconds(20);

struct ServerState;

// One connection as the server tracks it.
struct Link {
  Link(ServerState& s, net::Socket socket, std::string remote);

  Connection connection;  // used by the one thread that took the connection's event
  Clock::time_point firstBy;  // when a connection that has sent nothing is closed
  // Under the server's `mu`.
  bool fresh = true;    // waiting for its first request
  bool active = false;  // a thread has it
  bool closing = false;  // shut down by the server or ending; the socket's number may soon be reused
  std::list<std::shared_ptr<Link>>::iterator where;
};

struct ServerState final : ConnectionHost {
  Handler handler;
  ServerOptions opts;
  Listener listener;

  // The set, a timer for first-header limits and the accept pause, and an
  // event that, once written, wakes every thread for good: the server ended.
  int epoll = -1, timer = -1, ended = -1;
  int listenFd = -1;  // under `acceptMu`
  // Held while connections are taken and while the listener closes, so a
  // listener is never used after its number was given back.
  std::mutex acceptMu;

  // Guards the fields below and each link's flags and place in `links`; held
  // only for those few steps, never across I/O or a handler.
  std::mutex mu;
  std::condition_variable changed;
  std::atomic<bool> shuttingDown{false};  // written under `mu`
  bool serving = false;    // serve() has not returned yet
  bool accepting = false;  // the listener still takes connections
  bool done = false;       // the ended event was written
  std::size_t threads = 0;
  // When each thread took the event it works on, in steady-clock ticks; 0 while it waits.
  std::array<std::atomic<Clock::rep>, kThreads> busySince{};
  std::array<std::atomic<pid_t>, kThreads> threadIds{};  // of the thread in each slot
  std::vector<std::size_t> freeSlots;  // of `busySince`
  std::atomic<std::uint64_t> started{0};  // events taken so far
  std::size_t mostFree = kCore;           // free threads the watcher may keep under load
  std::atomic<std::size_t> retiring{0};   // extra threads asked to leave; written under `mu`
  std::atomic<bool> watcherAsleep{false};
  std::condition_variable watcherWake;
  Error acceptError;
  std::list<std::shared_ptr<Link>> links;
  // Connections that have sent nothing yet, oldest first: their limits fall in this order.
  std::deque<std::weak_ptr<Link>> fresh;
  Clock::time_point acceptAgain{};  // set while accepting pauses

  ~ServerState() override {
    for (int fd : {epoll, timer, ended})
      if (fd >= 0) ::close(fd);
  }

  const ServerOptions& options() const override { return opts; }
  void handle(Request& r, ResponseWriter& w) override { handler(r, w); }
  bool stopping() const override { return shuttingDown.load(); }
  int stayAfterAnswer() const override { return 0; }
};

Link::Link(ServerState& s, net::Socket fd, std::string remote)
    : connection(s, fd, std::move(remote)), firstBy(Clock::now() + s.opts.headerTimeout) {}

// Tags of the set's own descriptors; a connection's event carries its link.
char listenerTag, timerTag, endedTag;

thread_local ServerState* currentServer = nullptr;

void work(std::shared_ptr<ServerState> s, std::size_t slot);

// Adds `fd` to the set or arms it again, for one event that carries `tag`.
bool arm(ServerState& s, int op, int fd, void* tag) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.ptr = tag;
  return ::epoll_ctl(s.epoll, op, fd, &ev) == 0;
}

// Under `mu`: starts one more thread, if the bound allows.
void addThread(const std::shared_ptr<ServerState>& s) {
  if (s->freeSlots.empty()) return;
  const std::size_t slot = s->freeSlots.back();
  try {
    std::thread([s, slot] { work(s, slot); }).detach();
  } catch (...) {
    // No thread to be had now: the running ones carry on.
    return;
  }
  s->freeSlots.pop_back();
  ++s->threads;
}

// True when the thread is not running or ready to run: it waits for
// something (a client, a child, a lock), so another must take its place.
bool waiting(pid_t thread) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(thread));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[512];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return false;
  // "<id> (<name>) <state> ...": the name may hold any byte, the state follows its last ')'.
  const std::string_view stat(text, static_cast<std::size_t>(n));
  const std::size_t close = stat.rfind(')');
  return close != std::string_view::npos && close + 2 < stat.size() && stat[close + 2] != 'R';
}

// Keeps `kCore` threads free: while some thread is on an event that may yet
// turn out slow, looks every millisecond for threads held (see `kStuck`) and
// starts one more while too few are left; adds and retires free threads by
// how often all were busy (see `kWindow`); sleeps until a thread takes an
// event otherwise.
void watch(std::shared_ptr<ServerState> s) {
  const auto stuck = std::chrono::duration_cast<Clock::duration>(kStuck).count();
  const auto long_ = std::chrono::duration_cast<Clock::duration>(kLong).count();
  // The event (by its start) each slot's thread was last found held on.
  std::array<Clock::rep, kThreads> heldOn{};
  int looks = 0, busyLooks = 0;
  std::unique_lock lock(s->mu);
  while (!s->done) {
    const std::uint64_t seen = s->started.load();
    lock.unlock();
    const Clock::rep now = Clock::now().time_since_epoch().count();
    std::size_t held = 0, young = 0;
    for (std::size_t slot = 0; slot < kThreads; ++slot) {
      const Clock::rep at = s->busySince[slot].load(std::memory_order_relaxed);
      if (at == 0) continue;
      if (heldOn[slot] != at && now - at > stuck && (now - at > long_ || waiting(s->threadIds[slot].load())))
        heldOn[slot] = at;
      if (heldOn[slot] == at) ++held;
      else ++young;
    }
    lock.lock();
    const bool few = s->threads < kCore + held;
    const std::size_t free = s->threads > held ? s->threads - held : 0;
    if (young > 0 && young >= free) ++busyLooks;
    if (few) addThread(s);
    if (++looks == kWindow) {
      if (!few && busyLooks * 10 >= kWindow * 9 && free < s->mostFree) addThread(s);
      else if (busyLooks * 2 < kWindow && free > kCore && s->retiring == 0) s->retiring = 1;
      looks = busyLooks = 0;
    }
    if (few || young > 0) {
      s->watcherWake.wait_for(lock, kWatchEvery);
      continue;
    }
    // Said before the last look, so a thread that takes an event either sees it or is seen.
    s->watcherAsleep = true;
    s->watcherWake.wait(lock, [&] { return s->done || s->started.load() != seen; });
    s->watcherAsleep = false;
  }
}

// Under `mu`: once shutdown has nothing left to wait for, wakes every thread to leave.
void maybeEnd(ServerState& s) {
  if (s.done || !s.shuttingDown || s.accepting || !s.links.empty()) return;
  s.done = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(s.ended, &one, sizeof one);
  s.watcherWake.notify_all();
}

// Under `mu`: sets the timer to the earliest first-header limit or the end of an accept pause.
void setTimer(ServerState& s) {
  Clock::time_point next = Clock::time_point::max();
  while (!s.fresh.empty()) {
    auto link = s.fresh.front().lock();
    if (link && link->fresh && !link->closing) {
      next = link->firstBy;
      break;
    }
    s.fresh.pop_front();
  }
  if (s.acceptAgain != Clock::time_point{}) next = std::min(next, s.acceptAgain);
  itimerspec spec{};
  if (next != Clock::time_point::max()) {
    const auto in = std::max<Clock::duration>(next - Clock::now(), std::chrono::microseconds(1));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(in);
    spec.it_value.tv_sec = seconds.count();
    spec.it_value.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(in - seconds).count();
  }
  ::timerfd_settime(s.timer, 0, &spec, nullptr);
}

// Closes the listener and lets serve() return.
void endAccepting(ServerState& s, Error error) {
  {
    std::lock_guard accept(s.acceptMu);
    if (s.listenFd >= 0) {
      net::closeSocket(s.listenFd);
      s.listenFd = -1;
    }
  }
  {
    std::lock_guard lock(s.mu);
    if (s.accepting) {
      s.accepting = false;
      s.acceptError = std::move(error);
    }
    s.acceptAgain = {};
    maybeEnd(s);
  }
  s.changed.notify_all();
}

// Ends the connection: closing the socket also takes it out of the set.
void finish(ServerState& s, const std::shared_ptr<Link>& link, bool linger) {
  {
    // From here on shutdown and the timer leave the socket alone.
    std::lock_guard lock(s.mu);
    link->closing = true;
  }
  if (linger) link->connection.linger();
  net::closeSocket(link->connection.socket());
  {
    std::lock_guard lock(s.mu);
    s.links.erase(link->where);
    maybeEnd(s);
  }
  s.changed.notify_all();
}

// Serves what the connection has to say, then hands it back to the set or ends it.
void serveLink(ServerState& s, Link* raw) {
  std::shared_ptr<Link> link;
  bool closed;
  {
    std::lock_guard lock(s.mu);
    link = *raw->where;
    closed = link->closing;
    link->fresh = false;
    link->active = !closed;
  }
  if (closed) return finish(s, link, false);
  Connection::Next next = Connection::Next::close;
  try {
    next = link->connection.serve();
  } catch (...) {
    // Out of memory or the like: give the connection up.
    next = Connection::Next::close;
  }
  if (next == Connection::Next::park) {
    std::lock_guard lock(s.mu);
    if (!link->closing && !s.shuttingDown) link->active = false;
    else next = Connection::Next::close;
  }
  // Armed again, the connection may be taken by another thread at once.
  if (next == Connection::Next::park && arm(s, EPOLL_CTL_MOD, static_cast<int>(link->connection.socket()), raw))
    return;
  finish(s, link, next == Connection::Next::closeLingering);
}

// Takes what the listener holds; then listens again, or pauses when descriptors run out.
void acceptSome(const std::shared_ptr<ServerState>& s) {
  std::unique_lock accept(s->acceptMu);
  if (s->listenFd < 0) return;
  for (int i = 0; i < kAcceptBurst; ++i) {
    net::Socket fd = net::kNoSocket;
    std::string remote;
    Error error;
    switch (net::acceptOne(s->listenFd, fd, remote, error)) {
      case net::AcceptOutcome::accepted: {
        // Not made together with its count: the `fresh` queue's weak
        // references would keep a closed link's memory until its limit.
        std::shared_ptr<Link> link(new Link(*s, fd, std::move(remote)));
        std::lock_guard lock(s->mu);
        if (s->shuttingDown || !arm(*s, EPOLL_CTL_ADD, static_cast<int>(fd), link.get())) {
          net::closeSocket(fd);
          break;
        }
        // Added to the set, its event may already be taken: the link is in `links` by then.
        link->where = s->links.insert(s->links.end(), link);
        s->fresh.push_back(link);
        if (s->fresh.size() == 1) setTimer(*s);
        break;
      }
      case net::AcceptOutcome::retry: break;
      case net::AcceptOutcome::none: i = kAcceptBurst; break;
      case net::AcceptOutcome::shortOfResources: {
        // A connection that closes frees a descriptor: try again shortly instead of giving up.
        std::lock_guard lock(s->mu);
        s->acceptAgain = Clock::now() + kAcceptPause;
        setTimer(*s);
        return;
      }
      case net::AcceptOutcome::failed:
        accept.unlock();
        return endAccepting(*s, std::move(error));
    }
  }
  arm(*s, EPOLL_CTL_MOD, s->listenFd, &listenerTag);
}

// Closes connections whose first header's time is up, and ends an accept pause.
void onTimer(const std::shared_ptr<ServerState>& s) {
  std::uint64_t expirations;
  [[maybe_unused]] const auto got = ::read(s->timer, &expirations, sizeof expirations);
  bool listen = false;
  {
    std::lock_guard lock(s->mu);
    const auto now = Clock::now();
    while (!s->fresh.empty()) {
      auto link = s->fresh.front().lock();
      if (link && link->fresh && !link->closing) {
        if (link->firstBy > now) break;
        // Its event follows; the thread that takes it ends the connection.
        link->closing = true;
        net::shutdownBoth(link->connection.socket());
      }
      s->fresh.pop_front();
    }
    if (s->acceptAgain != Clock::time_point{} && s->acceptAgain <= now) {
      s->acceptAgain = {};
      listen = true;
    }
    setTimer(*s);
  }
  arm(*s, EPOLL_CTL_MOD, s->timer, &timerTag);
  if (listen) {
    std::lock_guard accept(s->acceptMu);
    if (s->listenFd >= 0) arm(*s, EPOLL_CTL_MOD, s->listenFd, &listenerTag);
  }
}

void work(std::shared_ptr<ServerState> s, std::size_t slot) {
  currentServer = s.get();
  s->threadIds[slot] = ::gettid();
  std::atomic<Clock::rep>& since = s->busySince[slot];
  for (;;) {
    epoll_event ev{};
    const int n = ::epoll_wait(s->epoll, &ev, 1, kIdleMs);
    if (n == 0 || (n > 0 && ev.data.ptr == &endedTag)) {
      std::lock_guard lock(s->mu);
      if (s->done || s->threads > kCore) {
        --s->threads;
        s->freeSlots.push_back(slot);
        return;
      }
      continue;
    }
    if (n < 0) continue;
    since.store(std::max<Clock::rep>(Clock::now().time_since_epoch().count(), 1), std::memory_order_relaxed);
    s->started.fetch_add(1);
    if (s->watcherAsleep.load()) {
      { std::lock_guard lock(s->mu); }  // the watcher is waiting, not between its look and its wait
      s->watcherWake.notify_one();
    }
    if (ev.data.ptr == &listenerTag) acceptSome(s);
    else if (ev.data.ptr == &timerTag) onTimer(s);
    else serveLink(*s, static_cast<Link*>(ev.data.ptr));
    since.store(0, std::memory_order_relaxed);
    if (s->retiring.load(std::memory_order_relaxed) > 0) {
      std::lock_guard lock(s->mu);
      if (s->retiring > 0) {
        --s->retiring;
        --s->threads;
        s->freeSlots.push_back(slot);
        return;
      }
    }
  }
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
  s->epoll = ::epoll_create1(EPOLL_CLOEXEC);
  s->timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  s->ended = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int fd = static_cast<int>(s->listener.native());
  const int flags = ::fcntl(fd, F_GETFL);
  epoll_event endedEvent{};
  endedEvent.events = EPOLLIN;  // stays ready: every thread that waits sees it
  endedEvent.data.ptr = &endedTag;
  if (s->epoll < 0 || s->timer < 0 || s->ended < 0 || flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ||
      !arm(*s, EPOLL_CTL_ADD, s->timer, &timerTag) || ::epoll_ctl(s->epoll, EPOLL_CTL_ADD, s->ended, &endedEvent) != 0 ||
      !arm(*s, EPOLL_CTL_ADD, fd, &listenerTag))
    return systemFailure(errno, "http: ");
  {
    std::lock_guard accept(s->acceptMu);
    s->listenFd = static_cast<int>(s->listener.release());
  }
  for (std::size_t slot = kThreads; slot-- > 0;) s->freeSlots.push_back(slot);
  s->mostFree = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, kCore, kThreads);
  for (std::size_t i = 0; i < kCore; ++i) addThread(s);
  bool watching = s->threads > 0;
  if (watching) {
    try {
      std::thread([s] { watch(s); }).detach();
    } catch (...) {
      watching = false;
    }
  }
  if (!watching) {
    lock.unlock();
    endAccepting(*s, {});
    return failure("http: no thread to serve connections");
  }
  s->serving = s->accepting = true;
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
  {
    std::lock_guard lock(s->mu);
    s->shuttingDown = true;
  }
  endAccepting(*s, {});
  std::unique_lock lock(s->mu);
  s->changed.wait_until(lock, deadline, [&] { return !s->serving; });
  s->listener.close();  // still here when serve() never ran
  // Connections waiting for a request are closed now: the thread that takes
  // each one's event ends it. Busy ones close themselves when their answer is done.
  for (const auto& link : s->links) {
    if (!link->active && !link->closing) {
      link->closing = true;
      net::shutdownBoth(link->connection.socket());
    }
  }
  maybeEnd(*s);
  // A handler that shuts the server down does not wait for itself.
  const std::size_t own = fromHandler ? 1 : 0;
  s->changed.wait_until(lock, deadline, [&] { return s->links.size() <= own; });
}

}  // namespace kovira::http
