// The ETW facility on Windows. Provider names resolve against the machine's
// registered providers (TdhEnumerateProviders). Trace sessions and the
// consumer are not implemented in this build: they fail with Windows'
// ERROR_CALL_NOT_IMPLEMENTED, so a capture stops at its first step that
// needs them and says why.
#include <windows.h>
// tdh.h needs the types of windows.h and evntcons.h first.
#include <evntcons.h>
#include <tdh.h>

#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "agent/internal/etw/facility.h"
#include "agent/internal/sys/file.h"
#include "agent/internal/sys/win32.h"

namespace sorix::etw {
namespace {

base::Error WindowsError(DWORD code) {
  return base::Error(sys::ErrorText(code), code);
}

Guid FromGUID(const GUID& g) {
  Guid out;
  out.data1 = g.Data1;
  out.data2 = g.Data2;
  out.data3 = g.Data3;
  std::memcpy(out.data4.data(), g.Data4, sizeof g.Data4);
  return out;
}

// The machine's registered providers, name to GUID, as TdhEnumerateProviders
// lists them now.
base::Result<std::vector<std::pair<std::string, Guid>>> RegisteredProviders() {
  std::vector<std::byte> buf(64 * 1024);
  ULONG size = static_cast<ULONG>(buf.size());
  ULONG rc;
  // The list can grow between the calls; ask again until it fits.
  while ((rc = ::TdhEnumerateProviders(
              reinterpret_cast<PROVIDER_ENUMERATION_INFO*>(buf.data()),
              &size)) == ERROR_INSUFFICIENT_BUFFER) {
    buf.resize(size);
  }
  if (rc != ERROR_SUCCESS) {
    return base::Fail(
        base::Error::Wrap("etw: enumerate providers: ", WindowsError(rc)));
  }
  const auto* info =
      reinterpret_cast<const PROVIDER_ENUMERATION_INFO*>(buf.data());
  std::vector<std::pair<std::string, Guid>> out;
  out.reserve(info->NumberOfProviders);
  for (ULONG i = 0; i < info->NumberOfProviders; ++i) {
    const TRACE_PROVIDER_INFO& p = info->TraceProviderInfoArray[i];
    const auto* name =
        reinterpret_cast<const wchar_t*>(buf.data() + p.ProviderNameOffset);
    out.emplace_back(sys::win::Narrow(name), FromGUID(p.ProviderGuid));
  }
  return out;
}

class windowsSession : public Session {
 public:
  explicit windowsSession(std::string name) : name_(std::move(name)) {}
  const std::string& name() const override { return name_; }
  base::Result<void> Enable(const Provider&) override {
    return base::Fail(WindowsError(ERROR_CALL_NOT_IMPLEMENTED));
  }
  // Nothing was started, so there is nothing to stop.
  base::Result<void> Stop() override { return {}; }

 private:
  std::string name_;
};

class windowsConsumer : public Consumer {
 public:
  void Attach(Session& s) override {
    std::lock_guard lock(mu_);
    sessions_.push_back(&s);
  }
  base::Result<void> Start() override {
    std::lock_guard lock(mu_);
    const std::string name = sessions_.empty() ? "" : sessions_[0]->name();
    return base::Fail(
        base::Error::Wrap("failed to open trace " + name + ": ",
                          WindowsError(ERROR_CALL_NOT_IMPLEMENTED)));
  }
  RecordQueue& Records() override { return records_; }
  void Stop() override { records_.close(); }
  std::optional<base::Error> LastError() const override { return std::nullopt; }

 private:
  std::mutex mu_;
  std::vector<Session*> sessions_;
  RecordQueue records_{kRecordQueueCapacity};
};

class windowsFacility : public Facility {
 public:
  base::Result<Provider> ParseProvider(std::string_view spec) override {
    auto registered = RegisteredProviders();
    if (!registered) return base::Fail(std::move(registered.error()));
    return ParseProviderSpec(spec,
                             [&](std::string_view name) -> std::optional<Guid> {
                               for (const auto& [n, guid] : *registered) {
                                 if (n == name) return guid;
                               }
                               return std::nullopt;
                             });
  }
  std::unique_ptr<Session> NewSession(std::string name) override {
    return std::make_unique<windowsSession>(std::move(name));
  }
  std::unique_ptr<Consumer> NewConsumer(std::stop_token) override {
    return std::make_unique<windowsConsumer>();
  }
};

}  // namespace

Facility& SystemFacility() {
  static windowsFacility f;
  return f;
}

}  // namespace sorix::etw
