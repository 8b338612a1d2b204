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
  const Value* v = p.get(name);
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

}  // namespace sorix::etw::etl_testing

#endif  // SORIX_AGENT_INTERNAL_ETW_SIM_ETL_READER_TESTING_H_
