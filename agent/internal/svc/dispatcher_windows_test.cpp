#include "agent/internal/svc/dispatcher_windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "agent/internal/sys/file.h"
#include "agent/internal/sys/win32.h"

namespace sorix::svc {
namespace {

std::wstring OwnPath() {
  std::wstring path(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, path.data(),
                                       static_cast<DWORD>(path.size()));
  path.resize(n);
  return path;
}

std::string OwnImageName() {
  const std::wstring path = OwnPath();
  return sys::win::Narrow(path.substr(path.find_last_of(L"\\/") + 1));
}

TEST(ServiceDetectionTest, ProcessListHoldsThisProcess) {
  DWORD session = 0;
  ASSERT_TRUE(::ProcessIdToSessionId(::GetCurrentProcessId(), &session));
  const struct {
    const char* name;
    std::size_t initialBuffer;
  } cases[] = {
      {"default buffer", 256 * 1024},
      {"buffer that must grow", 16},
  };
  for (const auto& c : cases) {
    auto list = windows::SystemProcesses(c.initialBuffer);
    ASSERT_TRUE(list) << c.name << ": " << list.error().message();
    EXPECT_GT(list->size(), 1u) << c.name;
    const auto self =
        std::ranges::find(*list, ::GetCurrentProcessId(), &ProcessEntry::pid);
    ASSERT_NE(self, list->end()) << c.name;
    EXPECT_EQ(self->imageName, OwnImageName()) << c.name;
    EXPECT_EQ(self->sessionId, session) << c.name;
  }
}

TEST(ServiceDetectionTest, ParentOfAChildIsThisProcess) {
  std::wstring cmd = L"\"" + OwnPath() + L"\" --gtest_list_tests";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // Suspended: the child never runs, it only has to exist.
  ASSERT_TRUE(::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE,
                               CREATE_SUSPENDED, nullptr, nullptr, &si, &pi))
      << ::GetLastError();
  sys::win::ScopedHandle process(pi.hProcess);
  sys::win::ScopedHandle thread(pi.hThread);
  auto parent = windows::ParentPID(process.get());
  ::TerminateProcess(process.get(), 0);
  ASSERT_TRUE(parent) << parent.error().message();
  EXPECT_EQ(*parent, ::GetCurrentProcessId());
}

TEST(ServiceDetectionTest, ATestRunIsNoService) {
  auto is = SystemDispatcher().IsService();
  ASSERT_TRUE(is) << is.error().message();
  EXPECT_FALSE(*is);
}

class neverRun : public Handler {
 public:
  HandlerResult Execute(const std::vector<std::string>&, Requests&,
                        Reports&) override {
    ++calls;
    return {};
  }
  int calls = 0;
};

TEST(ServiceDispatcherTest, OutsideTheServiceManagerRunFailsWithItsError) {
  neverRun handler;
  auto r = SystemDispatcher().Run("Sorix", handler);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  EXPECT_EQ(r.error().message(),
            sys::ErrorText(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
  EXPECT_EQ(handler.calls, 0);
}

// ---- a real run under the service control manager --------------------------
//
// The test installs this test binary as a service whose command line runs
// only DISABLED_ServiceChild.Run, which hands the dispatcher a scripted
// handler, and watches what the manager reports.

constexpr wchar_t kChildFlag[] = L"--sorix-service-child=";

class SvcHandle {
 public:
  explicit SvcHandle(SC_HANDLE h = nullptr) : h_(h) {}
  SvcHandle(const SvcHandle&) = delete;
  SvcHandle& operator=(const SvcHandle&) = delete;
  ~SvcHandle() {
    if (h_ != nullptr) ::CloseServiceHandle(h_);
  }
  SC_HANDLE get() const { return h_; }

 private:
  SC_HANDLE h_;
};

// Runs the service until it stops: "stop" waits for a stop request, "end"
// ends by itself as a capture that returned would.
class scriptedHandler : public Handler {
 public:
  explicit scriptedHandler(std::wstring mode) : mode_(std::move(mode)) {}
  HandlerResult Execute(const std::vector<std::string>&, Requests& requests,
                        Reports& reports) override {
    Status s;
    s.currentState = kStartPending;
    reports.Send(s);
    s.currentState = kRunning;
    s.controlsAccepted = kAcceptStop | kAcceptShutdown;
    reports.Send(s);
    if (mode_ == L"end") return {true, 1};
    for (;;) {
      std::optional<ChangeRequest> r = requests.Receive();
      if (!r) return {true, 2};
      if (r->cmd == kControlInterrogate) {
        reports.Send(r->currentStatus);
      } else if (r->cmd == kControlStop || r->cmd == kControlShutdown) {
        Status pending;
        pending.currentState = kStopPending;
        reports.Send(pending);
        return {false, 0};
      }
    }
  }

 private:
  std::wstring mode_;
};

// Only a process that the manager started runs this (see above).
TEST(DISABLED_ServiceChild, Run) {
  const std::wstring cmd = ::GetCommandLineW();
  const std::size_t at = cmd.find(kChildFlag);
  ASSERT_NE(at, std::wstring::npos);
  std::wstring rest = cmd.substr(at + std::size(kChildFlag) - 1);
  const std::wstring name = rest.substr(0, rest.find(L','));
  const std::wstring mode = rest.substr(rest.find(L',') + 1);
  scriptedHandler handler(mode.substr(0, mode.find(L' ')));
  auto r = SystemDispatcher().Run(sys::win::Narrow(name), handler);
  ASSERT_TRUE(r) << r.error().message();
}

SERVICE_STATUS_PROCESS Query(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS s{};
  DWORD needed = 0;
  EXPECT_TRUE(::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO,
                                     reinterpret_cast<BYTE*>(&s), sizeof s,
                                     &needed))
      << ::GetLastError();
  return s;
}

// Waits (up to a minute: Wine starts services slowly) for `state`.
bool WaitFor(SC_HANDLE service, DWORD state) {
  for (int i = 0; i < 600; ++i) {
    if (Query(service).dwCurrentState == state) return true;
    ::Sleep(100);
  }
  return false;
}

TEST(ServiceDispatcherTest, ReportsReachTheServiceManager) {
  SvcHandle manager(
      ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (manager.get() == nullptr) {
    GTEST_SKIP() << "needs the right to create services (run elevated): "
                 << sys::ErrorText(::GetLastError());
  }
  const struct {
    const char* name;
    const wchar_t* mode;
    DWORD win32ExitCode, specificExitCode;
  } cases[] = {
      {"stopped on request", L"stop", NO_ERROR, 0},
      {"ended by itself", L"end", ERROR_SERVICE_SPECIFIC_ERROR, 1},
  };
  for (const auto& c : cases) {
    const std::wstring name =
        L"SorixTest" + std::to_wstring(::GetCurrentProcessId()) + c.mode;
    const std::wstring cmd = L"\"" + OwnPath() +
                             L"\" --gtest_also_run_disabled_tests "
                             L"--gtest_filter=DISABLED_ServiceChild.Run " +
                             kChildFlag + name + L"," + c.mode;
    SvcHandle service(::CreateServiceW(
        manager.get(), name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
        SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
        cmd.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    ASSERT_NE(service.get(), nullptr) << c.name << ": " << ::GetLastError();
    struct deleteOnExit {
      SC_HANDLE s;
      ~deleteOnExit() { ::DeleteService(s); }
    } cleanup{service.get()};

    ASSERT_TRUE(::StartServiceW(service.get(), 0, nullptr))
        << c.name << ": " << ::GetLastError();
    if (std::wstring(c.mode) == L"stop") {
      ASSERT_TRUE(WaitFor(service.get(), SERVICE_RUNNING)) << c.name;
      SERVICE_STATUS s{};
      ASSERT_TRUE(
          ::ControlService(service.get(), SERVICE_CONTROL_INTERROGATE, &s))
          << c.name << ": " << ::GetLastError();
      EXPECT_EQ(s.dwCurrentState, SERVICE_RUNNING) << c.name;
      EXPECT_EQ(s.dwControlsAccepted,
                DWORD{SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN})
          << c.name;
      ASSERT_TRUE(::ControlService(service.get(), SERVICE_CONTROL_STOP, &s))
          << c.name << ": " << ::GetLastError();
    }
    ASSERT_TRUE(WaitFor(service.get(), SERVICE_STOPPED)) << c.name;
    const SERVICE_STATUS_PROCESS s = Query(service.get());
    EXPECT_EQ(s.dwWin32ExitCode, c.win32ExitCode) << c.name;
    EXPECT_EQ(s.dwServiceSpecificExitCode, c.specificExitCode) << c.name;
  }
}

}  // namespace
}  // namespace sorix::svc
