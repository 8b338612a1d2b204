#include "agent/internal/sink/collector/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/ingest_server.h"

namespace sorix::sink {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using testing::IngestServer;
using testing::Reply;
using testing::Request;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()); }

  base::Result<int> Post(const std::string& url, std::string_view body,
                         std::chrono::milliseconds within = 10s) {
    return client_->Post(url, headers_, body, steady_clock::now() + within);
  }

  IngestServer server_;
  std::unique_ptr<HttpClient> client_ = NewHttpClient({});
  std::vector<HttpHeader> headers_ = {
      {"Authorization", "Bearer secret-token"},
      {"Content-Type", "application/x-ndjson"},
  };
};

TEST_F(HttpClientTest, GivesTheFinalStatusWhateverItIs) {
  const struct {
    int status;
    std::string body;
  } cases[] = {{200, "ok"}, {202, ""},   {204, ""}, {299, "x"},    {300, ""},
               {302, ""},   {401, "no"}, {404, ""}, {500, "boom"}, {503, ""}};
  for (const auto& c : cases) {
    server_.SetHandler([&](const Request&) {
      Reply r;
      r.status = c.status;
      r.body = c.body;
      return r;
    });
    auto got = Post(server_.BaseURL("/x"), "body");
    ASSERT_TRUE(got) << c.status << ": " << got.error().message();
    EXPECT_EQ(*got, c.status);
  }
  // A 3xx is an answer, not a hop: nothing was followed.
  EXPECT_EQ(server_.RequestCount(), std::size(cases));
}

TEST_F(HttpClientTest, SendsThePostAsGiven) {
  const std::string body("\x1f\x8b\0binary\0\xff", 12);
  ASSERT_TRUE(Post(server_.BaseURL("/base//api?q=1"), body));
  ASSERT_TRUE(Post(server_.BaseURL("/empty"), ""));
  const auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);

  const Request& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/base//api?q=1");
  EXPECT_EQ(r.version, "HTTP/1.1");
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.Header("Content-Length"), "12");
  EXPECT_EQ(r.Header("Host"), "127.0.0.1:" + std::to_string(server_.port()));
  EXPECT_EQ(r.Header("Authorization"), "Bearer secret-token");
  EXPECT_EQ(r.Header("Accept-Encoding"), "gzip");
  EXPECT_EQ(r.Header("User-Agent"), std::nullopt);
  EXPECT_EQ(r.Header("Expect"), std::nullopt);
  int contentTypes = 0;
  for (const auto& [k, v] : r.headers) {
    if (k == "Content-Type") {
      ++contentTypes;
      EXPECT_EQ(v, "application/x-ndjson");
    }
  }
  EXPECT_EQ(contentTypes, 1) << "a given header replaces the client's own";

  EXPECT_EQ(reqs[1].Header("Content-Length"), "0");
  EXPECT_EQ(reqs[1].body, "");
}

// Only 4096 bytes of the body are read; the rest never arrives, so a client
// that waited for it would run into the deadline.
TEST_F(HttpClientTest, ReadsAtMost4096BytesOfTheBody) {
  server_.SetHandler([](const Request&) {
    Reply r;
    r.status = 200;
    r.body = std::string(8192, 'x');
    r.declaredLength = 1 << 20;
    return r;
  });
  const auto deadline = steady_clock::now() + 20s;
  auto got = client_->Post(server_.BaseURL("/"), headers_, "b", deadline);
  EXPECT_TRUE(steady_clock::now() < deadline)
      << "the client waited for the rest of the body";
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, 200);
  EXPECT_TRUE(server_.WaitForClientCloses(1, 10s));
}

// The body never ends, so the deadline always cuts its read short; the
// status must survive that. On a loaded machine even the status may come
// after a short deadline, so each status gets longer deadlines until one
// gives an answer: only a client that drops the status fails every try.
TEST_F(HttpClientTest, DeadlineDuringTheBodyKeepsTheStatus) {
  for (int status : {200, 500}) {
    server_.SetHandler([&](const Request&) {
      Reply r;
      r.status = status;
      r.body = "partial";
      r.declaredLength = 100;
      return r;
    });
    base::Result<int> got = base::Fail("not tried");
    for (const auto within : {300ms, 1000ms, 3000ms, 10000ms}) {
      got = Post(server_.BaseURL("/"), "b", within);
      if (got) break;
    }
    ASSERT_TRUE(got) << status << ": " << got.error().message();
    EXPECT_EQ(*got, status);
  }
}

TEST(ClearTextHostTest, NamesTheHostOfPlainHttpBeyondLoopback) {
  const struct {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://collector.example:8080/x", "collector.example"},
      {"HTTP://10.0.0.5", "10.0.0.5"},
      {"http://user:pw@collector.example/", "collector.example"},
      {"http://[2001:db8::1]:80", "[2001:db8::1]"},
      {"http://127.0.0.1.example", "127.0.0.1.example"},
      {"http://128.0.0.1", "128.0.0.1"},
      {"https://collector.example", ""},
      {"HTTPS://10.0.0.5", ""},
      {"http://127.0.0.1:8080", ""},
      {"http://127.1.2.3/", ""},
      {"http://localhost:9000", ""},
      {"http://LOCALHOST", ""},
      {"http://[::1]:8080/x", ""},
      {"collector.example:80", ""},  // no scheme: refused elsewhere
      {"http://", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClearTextHost(c.url), c.want) << c.url;
  }
}

TEST_F(HttpClientTest, TransportFailuresAreErrorsWithoutHeaderValues) {
  server_.SetHandler([](const Request&) {
    Reply r;
    r.hang = true;
    return r;
  });
  const struct {
    const char* name;
    std::string url;
    std::chrono::milliseconds within;
  } cases[] = {
      {"no answer", server_.BaseURL("/"), 300ms},
      {"deadline passed", server_.BaseURL("/"), -1ms},
      {"refused",
       "http://127.0.0.1:" + std::to_string(testing::ClosedPort()) +
           "/api/v1/ingest",
       5s},
      {"not http", "ftp://127.0.0.1:21/", 5s},
      {"malformed", "http://[::1/", 5s},
  };
  for (const auto& c : cases) {
    auto got = Post(c.url, "payload", c.within);
    ASSERT_FALSE(got) << c.name << " gave status " << *got;
    const std::string& msg = got.error().message();
    EXPECT_TRUE(msg.starts_with("post: ")) << c.name << ": " << msg;
    EXPECT_EQ(msg.find("secret-token"), std::string::npos) << c.name;
    EXPECT_EQ(msg.find("payload"), std::string::npos) << c.name;
  }
  // The client gave up on the hanging server and let go of the connection.
  EXPECT_TRUE(server_.WaitForClientCloses(1, 5s));
}

// The deadline bounds the whole post however the server stalls: one that
// never answers, and one that answers a byte at a time, each byte in time
// for any per-read time-out, but the whole answer long after the deadline.
TEST_F(HttpClientTest, DeadlineBoundsTheWholePost) {
  Reply hang;
  hang.hang = true;
  Reply dribble;
  dribble.body = std::string(40, 'x');
  dribble.dribble = 150ms;
  const struct {
    const char* name;
    Reply reply;
  } cases[] = {
      {"no answer", hang},
      {"answer a byte at a time", dribble},
  };
  for (const auto& c : cases) {
    server_.SetHandler([&](const Request&) { return c.reply; });
    const auto start = steady_clock::now();
    auto got = Post(server_.BaseURL("/"), "payload", 1s);
    const auto took = steady_clock::now() - start;
    EXPECT_FALSE(got) << c.name << " gave status " << *got;
    if (!got) {
      EXPECT_NE(got.error().message().find("deadline exceeded"),
                std::string::npos)
          << c.name << ": " << got.error().message();
    }
    // Generous: the point is that stalls do not add up to several times
    // the deadline.
    EXPECT_LT(took, 3s)
        << c.name << " took "
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
        << " ms";
  }
}

// A kept-alive connection that dies once the server has read the whole
// request may have delivered it: the post fails, and the request is on the
// wire once, never posted again on a fresh connection behind the caller's
// back. The connection is reused first, as it is between batches.
TEST_F(HttpClientTest, ConnectionDyingAfterTheRequestFailsThePostOnce) {
  const struct {
    const char* name;
    Reply::Drop drop;
  } cases[] = {
      {"closed", Reply::Drop::kClose},
      {"reset", Reply::Drop::kReset},
      {"cut status line", Reply::Drop::kCutStatus},
  };
  for (const auto& c : cases) {
    IngestServer server;
    ASSERT_TRUE(server.Start());
    server.SetHandler([&](const Request& req) {
      Reply r;
      if (req.body == "second") r.drop = c.drop;
      return r;
    });
    auto client = NewHttpClient({});
    const auto post = [&](std::string_view body) {
      return client->Post(server.BaseURL("/api/v1/ingest"), headers_, body,
                          steady_clock::now() + 10s);
    };
    auto first = post("first");
    ASSERT_TRUE(first) << c.name << ": " << first.error().message();
    EXPECT_EQ(*first, 202) << c.name;
    auto second = post("second");
    EXPECT_FALSE(second) << c.name << " gave status " << *second;
    if (!second) {
      EXPECT_TRUE(second.error().message().starts_with("post: "))
          << c.name << ": " << second.error().message();
    }
    const auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 2u) << c.name;
    EXPECT_EQ(reqs[1].body, "second") << c.name;
    EXPECT_EQ(reqs[1].connection, reqs[0].connection)
        << c.name << ": the connection was not reused";
  }
}

// Only an http or https URL with a host is posted to; anything else is
// refused before a connection is made.
TEST_F(HttpClientTest, RefusesURLsWithoutAnHttpSchemeOrAHost) {
  const std::string hostPort = "127.0.0.1:" + std::to_string(server_.port());
  const struct {
    std::string url;
    std::string want;
  } cases[] = {
      {hostPort, "post: URL must start with http:// or https://"},
      {hostPort + "/api/v1/ingest",
       "post: URL must start with http:// or https://"},
      {"http:/" + hostPort, "post: URL must start with http:// or https://"},
      {"ftp://" + hostPort, "post: URL must start with http:// or https://"},
      {"http://", "post: URL has no host"},
      {"http://:" + std::to_string(server_.port()) + "/",
       "post: URL has no host"},
  };
  for (const auto& c : cases) {
    auto got = Post(c.url, "payload");
    ASSERT_FALSE(got) << c.url << " gave status " << *got;
    EXPECT_EQ(got.error().message(), c.want) << c.url;
    auto probe = client_->Connect(c.url, steady_clock::now() + 5s);
    ASSERT_FALSE(probe) << c.url;
    EXPECT_EQ(probe.error().message(), "connect: " + c.want.substr(6)) << c.url;
  }
  EXPECT_EQ(server_.Connections(), 0u);
}

// A header that would not stay one line (a key file with a line break in
// the middle, say) is refused before anything is sent, and the error names
// the header without its value.
TEST_F(HttpClientTest, RefusesHeaderFieldsThatWouldSplitTheRequest) {
  const struct {
    const char* name;
    HttpHeader header;
  } cases[] = {
      {"CRLF in value", {"Authorization", "Bearer secret-token\r\nX-Evil: 1"}},
      {"LF in value", {"Authorization", "Bearer secret-token\nX-Evil: 1"}},
      {"NUL in value", {"Authorization", std::string("Bearer a\0b", 10)}},
      {"colon in name", {"X-A: b", "c"}},
      {"empty name", {"", "c"}},
  };
  for (const auto& c : cases) {
    const std::vector<HttpHeader> headers = {c.header};
    auto got = client_->Post(server_.BaseURL("/x"), headers, "payload",
                             steady_clock::now() + 5s);
    ASSERT_FALSE(got) << c.name << " gave status " << *got;
    EXPECT_EQ(got.error().message(),
              "post: invalid header field " + c.header.name)
        << c.name;
  }
  EXPECT_TRUE(server_.Requests().empty()) << "a refused request was sent";
  // A plain header still goes.
  auto ok = Post(server_.BaseURL("/x"), "payload");
  ASSERT_TRUE(ok) << ok.error().message();
}

// The client's own timeout bounds a request whose deadline lies further out.
TEST_F(HttpClientTest, ClientTimeoutBoundsTheRequest) {
  server_.SetHandler([](const Request&) {
    Reply r;
    r.hang = true;
    return r;
  });
  auto client = NewHttpClient({.timeout = 300ms, .caFile = ""});
  const auto deadline = steady_clock::now() + 30s;
  auto got = client->Post(server_.BaseURL("/"), headers_, "b", deadline);
  EXPECT_FALSE(got);
  EXPECT_TRUE(steady_clock::now() < deadline) << "the timeout was not used";
}

}  // namespace
}  // namespace sorix::sink
