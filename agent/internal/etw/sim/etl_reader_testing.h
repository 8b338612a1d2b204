// What the .etl reader's tests share: what they keep of each event and how
// they read a whole log. Header-only, for the tests of this directory.
#ifndef SORIX_AGENT_INTERNAL_ETW_SIM_ETL_READER_TESTING_H_
#define SORIX_AGENT_INTERNAL_ETW_SIM_ETL_READER_TESTING_H_

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent/internal/base/time.h"
#include "agent/internal/etw/record.h"
#include "agent/internal/etw/sim/etl_reader.h"
#include "gtest/gtest.h"

namespace sorix::etw::etl_testing {

using Bytes = std::vector<std::uint8_t>;

// "2010-10-29T19:08:00.7281303Z": a FILETIME to its full 100 ns.
inline std::string FiletimeText(std::uint64_t ft) {
  const base::Time t = base::FromFiletime(ft);
  const base::CivilTime c = base::ToCivil(t);
  char s[64];
  std::snprintf(s, sizeof s, "%04lld-%02d-%02dT%02d:%02d:%02d.%07uZ",
                static_cast<long long>(c.year), c.month, c.day, c.hour,
                c.minute, c.second, t.nanos / 100);
  return s;
}

// What tests keep of an event after the reader has moved on.
struct Seen {
  EtlGuid provider;
  EtlDescriptor descriptor;
  std::uint16_t flags;
  std::uint32_t processId;
  std::uint32_t threadId;
  std::int64_t timestamp;
  std::uint64_t filetime;
  std::uint16_t processor;
  int pointerSize;
  std::vector<std::pair<std::uint16_t, Bytes>> extended;
  Bytes userData;
};

inline Seen Keep(const EtlEvent& e) {
  Seen s{e.provider,
         e.descriptor,
         e.flags,
         e.processId,
         e.threadId,
         e.timestamp,
         e.filetime,
         e.processor,
         e.pointerSize,
         {},
         Bytes(e.userData.begin(), e.userData.end())};
  for (const auto& x : e.extendedData) {
    s.extended.emplace_back(x.type, Bytes(x.data.begin(), x.data.end()));
  }
  return s;
}

struct Log {
  EtlLogHeader header;
  EtlCounts counts;
  std::vector<Seen> events;
};

// The text of property `name`, or "(none)" when `p` holds no such text.
inline std::string TextOf(const PropertyMap& p, std::string_view name) {
  const Value* v = PropertyValue(p, name);
  const auto* text = v != nullptr ? std::get_if<std::string>(v) : nullptr;
  return text != nullptr ? *text : "(none)";
}

// Every event the reader gives, or the test fails.
inline Log ReadAll(base::Result<EtlReader> r) {
  Log log;
  if (!r) {
    ADD_FAILURE() << r.error().message();
    return log;
  }
  log.header = r->header();
  while (true) {
    auto ev = r->Next();
    if (!ev) {
      ADD_FAILURE() << ev.error().message();
      break;
    }
    if (*ev == nullptr) break;
    log.events.push_back(Keep(**ev));
  }
  log.counts = r->counts();
  return log;
}

// Every event of the log at `path`, or the test fails.
inline Log ReadLog(const std::string& path) {
  return ReadAll(EtlReader::Open(path));
}

inline std::map<std::pair<int, int>, int> CountByIdAndVersion(const Log& log) {
  std::map<std::pair<int, int>, int> m;
  for (const auto& e : log.events) {
    ++m[{e.descriptor.id, e.descriptor.version}];
  }
  return m;
}

// The four process starts of Process.etl (Kernel-Process event 1, version
// 0): the header's process ID and timestamp, that timestamp as a time by
// the log header's clock (EtlReaderTest.ProcessStarts works it out), and
// the properties by the built-in template.
struct ProcessStart {
  std::uint32_t headerPid;
  std::int64_t timestamp;
  std::string time;
  PropertyMap props;
};
inline const std::vector<ProcessStart>& ProcessEtlStarts() {
  static const auto* starts = new std::vector<ProcessStart>{
      {3324,
       178072199305,
       "2010-10-29T19:08:00.7281303Z",
       {{"ProcessID", "5864"},
        {"CreateTime", "2010-10-29T19:08:00.7357072Z"},
        {"ParentProcessID", "3324"},
        {"SessionID", "1"},
        {"ImageName",
         "\\Device\\HarddiskVolume2\\Program Files (x86)\\Microsoft Visual "
         "Studio 10.0\\Common7\\IDE\\devenv.exe"}}},
      {3324,
       178253836517,
       "2010-10-29T19:09:26.8137490Z",
       {{"ProcessID", "2880"},
        {"CreateTime", "2010-10-29T19:09:26.8208915Z"},
        {"ParentProcessID", "3324"},
        {"SessionID", "1"},
        {"ImageName",
         "\\Device\\HarddiskVolume2\\Program Files (x86)\\Microsoft "
         "Office\\Office14\\OUTLOOK.EXE"}}},
      {4240,
       178264807674,
       "2010-10-29T19:09:32.0134481Z",
       {{"ProcessID", "700"},
        {"CreateTime", "2010-10-29T19:09:32.0157248Z"},
        {"ParentProcessID", "4240"},
        {"SessionID", "1"},
        {"ImageName",
         "\\Device\\HarddiskVolume2\\Windows\\SysWOW64\\SearchProtocolHost."
         "exe"}}},
      {4240,
       178265822490,
       "2010-10-29T19:09:32.4944126Z",
       {{"ProcessID", "6644"},
        {"CreateTime", "2010-10-29T19:09:32.4993279Z"},
        {"ParentProcessID", "4240"},
        {"SessionID", "0"},
        {"ImageName",
         "\\Device\\HarddiskVolume2\\Windows\\System32\\SearchFilterHost."
         "exe"}}},
  };
  return *starts;
}

}  // namespace sorix::etw::etl_testing

#endif  // SORIX_AGENT_INTERNAL_ETW_SIM_ETL_READER_TESTING_H_
