#include "agent/internal/etw/event_decoder.h"

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "agent/internal/base/time.h"
#include "agent/internal/etw/format_fixtures.h"
#include "agent/internal/etw/tdh_layout_fixtures.h"
#include "gtest/gtest.h"

namespace sorix::etw {
namespace {

using fixtures::Prop;
using fixtures::Template;
using enum InType;

const Guid kProcessGuid{0x22fb2cd6,
                        0x0e7b,
                        0x422b,
                        {0xa0, 0xc7, 0x2f, 0xad, 0x1f, 0xd0, 0xe7, 0x16}};
const Guid kDnsGuid{0x1c95126e,
                    0x7eea,
                    0x49a9,
                    {0xa3, 0xfe, 0xa3, 0x78, 0xb0, 0x3d, 0xdb, 0x4d}};
const Guid kOtherGuid{0x01234567, 0x89ab, 0xcdef, {1, 2, 3, 4, 5, 6, 7, 8}};

// The code FakeSource fails with; the failed look-up test expects to find it again on the wrapped
// error.
constexpr std::int64_t kElementNotFound = 1168;

// Templates by (provider, event ID, version); counts what it is asked.
class FakeSource : public SchemaSource {
 public:
  using Id = std::tuple<std::uint32_t, std::uint16_t, std::uint8_t>;

  // Only the first GUID field goes into the key, which is enough because the GUIDs above differ in
  // it. Adding the same key again replaces the block.
  void Add(const Guid& g, std::uint16_t id, std::uint8_t version,
           std::vector<std::uint8_t> block) {
    blocks_[{g.data1, id, version}] = std::move(block);
  }

  // Channel, level, opcode, task, keyword and embedded template play no part here, so events
  // differing only in those get the same block. The lookups counter is then what shows that the
  // decoder kept them apart.
  base::Result<AlignedBlock> Lookup(const EventView& ev) override {
    ++lookups;
    auto it = blocks_.find({ev.provider.data1, ev.id, ev.version});
    if (it == blocks_.end()) {
      return base::Fail("Element not found.", kElementNotFound);
    }
    return fixtures::ToBlock(it->second);
  }

  // Counts the request even when it returns null, so fallbacks equals the number of templates that
  // were found and parsed.
  std::unique_ptr<Fallback> NewFallback(const AlignedBlock&) override {
    ++fallbacks;
    return withFallback ? std::make_unique<UpperFallback>() : nullptr;
  }

  // Renders any property as "FALLBACK" taking 4 bytes.
  class UpperFallback : public Fallback {
   public:
    std::optional<FallbackText> Render(const FallbackRequest& req) override {
      if (req.data.size() < 4) return std::nullopt;
      return FallbackText{"FALLBACK", 4};
    }
  };

  int lookups = 0;
  int fallbacks = 0;
  bool withFallback = false;

 private:
  std::map<Id, std::vector<std::uint8_t>> blocks_;
};

// An empty ids lets every event of the provider through.
Provider Enabled(std::string name, const Guid& g,
                 std::vector<std::uint16_t> ids) {
  Provider p;
  p.name = std::move(name);
  p.guid = g;
  p.eventIDs = std::move(ids);
  return p;
}

// The view borrows data, so the vector must live until Decode returns. A braced temporary passed
// inside the Decode call does, since it lasts to the end of the full expression.
EventView View(const Guid& g, std::uint16_t id, std::uint8_t version,
               const std::vector<std::uint8_t>& data) {
  EventView v;
  v.provider = g;
  v.id = id;
  v.version = version;
  v.headerFlags = header_flag::k64BitHeader;
  v.pid = 1044;
  v.timestamp = static_cast<std::int64_t>(fixtures::kCreateTime);
  v.userData = data;
  return v;
}

// GoogleTest builds a new fixture for each test, so templates added and counters changed in one
// test do not reach another.
class EventDecoderTest : public ::testing::Test {
 protected:
  // Versions are added in order, so process_[v] holds the data and the expected properties of
  // version v. The body runs after dns_ is initialised, although dns_ is declared last.
  EventDecoderTest() {
    for (int v = 0; v <= 3; ++v) {
      process_.push_back(fixtures::ProcessStart(v));
      source_.Add(kProcessGuid, 1, static_cast<std::uint8_t>(v),
                  TraceEventInfoBlock(process_.back().schema));
    }
    source_.Add(kDnsGuid, 3006, 0, TraceEventInfoBlock(dns_.schema));
  }

  // One provider with an ID list and one without, to cover both branches of the filter.
  std::vector<Provider> Providers() {
    return {Enabled("Microsoft-Windows-Kernel-Process", kProcessGuid, {1}),
            Enabled("Microsoft-Windows-DNS-Client", kDnsGuid, {})};
  }

  FakeSource source_;
  std::vector<fixtures::EventFixture> process_;
  fixtures::EventFixture dns_ = fixtures::DnsQuery();
};

TEST_F(EventDecoderTest, RecordOfAProcessStart) {
  EventDecoder d(source_, Providers(), 8);
  std::optional<base::Error> err;
  auto r = d.Decode(View(kProcessGuid, 1, 3, process_[3].data), err);
  ASSERT_TRUE(r);
  EXPECT_FALSE(err) << err->message();
  EXPECT_EQ(r->provider, "Microsoft-Windows-Kernel-Process");
  EXPECT_EQ(r->id, 1);
  EXPECT_EQ(r->pid, 1044u);
  ASSERT_TRUE(r->created);
  EXPECT_EQ(*r->created, base::FromFiletime(fixtures::kCreateTime));
  ASSERT_TRUE(r->eventData);
  EXPECT_FALSE(r->userData);
  EXPECT_EQ(*r->eventData, process_[3].want);
}

// TDH is asked once per kind of event however many events of it arrive, and
// each version is formatted by its own template.
TEST_F(EventDecoderTest, AsksOncePerKind) {
  EventDecoder d(source_, Providers(), 8);
  for (int round = 0; round < 3; ++round) {
    for (int v = 0; v <= 3; ++v) {
      std::optional<base::Error> err;
      auto r = d.Decode(
          View(kProcessGuid, 1, static_cast<std::uint8_t>(v), process_[v].data),
          err);
      ASSERT_TRUE(r && r->eventData) << "version " << v;
      EXPECT_FALSE(err) << "version " << v;
      EXPECT_EQ(*r->eventData, process_[v].want) << "version " << v;
    }
    std::optional<base::Error> err;
    ASSERT_TRUE(d.Decode(View(kDnsGuid, 3006, 0, dns_.data), err));
  }
  // Four process versions and one DNS event make five kinds. Three rounds decode 15 events, so a
  // decoder without a cache would count 15 here.
  EXPECT_EQ(source_.lookups, 5);
  EXPECT_EQ(source_.fallbacks, 5);
}

// Any field that can select another template makes another kind.
TEST_F(EventDecoderTest, EveryDescriptorFieldSeparatesKinds) {
  struct Case {
    std::string name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(EventView&);
  };
  const std::vector<Case> cases = {
      {"channel", [](EventView& v) { v.channel = 16; }},
      {"level", [](EventView& v) { v.level = 4; }},
      {"opcode", [](EventView& v) { v.opcode = 1; }},
      {"task", [](EventView& v) { v.task = 1; }},
      {"keyword", [](EventView& v) { v.keyword = 0x10; }},
      {"version", [](EventView& v) { v.version = 2; }},
  };
  const std::vector<std::uint8_t> embedded = {1, 2, 3};
  for (const auto& c : cases) {
    FakeSource& s = source_;
    s.lookups = 0;
    // A new decoder for each case starts with an empty cache; entries left from the case before
    // would hide a look-up.
    EventDecoder d(s, Providers(), 8);
    std::optional<base::Error> err;
    EventView base = View(kProcessGuid, 1, 3, process_[3].data);
    ASSERT_TRUE(d.Decode(base, err)) << c.name;
    EventView changed = base;
    c.change(changed);
    // Only the presence of a Record is asserted. The version case reads version 3 data through the
    // version 2 template, so its properties and error are not compared.
    ASSERT_TRUE(d.Decode(changed, err)) << c.name;
    ASSERT_TRUE(d.Decode(changed, err)) << c.name;
    // One look-up for the base event and one for the changed event, whose repeat comes from the
    // cache. A field left out of the key would give 1, and a key that never matched would give 3.
    EXPECT_EQ(s.lookups, 2) << c.name;
  }

  // Events that carry their own template differ by it, not only by their
  // descriptor.
  source_.lookups = 0;
  EventDecoder d(source_, Providers(), 8);
  std::optional<base::Error> err;
  EventView a = View(kProcessGuid, 1, 3, process_[3].data);
  a.embeddedSchema = embedded;
  // Same length as embedded and different only in the last byte, so the key has to compare the
  // contents and not just the size.
  const std::vector<std::uint8_t> other = {1, 2, 4};
  EventView b = a;
  b.embeddedSchema = other;
  d.Decode(a, err);
  d.Decode(b, err);
  // Back to the first template: its entry must still be there after the second was added, which
  // keeps the count at 2.
  d.Decode(a, err);
  EXPECT_EQ(source_.lookups, 2) << "embedded templates";
}

// A failed look-up is remembered too, and each event of that kind reports
// it; the record keeps what the header gives.
TEST_F(EventDecoderTest, FailedLookupIsCachedAndReportedPerEvent) {
  // With no enabled list there is no name to use, so the message below shows the provider as GUID
  // text.
  EventDecoder d(source_, std::nullopt, 8);
  const std::vector<std::uint8_t> data = {1, 2, 3, 4};
  for (int i = 0; i < 3; ++i) {
    std::optional<base::Error> err;
    auto r = d.Decode(View(kProcessGuid, 99, 0, data), err);
    ASSERT_TRUE(r) << "event " << i;
    EXPECT_EQ(r->id, 99) << "event " << i;
    EXPECT_EQ(r->pid, 1044u) << "event " << i;
    // Without a template no formatter runs, so neither property map is set, although the event
    // carries four bytes of data.
    EXPECT_FALSE(r->eventData) << "event " << i;
    EXPECT_FALSE(r->userData) << "event " << i;
    ASSERT_TRUE(err) << "event " << i;
    EXPECT_EQ(err->message(),
              "etw: no template for {22FB2CD6-0E7B-422B-A0C7-2FAD1FD0E716} "
              "event 99 version 0: Element not found.")
        << "event " << i;
    EXPECT_EQ(err->code(), kElementNotFound) << "event " << i;
    // The wrapper adds the prefix and keeps the source's own error beneath it.
    ASSERT_NE(err->cause(), nullptr) << "event " << i;
  }
  EXPECT_EQ(source_.lookups, 1);
}

TEST_F(EventDecoderTest, UnreadableTemplateIsCachedAndReported) {
  // The look-up succeeds here and the parse of the 40 bytes fails, which reaches KindOf's other
  // error branch. The provider is enabled by name, so the message says Other instead of a GUID.
  source_.Add(kOtherGuid, 7, 0, std::vector<std::uint8_t>(40, 0));
  EventDecoder d(source_,
                 std::vector<Provider>{Enabled("Other", kOtherGuid, {})}, 8);
  for (int i = 0; i < 2; ++i) {
    std::optional<base::Error> err;
    auto r = d.Decode(View(kOtherGuid, 7, 0, {}), err);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->provider, "Other");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(),
              "etw: no template for Other event 7 version 0: etw: event "
              "template: 40 bytes, too short for its header");
  }
  // A template that cannot be parsed is cached like a failed look-up: two events, one request.
  EXPECT_EQ(source_.lookups, 1);
}

// Only what the session asked for passes, and TDH is not asked about the
// rest.
TEST_F(EventDecoderTest, LetsThroughWhatTheSessionAskedFor) {
  struct Case {
    std::string name;
    Guid provider;
    std::uint16_t id;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"listed ID", kProcessGuid, 1, true},
      {"ID not listed", kProcessGuid, 2, false},
      {"provider without a list", kDnsGuid, 3006, true},
      {"any ID of a provider without a list", kDnsGuid, 3020, true},
      {"provider not enabled", kOtherGuid, 1, false},
  };
  for (const auto& c : cases) {
    source_.lookups = 0;
    EventDecoder d(source_, Providers(), 8);
    std::optional<base::Error> err;
    auto r = d.Decode(View(c.provider, c.id, 0, {}), err);
    EXPECT_EQ(r.has_value(), c.passes) << c.name;
    // The decoder is new for each case, so an event that passes costs exactly one look-up and a
    // refused one costs none.
    EXPECT_EQ(source_.lookups, c.passes ? 1 : 0) << c.name;
  }
}

// The record's provider name is the one the provider was enabled under;
// without a list of enabled providers, the template's.
TEST_F(EventDecoderTest, ProviderName) {
  EventDecoder filtered(
      source_, std::vector<Provider>{Enabled("Registered-Name", kDnsGuid, {})},
      8);
  // The same event without a list: the name can now come only from the template, as the second
  // expectation shows.
  EventDecoder open(source_, std::nullopt, 8);
  std::optional<base::Error> err;
  auto a = filtered.Decode(View(kDnsGuid, 3006, 0, dns_.data), err);
  auto b = open.Decode(View(kDnsGuid, 3006, 0, dns_.data), err);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->provider, "Registered-Name");
  EXPECT_EQ(b->provider, "Microsoft-Windows-DNS-Client");
}

TEST_F(EventDecoderTest, CreationTime) {
  struct Case {
    std::string name;
    std::int64_t timestamp;
    std::optional<base::Time> want;
  };
  const std::vector<Case> cases = {
      {"unset", 0, std::nullopt},
      {"negative", -1, std::nullopt},
      {"FILETIME", static_cast<std::int64_t>(fixtures::kCreateTime),
       base::Time{1709294400, 123456700, 0}},
      {"first tick", 1, base::FromFiletime(1)},
  };
  EventDecoder d(source_, Providers(), 8);
  for (const auto& c : cases) {
    EventView v = View(kDnsGuid, 3006, 0, dns_.data);
    v.timestamp = c.timestamp;
    std::optional<base::Error> err;
    auto r = d.Decode(v, err);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->created, c.want) << c.name;
  }
}

// Pointers take the size of the logging process, from the header's flags.
TEST_F(EventDecoderTest, PointerSizeFromHeader) {
  source_.Add(kOtherGuid, 1, 0,
              TraceEventInfoBlock(Template("Other", {Prop("Address", kPointer),
                                                     Prop("After", kUInt8)})));
  // Nine bytes, little-endian: an 8-byte pointer and one byte after it. Read with 4-byte pointers,
  // Address takes 88 77 66 55 and After gets the next byte, 0x44 = 68; with 8-byte pointers After
  // gets the last byte, 9.
  const std::vector<std::uint8_t> data = {0x88, 0x77, 0x66, 0x55, 0x44,
                                          0x33, 0x22, 0x11, 0x09};
  struct Case {
    std::string name;
    std::uint16_t flags;
    int defaultSize;
    PropertyMap want;
  };
  // In the first two cases the default contradicts the flag, so they pass only if the header wins.
  // In the last two the default alone decides.
  const std::vector<Case> cases = {
      {"32-bit header",
       header_flag::k32BitHeader,
       8,
       {{"Address", "0x55667788"}, {"After", "68"}}},
      {"64-bit header",
       header_flag::k64BitHeader,
       4,
       {{"Address", "0x1122334455667788"}, {"After", "9"}}},
      {"no flag, default 4",
       0,
       4,
       {{"Address", "0x55667788"}, {"After", "68"}}},
      {"no flag, default 8",
       0,
       8,
       {{"Address", "0x1122334455667788"}, {"After", "9"}}},
  };
  for (const auto& c : cases) {
    EventDecoder d(source_, std::nullopt, c.defaultSize);
    EventView v = View(kOtherGuid, 1, 0, data);
    v.headerFlags = c.flags;
    std::optional<base::Error> err;
    auto r = d.Decode(v, err);
    ASSERT_TRUE(r && r->eventData) << c.name;
    EXPECT_EQ(*r->eventData, c.want) << c.name;
  }
}

TEST_F(EventDecoderTest, UserDataTemplateFillsUserData) {
  EventSchema s = Template("Other", {Prop("Value", kUInt32)});
  // This flag on the template, not anything in the event, sends the properties to userData instead
  // of eventData.
  s.userData = true;
  source_.Add(kOtherGuid, 1, 0, TraceEventInfoBlock(s));
  EventDecoder d(source_, std::nullopt, 8);
  std::optional<base::Error> err;
  const std::vector<std::uint8_t> data = {42, 0, 0, 0};
  auto r = d.Decode(View(kOtherGuid, 1, 0, data), err);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->eventData);
  ASSERT_TRUE(r->userData);
  EXPECT_EQ(*r->userData, (PropertyMap{{"Value", "42"}}));
}

// Short data gives what could be read and the formatter's error.
TEST_F(EventDecoderTest, TruncatedEventGivesPartialRecordAndError) {
  EventDecoder d(source_, Providers(), 8);
  std::vector<std::uint8_t> data = process_[0].data;
  data.resize(10);  // ProcessID and part of CreateTime
  std::optional<base::Error> err;
  auto r = d.Decode(View(kProcessGuid, 1, 0, data), err);
  ASSERT_TRUE(r && r->eventData);
  const Value* pid = PropertyValue(*r->eventData, "ProcessID");
  ASSERT_NE(pid, nullptr);
  EXPECT_EQ(std::get<std::string>(*pid), "4242");
  ASSERT_TRUE(err);
  EXPECT_NE(err->message().find("CreateTime"), std::string::npos)
      << err->message();
}

// An in-type the formatter does not know goes to the fallback the source
// made for that template.
TEST_F(EventDecoderTest, UnknownInTypeUsesTheSourcesFallback) {
  source_.withFallback = true;
  source_.Add(kOtherGuid, 1, 0,
              TraceEventInfoBlock(
                  Template("Other", {Prop("Odd", static_cast<InType>(400)),
                                     Prop("Next", kUInt16)})));
  EventDecoder d(source_, std::nullopt, 8);
  // The fallback reports 4 bytes used, so Next is read from offset 4 as 7, 0 = 7. Had those bytes
  // not been skipped, it would read 9, 9 = 2313.
  const std::vector<std::uint8_t> data = {9, 9, 9, 9, 7, 0};
  for (int i = 0; i < 2; ++i) {
    std::optional<base::Error> err;
    auto r = d.Decode(View(kOtherGuid, 1, 0, data), err);
    ASSERT_TRUE(r && r->eventData);
    EXPECT_FALSE(err);
    EXPECT_EQ(*r->eventData, (PropertyMap{{"Odd", "FALLBACK"}, {"Next", "7"}}));
  }
  // The renderer belongs to the cached kind, so the second event uses the one made for the first.
  EXPECT_EQ(source_.fallbacks, 1);
}

TEST(GuidText, AsWindowsShowsIt) {
  EXPECT_EQ(GuidText(kDnsGuid), "{1C95126E-7EEA-49A9-A3FE-A378B03DDB4D}");
  // An all-zero GUID shows that each group is padded to its full width.
  EXPECT_EQ(GuidText(Guid{}), "{00000000-0000-0000-0000-000000000000}");
}

// The fixes of the event's own provider apply to its templates, each to
// the properties of its name and in-type only; another provider's fixes
// and properties of another in-type are left alone.
TEST(EventDecoderFixesTest, TheEventsProviderFixesItsTemplates) {
  FakeSource source;
  const EventSchema schema =
      Template("P", {Prop("addr", kUInt32), Prop("port", kUInt16),
                     Prop("other", kUInt32), Prop("name", kUInt16)});
  source.Add(kOtherGuid, 7, 0, TraceEventInfoBlock(schema));
  source.Add(kDnsGuid, 7, 0, TraceEventInfoBlock(schema));
  Provider fixed = Enabled("P", kOtherGuid, {});
  fixed.outTypeFixes = {{"addr", kUInt32, OutType::kIPv4},
                        {"port", kUInt16, OutType::kPort},
                        {"name", kUInt32, OutType::kIPv4}};  // not a UInt32
  const Provider plain = Enabled("Q", kDnsGuid, {});
  EventDecoder d(source, std::vector<Provider>{fixed, plain}, 8);
  const std::vector<std::uint8_t> data = {10, 0, 0, 5, 0x01, 0xBB,
                                          10, 0, 0, 5, 0x01, 0xBB};
  const struct {
    const Guid& provider;
    PropertyMap want;
  } cases[] = {
      {kOtherGuid,
       {{"addr", "10.0.0.5"},
        {"port", "443"},
        {"other", "83886090"},
        {"name", "47873"}}},
      {kDnsGuid,
       {{"addr", "83886090"},
        {"port", "47873"},
        {"other", "83886090"},
        {"name", "47873"}}},
  };
  for (const auto& c : cases) {
    std::optional<base::Error> err;
    auto r = d.Decode(View(c.provider, 7, 0, data), err);
    ASSERT_TRUE(r);
    EXPECT_FALSE(err) << err->message();
    ASSERT_TRUE(r->eventData);
    EXPECT_EQ(*r->eventData, c.want) << r->provider;
  }
}

}  // namespace
}  // namespace sorix::etw
