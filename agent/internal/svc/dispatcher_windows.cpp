// The service control dispatcher on Windows. StartServiceCtrlDispatcherW
// blocks the calling thread for the life of the service; Windows runs the
// service main routine on a thread of its own and the control handler on
// the dispatcher's thread. The service main routine starts Execute on a
// further thread and passes Execute's reports to SetServiceStatus in order;
// the control handler hands each control to Execute and waits until it has
// been taken, so controls reach Execute one at a time.
#include "agent/internal/svc/dispatcher_windows.h"

#include <winternl.h>

#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "agent/internal/sys/file.h"
#include "agent/internal/sys/win32.h"
#include "agent/internal/sys/win32_decls.h"

namespace sorix::svc {
namespace windows {
namespace {

base::Error NtError(std::string_view call, NTSTATUS status) {
  const ULONG code = ::RtlNtStatusToDosError(status);
  return base::Error("svc: " + std::string(call) + ": " + sys::ErrorText(code),
                     code);
}

// No process list is anywhere near this; a query that keeps asking for
// more is broken.
constexpr std::size_t kMaxProcessListBytes = std::size_t{1} << 30;

}  // namespace

base::Result<std::uint32_t> ParentPID(HANDLE process) {
  sys::win::ProcessBasicInfo info{};
  ULONG size = 0;
  const NTSTATUS status = ::NtQueryInformationProcess(
      process, ProcessBasicInformation, &info, sizeof info, &size);
  if (!NT_SUCCESS(status)) {
    return base::Fail(NtError("NtQueryInformationProcess", status));
  }
  return static_cast<std::uint32_t>(info.inheritedFromUniqueProcessId);
}

base::Result<std::vector<ProcessEntry>> SystemProcesses(
    std::size_t initialBuffer) {
  // Entries hold 64-bit fields: keep the buffer 8-byte aligned.
  std::vector<std::uint64_t> buf((initialBuffer + 7) / 8 + 1);
  NTSTATUS status;
  for (;;) {
    const ULONG bytes = static_cast<ULONG>(buf.size() * 8);
    ULONG needed = 0;
    status = ::NtQuerySystemInformation(SystemProcessInformation, buf.data(),
                                        bytes, &needed);
    if (status != sys::win::kStatusInfoLengthMismatch) break;
    // Processes come and go between the calls: add room to spare.
    std::size_t next = std::max<std::size_t>(needed, bytes) + bytes / 2;
    if (next > kMaxProcessListBytes) break;
    buf.assign(next / 8 + 1, 0);
  }
  if (!NT_SUCCESS(status)) {
    return base::Fail(NtError("NtQuerySystemInformation", status));
  }

  std::vector<ProcessEntry> out;
  const auto* base = reinterpret_cast<const std::byte*>(buf.data());
  for (std::size_t at = 0;;) {
    const auto* p =
        reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(base + at);
    ProcessEntry e;
    e.pid = static_cast<std::uint32_t>(
        reinterpret_cast<std::uintptr_t>(p->UniqueProcessId));
    e.sessionId = p->SessionId;
    if (p->ImageName.Buffer != nullptr) {
      e.imageName = sys::win::Narrow(std::wstring_view(
          p->ImageName.Buffer, p->ImageName.Length / sizeof(wchar_t)));
    }
    out.push_back(std::move(e));
    if (p->NextEntryOffset == 0) break;
    at += p->NextEntryOffset;
  }
  return out;
}

}  // namespace windows

namespace {

void SetStatus(SERVICE_STATUS_HANDLE h, const Status& s) {
  SERVICE_STATUS w{};
  w.dwServiceType = s.serviceType;
  w.dwCurrentState = s.currentState;
  w.dwControlsAccepted = s.controlsAccepted;
  w.dwWin32ExitCode = s.win32ExitCode;
  w.dwServiceSpecificExitCode = s.serviceSpecificExitCode;
  w.dwCheckPoint = s.checkPoint;
  w.dwWaitHint = s.waitHint;
  // A failed report has no one to go to: the manager is who it would tell.
  ::SetServiceStatus(h, &w);
}

// One run of the service, shared by the service main routine and the
// control handler. Lives on Run's stack; Windows calls neither routine
// after StartServiceCtrlDispatcherW has returned.
struct serviceRun {
  std::wstring name;
  Handler* handler = nullptr;

  Requests requests;
  std::stop_source executeDone;  // stopped once Execute has returned

  std::mutex mu;
  Status current;  // guarded by mu: the last status passed to Windows
};

// The run in progress. Windows gives the service main routine no context.
serviceRun* gRun = nullptr;

DWORD WINAPI OnControl(DWORD control, DWORD eventType, LPVOID eventData,
                       LPVOID context) {
  auto* run = static_cast<serviceRun*>(context);
  ChangeRequest r;
  r.cmd = control;
  r.eventType = eventType;
  r.eventData = reinterpret_cast<std::uintptr_t>(eventData);
  r.context = reinterpret_cast<std::uintptr_t>(context);
  {
    std::lock_guard lock(run->mu);
    r.currentStatus = run->current;
  }
  // Once Execute has returned nobody takes requests any more.
  run->requests.Send(r, run->executeDone.get_token());
  return NO_ERROR;
}

void WINAPI ServiceMain(DWORD argc, LPWSTR* argv) {
  serviceRun* run = gRun;
  SERVICE_STATUS_HANDLE h =
      ::RegisterServiceCtrlHandlerExW(run->name.c_str(), OnControl, run);
  if (h == nullptr) return;  // no handle, so no report can be made

  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(sys::win::Narrow(argv[i]));

  Reports reports;
  HandlerResult result;
  std::thread execute([&] {
    result = run->handler->Execute(args, run->requests, reports);
    run->executeDone.request_stop();
  });
  // Execute's Send returns only once the report is taken here, so none is
  // left behind when Execute returns.
  while (std::optional<Status> s =
             reports.Receive(run->executeDone.get_token())) {
    {
      std::lock_guard lock(run->mu);
      run->current = *s;
    }
    SetStatus(h, *s);
  }
  execute.join();
  const Status stopped = StoppedStatus(result);
  {
    std::lock_guard lock(run->mu);
    run->current = stopped;
  }
  SetStatus(h, stopped);
}

class WindowsDispatcher : public Dispatcher {
 public:
  base::Result<bool> IsService() override {
    auto parent = windows::ParentPID(::GetCurrentProcess());
    if (!parent) return base::Fail(std::move(parent.error()));
    auto processes = windows::SystemProcesses();
    if (!processes) return base::Fail(std::move(processes.error()));
    return StartedByServiceManager(*parent, *processes);
  }

  base::Result<void> Run(std::string_view name, Handler& handler) override {
    serviceRun run;
    run.name = sys::win::Widen(name);
    run.handler = &handler;
    gRun = &run;
    SERVICE_TABLE_ENTRYW table[] = {
        {run.name.data(), ServiceMain},
        {nullptr, nullptr},
    };
    const BOOL ok = ::StartServiceCtrlDispatcherW(table);
    const DWORD err = ::GetLastError();
    gRun = nullptr;
    if (!ok) return base::Fail(base::Error(sys::ErrorText(err), err));
    return {};
  }
};

}  // namespace

Dispatcher& SystemDispatcher() {
  static WindowsDispatcher d;
  return d;
}

}  // namespace sorix::svc
