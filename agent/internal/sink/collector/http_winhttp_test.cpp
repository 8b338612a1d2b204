// What the WinHTTP client adds to the shared contract (http_test.cpp).
#include "agent/internal/sink/collector/http.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/sys/sys.h"
#include "tests/ingest_server.h"
#include "tests/windows_test_util.h"

namespace sorix::sink {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// Whether the machine's and the user's settings can be read and name no
// proxy, PAC file or automatic detection: the bare connection check runs
// only then.
bool DirectOnThisMachine() {
  WINHTTP_PROXY_INFO info{};
  if (!::WinHttpGetDefaultProxyConfiguration(&info)) return false;
  if (info.lpszProxy != nullptr) ::GlobalFree(info.lpszProxy);
  if (info.lpszProxyBypass != nullptr) ::GlobalFree(info.lpszProxyBypass);
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
  if (!::WinHttpGetIEProxyConfigForCurrentUser(&user)) return false;
  for (LPWSTR p :
       {user.lpszAutoConfigUrl, user.lpszProxy, user.lpszProxyBypass}) {
    if (p != nullptr) ::GlobalFree(p);
  }
  return info.dwAccessType == WINHTTP_ACCESS_TYPE_NO_PROXY &&
         !user.fAutoDetect && user.lpszAutoConfigUrl == nullptr &&
         user.lpszProxy == nullptr;
}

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
  if (!DirectOnThisMachine()) {
    GTEST_SKIP() << "a proxy may be in use here (netsh winhttp, or the "
                    "user's proxy, PAC file or automatic detection)";
  }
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
       "connect: send request: ERROR_WINHTTP_CANNOT_CONNECT: "},
      {"deadline passed", server.BaseURL("/"), -1ms,
       "connect: deadline exceeded"},
      {"not http", "ftp://127.0.0.1:21/", 5s,
       "connect: URL must start with http:// or https://"},
  };
  for (const auto& c : cases) {
    auto failed = client->Connect(c.url, steady_clock::now() + c.within);
    ASSERT_FALSE(failed) << c.name;
    EXPECT_TRUE(failed.error().message().starts_with(c.prefix))
        << c.name << ": " << failed.error().message();
  }
  // A host name would need a lookup that no deadline bounds: the check is
  // left to the post, even where nothing listens.
  const std::string port = std::to_string(testing::ClosedPort());
  for (const std::string& url : {"http://localhost:" + port + "/",
                                 "http://sorix.invalid:" + port + "/"}) {
    auto skipped = client->Connect(url, steady_clock::now() + 5s);
    EXPECT_TRUE(skipped) << url << ": " << skipped.error().message();
  }
  EXPECT_EQ(server.Connections(), 1u);
}

// The machine's proxy (what netsh winhttp set proxy sets) while it lives;
// then none again.
class MachineProxy {
 public:
  explicit MachineProxy(const std::wstring& proxy) : proxy_(proxy) {
    WINHTTP_PROXY_INFO info{};
    info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    info.lpszProxy = proxy_.data();
    info.lpszProxyBypass = bypass_.data();
    set_ = ::WinHttpSetDefaultProxyConfiguration(&info);
  }
  ~MachineProxy() {
    WINHTTP_PROXY_INFO none{};
    none.dwAccessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
    ::WinHttpSetDefaultProxyConfiguration(&none);
  }
  bool set() const { return set_; }

 private:
  std::wstring proxy_;
  std::wstring bypass_ = L"";
  bool set_ = false;
};

// The user's Internet settings (the blob a browser's connection dialog
// writes) while it lives; then what was there before.
class UserProxySettings {
 public:
  // `flags`: 1 direct, 2 a fixed proxy, 4 a PAC file, 8 automatic
  // detection. `pac` is the PAC file's URL, ASCII.
  UserProxySettings(DWORD flags, std::string_view pac) {
    DWORD size = 0;
    had_ = ::RegGetValueW(HKEY_CURRENT_USER, kKey, kValue, RRF_RT_REG_BINARY,
                          nullptr, nullptr, &size) == ERROR_SUCCESS;
    if (had_) {
      old_.resize(size);
      had_ = ::RegGetValueW(HKEY_CURRENT_USER, kKey, kValue, RRF_RT_REG_BINARY,
                            nullptr, old_.data(), &size) == ERROR_SUCCESS;
    }
    std::string blob;
    const auto u32 = [&](DWORD v) {
      blob.append(reinterpret_cast<const char*>(&v), sizeof v);
    };
    u32(0x46);  // the layout's version
    u32(0);     // a change counter
    u32(flags);
    u32(0);  // no fixed proxy
    u32(0);  // no bypass list
    u32(static_cast<DWORD>(pac.size()));
    blob += pac;
    blob.append(32, '\0');
    set_ = Write(blob);
  }
  ~UserProxySettings() {
    if (had_) {
      Write(old_);
    } else {
      ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, kValue);
    }
  }
  bool set() const { return set_; }

 private:
  static constexpr const wchar_t* kKey =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet "
      L"Settings\\Connections";
  static constexpr const wchar_t* kValue = L"DefaultConnectionSettings";

  static bool Write(const std::string& blob) {
    return ::RegSetKeyValueW(HKEY_CURRENT_USER, kKey, kValue, REG_BINARY,
                             blob.data(),
                             static_cast<DWORD>(blob.size())) == ERROR_SUCCESS;
  }

  bool had_ = false;
  std::string old_;
  bool set_ = false;
};

// The bare connection check cannot know what a proxy would do, so where the
// machine's or the user's settings may send the post through one it is
// skipped, even when nothing listens at the server's address. Under Wine
// only: on a real host this would change the proxy of the machine or the
// user (tests/windows/README.md has the check for one).
TEST(WinHttpClientTest, BareCheckIsSkippedWhereAProxyMayBeUsed) {
  if (!testing::UnderWine()) {
    GTEST_SKIP() << "changes the proxy settings; see tests/windows/README.md";
  }
  if (!DirectOnThisMachine()) GTEST_SKIP() << "a proxy is set up already";
  testing::IngestServer proxy;
  ASSERT_TRUE(proxy.Start());
  const std::string closed =
      "http://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/";
  auto client = NewHttpClient({.timeout = 5s, .caFile = ""});
  ASSERT_FALSE(client->Connect(closed, steady_clock::now() + 5s))
      << "the check was skipped without a proxy";

  const std::wstring machineProxy =
      L"127.0.0.1:" + std::to_wstring(proxy.port());
  const struct {
    const char* name;
    bool machine;     // a proxy for the machine (netsh winhttp set proxy)
    DWORD userFlags;  // the user's settings
    const char* pac;  // the user's PAC file
  } cases[] = {
      {"machine proxy", true, 1, ""},
      {"automatic detection for the user", false, 1 | 8, ""},
      {"PAC file for the user", false, 1 | 4, "http://127.0.0.1:1/proxy.pac"},
  };
  for (const auto& c : cases) {
    std::optional<MachineProxy> machine;
    if (c.machine) {
      machine.emplace(machineProxy);
      ASSERT_TRUE(machine->set()) << c.name << ": " << ::GetLastError();
    }
    UserProxySettings user(c.userFlags, c.pac);
    ASSERT_TRUE(user.set()) << c.name;
    auto probe = client->Connect(closed, steady_clock::now() + 5s);
    EXPECT_TRUE(probe) << c.name << ": " << probe.error().message();
  }
  EXPECT_EQ(proxy.Connections(), 0u);
  // Direct again: the check runs again.
  UserProxySettings direct(1, "");
  EXPECT_FALSE(client->Connect(closed, steady_clock::now() + 5s));
}

// A TLS server whose self-signed certificate names another host: the post
// fails in the handshake, before any request, and the error says what was
// wrong with the certificate. Wine's WinHTTP reports no reason (it fails
// every such handshake with ERROR_WINHTTP_SECURE_CHANNEL_ERROR and never
// calls back with the secure failure), so only a real host shows the text.
TEST(WinHttpClientTest, TlsFailureSaysWhatIsWrongWithTheCertificate) {
  const std::string port =
      sys::Getenv("SORIX_TEST_UNTRUSTED_TLS_PORT").value_or("");
  if (port.empty()) {
    GTEST_SKIP() << "needs SORIX_TEST_UNTRUSTED_TLS_PORT, the loopback port "
                    "of a TLS server with a self-signed certificate for "
                    "another name (scripts/test-windows starts one)";
  }
  auto client = NewHttpClient({.timeout = 10s, .caFile = ""});
  auto got = client->Post("https://127.0.0.1:" + std::string(port) + "/", {},
                          "body", steady_clock::now() + 10s);
  ASSERT_FALSE(got) << "gave status " << *got;
  const std::string& msg = got.error().message();
  EXPECT_TRUE(msg.starts_with("post: send request: ERROR_WINHTTP_SECURE_"))
      << msg;
  if (!testing::UnderWine()) {
    EXPECT_NE(msg.find("unknown or untrusted CA"), std::string::npos) << msg;
    EXPECT_NE(msg.find("name does not match the host"), std::string::npos)
        << msg;
  }
}

}  // namespace
}  // namespace sorix::sink
