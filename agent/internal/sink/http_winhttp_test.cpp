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

}  // namespace
}  // namespace sorix::sink
