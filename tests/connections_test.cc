// The service's connections through the real executable: many idle
// kept-alive connections cost no thread each and leave the readiness route
// answering, a lack of descriptors only delays accepting, and request bodies
// in a transfer coding other than chunked are refused.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testing.h"

namespace kovira::testing {
namespace {

using namespace std::chrono_literals;

const char* const kReadyPath = "/__kovira/installed-app-ready";

// A kept-alive raw connection that asks for the readiness route.
class KeptAlive {
 public:
  explicit KeptAlive(std::uint16_t port) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~KeptAlive() {
    if (fd_ >= 0) ::close(fd_);
  }
  KeptAlive(const KeptAlive&) = delete;
  KeptAlive& operator=(const KeptAlive&) = delete;

  bool connected() const { return connected_; }
  bool ask() {
    const std::string bytes = std::string("GET ") + kReadyPath + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(port_) + "\r\n\r\n";
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // The body of one answer (by its length), or empty text when none came in time.
  std::string answer(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const std::size_t head = buffer_.find("\r\n\r\n");
      if (head != std::string::npos) {
        const std::size_t at = buffer_.find("Content-Length: ");
        const std::size_t length = at < head ? std::stoul(buffer_.substr(at + 16)) : 0;
        if (buffer_.size() >= head + 4 + length) {
          std::string body = buffer_.substr(head + 4, length);
          buffer_.erase(0, head + 4 + length);
          return body;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  std::uint16_t port_;
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

int threadsOf(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// Raises this process's descriptor limit as far as it may go; the old limit.
rlimit raiseDescriptorLimit() {
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  rlimit raised = old;
  raised.rlim_cur = old.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &raised);
  return old;
}

const std::string kIdentity = "kovira-desktop-4.1.7";

}  // namespace

TEST(Connections, ManyIdleConnectionsTakeNoThreadEachAndLeaveReadinessAnswering) {
  const rlimit old = raiseDescriptorLimit();
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  const std::size_t count = std::min<std::size_t>(1500, now.rlim_cur > 200 ? now.rlim_cur - 100 : 100);
  Service service;
  std::vector<std::unique_ptr<KeptAlive>> idle;
  for (std::size_t i = 0; i < count; ++i) {
    idle.push_back(std::make_unique<KeptAlive>(service.port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
    ASSERT_TRUE(idle.back()->ask()) << i;
  }
  for (auto& c : idle) ASSERT_EQ(c->answer(30s), kIdentity);
  // Every connection is now idle between requests.
  EXPECT_LT(threadsOf(service.pid()), 300);
  EXPECT_EQ(service.get(kReadyPath).body, kIdentity);
  // Idle time has no limit: the first and the last connection still serve.
  for (auto* c : {idle.front().get(), idle.back().get()}) {
    ASSERT_TRUE(c->ask());
    EXPECT_EQ(c->answer(30s), kIdentity);
  }
  idle.clear();
  ::setrlimit(RLIMIT_NOFILE, &old);
}

TEST(Connections, AcceptingGoesOnOnceADescriptorFrees) {
  // The service starts with few descriptors (the limit is inherited).
  const rlimit old = raiseDescriptorLimit();
  rlimit low = old;
  low.rlim_cur = 64;
  ::setrlimit(RLIMIT_NOFILE, &low);
  std::unique_ptr<Service> service;
  try {
    service = std::make_unique<Service>();
  } catch (...) {
  }
  raiseDescriptorLimit();
  ASSERT_TRUE(service);
  // More connections than the service has descriptors for: the later ones
  // wait in the listener's queue.
  std::vector<std::unique_ptr<KeptAlive>> conns;
  for (int i = 0; i < 100; ++i) {
    conns.push_back(std::make_unique<KeptAlive>(service->port()));
    ASSERT_TRUE(conns.back()->connected()) << i;
    ASSERT_TRUE(conns.back()->ask()) << i;
  }
  for (int i = 0; i < 20; ++i) ASSERT_EQ(conns[i]->answer(10s), kIdentity) << i;
  // The last one waits: the service has no descriptor for it.
  EXPECT_EQ(conns.back()->answer(300ms), "");
  // Closing the others frees descriptors; the last one is taken and answered.
  std::unique_ptr<KeptAlive> last = std::move(conns.back());
  conns.clear();
  EXPECT_EQ(last->answer(20s), kIdentity);
  EXPECT_EQ(service->get(kReadyPath).body, kIdentity);
  EXPECT_TRUE(service->running());
  service.reset();
  ::setrlimit(RLIMIT_NOFILE, &old);
}

TEST(Connections, TransferCodingsOtherThanChunkedAnswer501AndClose) {
  Service service;
  const std::string codings[] = {"gzip, chunked", "identity", "chunked, gzip", "chunked, chunked"};
  for (const auto& coding : codings) {
    const std::string answer =
        rawExchange(service.port(), "POST /__studio_export HTTP/1.1\r\nHost: " + service.host() +
                                        "\r\nTransfer-Encoding: " + coding + "\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
    EXPECT_EQ(answer.substr(0, 28), "HTTP/1.1 501 Not Implemented") << coding;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << coding;
  }
  // The service goes on serving.
  EXPECT_EQ(service.get(kReadyPath).body, kIdentity);
}

}  // namespace kovira::testing
