#include "agent/internal/svc/dispatcher_windows.h"

#include <gtest/gtest.h>

#include <algorithm>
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

}  // namespace
}  // namespace sorix::svc
