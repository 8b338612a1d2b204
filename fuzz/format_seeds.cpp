// Writes seed inputs for the property formatter's fuzz target into the
// directory given: each real event the agent reads, its template as the
// TRACE_EVENT_INFO block TDH gives, with and without a fallback; and
// schemas of faults found before, in the target's compact form.
//
//   build-fuzz/fuzz/sorix_format_seeds fuzz/corpus/format

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "agent/internal/etw/format_fixtures.h"
#include "agent/internal/etw/tdh_layout_fixtures.h"

namespace {

using namespace sorix::etw;
using Bytes = std::vector<std::uint8_t>;

void Put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

bool Write(const std::string& dir, const std::string& name, const Bytes& b) {
  std::ofstream out(dir + "/" + name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()),
            static_cast<std::streamsize>(b.size()));
  return static_cast<bool>(out);
}

// A seed of a template block: mode, fallback plan, block size, block, data.
Bytes BlockSeed(const EventSchema& s, const Bytes& data, bool fallback) {
  const Bytes block = TraceEventInfoBlock(s);
  Bytes b = {static_cast<std::uint8_t>(fallback ? 0x21 : 0x01)};
  if (fallback) {
    b.insert(b.end(), {3, 0x0A, 0x00, 0x13});  // render 2, decline, render 4
  } else {
    b.push_back(0);
  }
  Put16(b, static_cast<std::uint16_t>(block.size()));
  b.insert(b.end(), block.begin(), block.end());
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

struct Compact {
  std::uint8_t name, flags;
  std::uint16_t inType;
  std::uint8_t outType, structStart, memberCount;
  std::uint16_t count, length;
};

Bytes CompactSeed(std::uint8_t top, const std::vector<Compact>& props,
                  const Bytes& data) {
  Bytes b = {0x00, 0, 0, static_cast<std::uint8_t>(props.size()), top};
  for (const Compact& p : props) {
    b.insert(b.end(), {p.name, p.flags});
    Put16(b, p.inType);
    b.insert(b.end(), {p.outType, p.structStart, p.memberCount});
    Put16(b, p.count);
    Put16(b, p.length);
  }
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  bool ok = true;
  int n = 0;
  for (const auto& fx : fixtures::AllEvents()) {
    ok &= Write(dir, "event-" + std::to_string(n),
                BlockSeed(fx.schema, fx.data, false));
    ok &= Write(dir, "event-fallback-" + std::to_string(n),
                BlockSeed(fx.schema, fx.data, true));
    ++n;
  }
  // A structure array and each element's member array both count from the
  // data, with elements of no bytes: 65535 times 65535 entries unless the
  // elements without bytes are bounded over the whole event.
  using namespace property_flag;
  const std::uint16_t kUInt16 = 6, kBinary = 14;
  ok &=
      Write(dir, "empty-elements-structure-array",
            CompactSeed(
                2,
                {{4, 0, kUInt16, 0, 0, 0, 0, 0},
                 {5, kStruct | kParamCount, 0, 0, 2, 1, 0, 0},
                 {6, kParamCount | kParamFixedLength, kBinary, 0, 0, 0, 0, 0}},
                {0xFF, 0xFF}));
  if (!ok) {
    std::fprintf(stderr, "%s: cannot write the seeds into %s\n", argv[0],
                 dir.c_str());
    return 1;
  }
  return 0;
}
