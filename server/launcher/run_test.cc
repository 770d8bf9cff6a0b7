// The start-up sequence in this process: a request that is still in progress
// when the shutdown's grace runs out keeps a working Server after run returns.
#include "launcher/run.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "launcher/bind.h"
#include "support/testing.h"

namespace kovira {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

std::string tokenOf(std::uint16_t port) {
  auto cookie = testing::request(port, {"GET", "/", {}, {}}).header("Set-Cookie").value_or("");
  const auto eq = cookie.find('=');
  return eq == std::string::npos ? "" : cookie.substr(eq + 1, cookie.find(';') - eq - 1);
}

TEST(Run, ARequestOutlastingTheShutdownKeepsItsServer) {
  testing::TempDir temp;
  const std::string root = temp.file("root"), data = temp.file("data");
  std::filesystem::create_directories(root);
  testing::stageWorkspace(root);
  const std::uint16_t port = testing::freePort();
  const std::string origin = originOf(port);

  std::optional<Result<int>> result;
  std::thread runner([&] {
    result = run({"--root", root, "--data", data, "--port", std::to_string(port), "--no-browser"});
  });
  for (int i = 0; i < 600 && !ready(origin); ++i) std::this_thread::sleep_for(50ms);  // up to 30 s on a loaded machine
  const std::string token = tokenOf(port);
  ASSERT_EQ(token.size(), 32u);

  // A narration request whose body stops after its first byte: it stays in
  // progress through the whole grace of the shutdown.
  const std::string body = R"({"clips":[{"mediaId":"0123456789abcdef0123456789abcdef"}]})";
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  asio::write(socket, asio::buffer("POST /__studio_combine_audio HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                   "\r\nX-Kovira-Token: " + token + "\r\nExpect: 100-continue\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n"));
  // The interim answer comes once the route reads the body: the request is in
  // progress before the quit is asked for.
  std::string interim;
  asio::read_until(socket, asio::dynamic_buffer(interim), "\r\n\r\n");
  ASSERT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  asio::write(socket, asio::buffer(body.substr(0, 1)));

  auto quit = testing::request(port, {"POST", "/__kovira/quit", {{"X-Kovira-Token", token}}, {}});
  EXPECT_EQ(quit.status, 200);
  runner.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(*result) << result->error().message;
  EXPECT_EQ(**result, 0);

  // run has returned; the request goes on and looks its clip up in the catalogue.
  asio::write(socket, asio::buffer(body.substr(1)));
  std::string answer;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(answer), ec);
  EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\n\r\nMedia is missing; reopen its portable project or import it again\n"),
            std::string::npos)
      << answer;
}

}  // namespace
}  // namespace kovira
