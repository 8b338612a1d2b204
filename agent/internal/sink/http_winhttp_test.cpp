// What the WinHTTP client adds to the shared contract (http_test.cpp).
#include "agent/internal/sink/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/ingest_server.h"

namespace sorix::sink {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// A line break in a header would start a header line of its own; such a
// post is refused before anything is sent, and the error holds no value.
TEST(WinHttpClientTest, HeaderWithALineBreakIsRefused) {
  testing::IngestServer server;
  ASSERT_TRUE(server.Start());
  auto client = NewHttpClient({});
  const struct {
    const char* name;
    HttpHeader header;
  } cases[] = {
      {"CRLF in a value", {"Authorization", "Bearer k\r\nX-Injected: 1"}},
      {"LF in a value", {"Authorization", "Bearer k\nX-Injected: 1"}},
      {"colon in a name", {"X-A: b", "c"}},
      {"empty name", {"", "c"}},
  };
  for (const auto& c : cases) {
    const std::vector<HttpHeader> headers = {c.header};
    auto got = client->Post(server.BaseURL("/"), headers, "body",
                            steady_clock::now() + 10s);
    ASSERT_FALSE(got) << c.name << " gave status " << *got;
    EXPECT_EQ(got.error().message().find("X-Injected"), std::string::npos)
        << c.name << ": " << got.error().message();
  }
  EXPECT_EQ(server.RequestCount(), 0u);
}

// WinHTTP's own checks stay in force: the client has no CA file option.
TEST(WinHttpClientTest, CaFileIsRefusedRatherThanIgnored) {
  testing::IngestServer server;
  ASSERT_TRUE(server.Start());
  auto client = NewHttpClient({.timeout = 5s, .caFile = "C:\\ca.pem"});
  auto got =
      client->Post(server.BaseURL("/"), {}, "body", steady_clock::now() + 10s);
  ASSERT_FALSE(got);
  EXPECT_EQ(server.RequestCount(), 0u);
}

// WinHTTP cannot connect without a request, so the client opens the TCP
// connection itself: it reaches a listening server without sending it
// anything, and fails as a post would where nothing listens.
TEST(WinHttpClientTest, ConnectOpensATcpConnectionAndSendsNothing) {
  testing::IngestServer server;
  ASSERT_TRUE(server.Start());
  auto client = NewHttpClient({.timeout = 5s, .caFile = ""});
  auto got = client->Connect(server.BaseURL("/api/v1/ingest"),
                             steady_clock::now() + 5s);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(server.WaitForEndedConnections(1, 5s))
      << "the connection was left open";
  EXPECT_EQ(server.RequestCount(), 0u);

  const struct {
    const char* name;
    std::string url;
    std::chrono::milliseconds within;
    const char* prefix;
  } cases[] = {
      {"refused",
       "http://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/", 10s,
       "post: send request: ERROR_WINHTTP_CANNOT_CONNECT: "},
      {"deadline passed", server.BaseURL("/"), -1ms, "post: deadline exceeded"},
      {"not http", "ftp://127.0.0.1:21/", 5s,
       "post: URL must start with http:// or https://"},
  };
  for (const auto& c : cases) {
    auto failed = client->Connect(c.url, steady_clock::now() + c.within);
    ASSERT_FALSE(failed) << c.name;
    EXPECT_TRUE(failed.error().message().starts_with(c.prefix))
        << c.name << ": " << failed.error().message();
  }
  EXPECT_EQ(server.Connections(), 1u);
}

}  // namespace
}  // namespace sorix::sink
