// Connect of the libcurl client: a bare connection that a post would use,
// with nothing sent on it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "agent/internal/sink/collector/http.h"
#include "tests/ingest_server.h"
#include "tests/tls_transport.h"

namespace sorix::sink {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using testing::IngestServer;

class CurlConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sorix-connect-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ca_ = dir_ + "/ca.pem";
    transport_ = testing::TlsTransport::Make(ca_);
    ASSERT_NE(transport_, nullptr);
    ASSERT_TRUE(plain_.Start());
    ASSERT_TRUE(tls_.Start(transport_));
  }
  void TearDown() override {
    plain_.Stop();
    tls_.Stop();
    std::remove(ca_.c_str());
    ::rmdir(dir_.c_str());
  }

  std::string dir_;
  std::string ca_;
  std::shared_ptr<testing::TlsTransport> transport_;
  IngestServer plain_;
  IngestServer tls_;
};

TEST_F(CurlConnectTest, OpensAConnectionAndClosesItWithoutARequest) {
  const struct {
    const char* name;
    IngestServer* server;
    std::string caFile;
  } cases[] = {
      {"http", &plain_, ""},
      {"https, trusted CA", &tls_, ca_},
  };
  for (const auto& c : cases) {
    auto client = NewHttpClient({.timeout = 5s, .caFile = c.caFile});
    auto got = client->Connect(c.server->BaseURL("/api/v1/ingest"),
                               steady_clock::now() + 5s);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_TRUE(c.server->WaitForEndedConnections(1, 5s))
        << c.name << ": the connection was left open";
    EXPECT_EQ(c.server->Connections(), 1u) << c.name;
    EXPECT_EQ(c.server->RequestCount(), 0u) << c.name;
  }
}

TEST_F(CurlConnectTest, FailsWhereAPostWouldFailToConnect) {
  const std::string closed =
      "http://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/";
  const struct {
    const char* name;
    std::string url;
    std::chrono::milliseconds within;
    const char* mention;  // a part of the error's text, or none
  } cases[] = {
      {"refused", closed, 5s, nullptr},
      {"deadline passed", plain_.BaseURL("/"), -1ms, "deadline"},
      {"not http", "ftp://127.0.0.1:21/", 5s, nullptr},
      {"malformed", "http://[::1/", 5s, nullptr},
      // The system's CAs do not know the test server's certificate.
      {"untrusted certificate", tls_.BaseURL("/"), 5s, "certificate"},
  };
  auto client = NewHttpClient({.timeout = 5s, .caFile = ""});
  for (const auto& c : cases) {
    auto got = client->Connect(c.url, steady_clock::now() + c.within);
    ASSERT_FALSE(got) << c.name;
    const std::string& msg = got.error().message();
    EXPECT_TRUE(msg.starts_with("connect: ")) << c.name << ": " << msg;
    if (c.mention != nullptr) {
      EXPECT_NE(msg.find(c.mention), std::string::npos)
          << c.name << ": " << msg;
    }
  }
  EXPECT_EQ(plain_.Connections(), 0u);
  EXPECT_EQ(tls_.RequestCount(), 0u);
}

}  // namespace
}  // namespace sorix::sink
