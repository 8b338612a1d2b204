#include "agent/internal/sys/eventlog_windows.h"

#include "agent/internal/sys/eventlog.h"
#include "agent/internal/sys/win32.h"
#include "sorix_messages.h"  // generated from sorix_messages.mc

namespace sorix::sys {
namespace win {

DWORD LogLineEventID() { return SORIX_LOG_LINE; }

std::wstring EventText(std::string_view entry) {
  constexpr std::size_t kMaxInsert = 31839;
  if (!entry.empty() && entry.back() == '\n') entry.remove_suffix(1);
  std::wstring text = Widen(entry);
  if (text.size() > kMaxInsert) {
    std::size_t keep = kMaxInsert;
    // Not between the two halves of a surrogate pair.
    if (text[keep - 1] >= 0xD800 && text[keep - 1] <= 0xDBFF) --keep;
    text.resize(keep);
  }
  return text;
}

}  // namespace win

namespace {

class EventLogOutput : public base::LogOutput {
 public:
  // The source need not be registered: the entry then still holds the
  // line, and Event Viewer shows it with a note that the message file is
  // missing.
  EventLogOutput()
      : source_(::RegisterEventSourceW(nullptr,
                                       win::Widen(kEventSource).c_str())) {}
  ~EventLogOutput() override {
    if (source_ != nullptr) ::DeregisterEventSource(source_);
  }

  void Write(std::string_view entry) override {
    if (source_ == nullptr) return;
    const std::wstring text = win::EventText(entry);
    LPCWSTR strings[] = {text.c_str()};
    ::ReportEventW(source_, EVENTLOG_INFORMATION_TYPE, 0, win::LogLineEventID(),
                   nullptr, 1, 0, strings, nullptr);
  }

 private:
  HANDLE source_;
};

}  // namespace

std::shared_ptr<base::LogOutput> ServiceLogOutput() {
  return std::make_shared<EventLogOutput>();
}

}  // namespace sorix::sys
