#include "agent/internal/base/utf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sorix::base {
namespace {

using namespace std::string_view_literals;

// `units` as bytes in byte order `order`, starting `skew` bytes into the
// returned buffer so that odd addresses are read too.
std::vector<std::uint8_t> Bytes(std::u16string_view units, std::endian order,
                                std::size_t skew) {
  std::vector<std::uint8_t> b(skew);
  for (const char16_t u : units) {
    const auto lo = static_cast<std::uint8_t>(u);
    const auto hi = static_cast<std::uint8_t>(u >> 8);
    if (order == std::endian::little) {
      b.push_back(lo);
      b.push_back(hi);
    } else {
      b.push_back(hi);
      b.push_back(lo);
    }
  }
  return b;
}

TEST(Utf16Test, ConvertsAndReplacesUnpairedSurrogates) {
  const struct {
    const char* name;
    std::u16string_view in;
    std::string_view want;
    bool paired;
  } cases[] = {
      {"empty", u"", "", true},
      {"ascii", u"C:\\hp\\events.ndjson", "C:\\hp\\events.ndjson", true},
      {"NUL is a unit like any other", u"a\0b"sv, "a\0b"sv, true},
      {"U+007F and U+0080", u"\u007f\u0080", "\x7F\xC2\x80", true},
      {"U+07FF and U+0800", u"\u07ff\u0800", "\xDF\xBF\xE0\xA0\x80", true},
      {"two and three bytes", u"\u00FC\u20AC", "\xC3\xBC\xE2\x82\xAC", true},
      {"U+FFFF", u"\uffff", "\xEF\xBF\xBF", true},
      {"a pair", u"\U0001F600", "\xF0\x9F\x98\x80", true},
      {"the first and last pair", u"\U00010000\U0010FFFF",
       "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true},
      {"lone high surrogate",
       u"a\xD800"
       u"b",
       "a\xEF\xBF\xBD"
       "b",
       false},
      {"lone low surrogate", u"\xDC00", "\xEF\xBF\xBD", false},
      {"high surrogate at the end", u"x\xDBFF", "x\xEF\xBF\xBD", false},
      {"low before high", u"\xDC00\xD800", "\xEF\xBF\xBD\xEF\xBF\xBD", false},
      {"two highs, then a low: the second pairs", u"\xD800\xD83D\xDE00",
       "\xEF\xBF\xBD\xF0\x9F\x98\x80", false},
  };
  for (const auto& c : cases) {
    for (const std::endian order : {std::endian::little, std::endian::big}) {
      for (const std::size_t skew : {0, 1}) {
        const std::vector<std::uint8_t> b = Bytes(c.in, order, skew);
        std::string out = "<";
        EXPECT_EQ(AppendUtf16(out, b.data() + skew, c.in.size(), order),
                  c.paired)
            << c.name;
        EXPECT_EQ(out, "<" + std::string(c.want))
            << c.name << (order == std::endian::big ? ", big-endian" : "")
            << ", skew " << skew;
      }
    }
  }
}

TEST(Utf16Test, ReadsExactlyTheUnitsItIsGiven) {
  // A pair cut by the count is a lone surrogate, and nothing after the
  // count is read.
  const std::vector<std::uint8_t> b =
      Bytes(u"a\U0001F600", std::endian::little, 0);
  std::string out;
  EXPECT_FALSE(AppendUtf16(out, b.data(), 2));
  EXPECT_EQ(out, "a\xEF\xBF\xBD");
}

// Code units of every kind: NUL and ASCII at both ends, units with a zero
// or an ASCII byte on either side, the ends of the two- and three-byte
// forms, surrogates of both halves.
constexpr std::uint16_t kEdgeUnits[] = {0x0000, 0x0001, 0x0041, 0x007F, 0x0080,
                                        0x00FF, 0x0100, 0x0141, 0x4100, 0x07FF,
                                        0x0800, 0x8000, 0xD7FF, 0xD800, 0xDBFF,
                                        0xDC00, 0xDFFF, 0xE000, 0xFFFD, 0xFFFF};

// UTF-16LE units in a heap block of exactly their size, starting `skew`
// bytes in, so that ASan reports any read past the end and odd addresses
// are tried.
class Units {
 public:
  Units(const std::vector<std::uint16_t>& units, std::size_t skew)
      : n_(units.size()),
        block_(std::make_unique<std::uint8_t[]>(skew + 2 * n_)),
        p_(block_.get() + skew) {
    for (std::size_t i = 0; i < n_; ++i) {
      p_[2 * i] = static_cast<std::uint8_t>(units[i] & 0xFF);
      p_[2 * i + 1] = static_cast<std::uint8_t>(units[i] >> 8);
    }
  }
  const std::uint8_t* data() const { return p_; }
  std::size_t size() const { return n_; }

 private:
  std::size_t n_;
  std::unique_ptr<std::uint8_t[]> block_;
  std::uint8_t* p_;
};

// Conversion up to the first NUL, at every offset, among units of every
// kind: the units before it as AppendUtf16 converts them, and nothing read
// after it.
TEST(Utf16Test, UntilNulStopsAtTheFirstNulAtEveryOffset) {
  for (const std::uint16_t filler : kEdgeUnits) {
    if (filler == 0) continue;
    for (std::size_t n = 0; n <= 21; ++n) {
      for (std::size_t nul = 0; nul <= n; ++nul) {
        for (const bool second : {false, true}) {
          std::vector<std::uint16_t> text(n, filler);
          if (nul < n) text[nul] = 0;
          if (second && nul + 2 < n) text[nul + 2] = 0;
          for (const std::size_t skew : {0u, 1u}) {
            const Units u(text, skew);
            // Units past the NUL are not there to be read.
            const Units upToNul(
                std::vector<std::uint16_t>(text.begin(),
                                           text.begin() + std::min(nul + 1, n)),
                skew);
            std::string want = "<";
            AppendUtf16(want, u.data(), nul);
            for (const Units* in : {&u, &upToNul}) {
              std::string out = "<";
              ASSERT_EQ(AppendUtf16UntilNul(out, in->data(), in->size()), nul)
                  << "filler " << filler << ", " << n << " units, NUL at "
                  << nul << ", skew " << skew;
              ASSERT_EQ(out, want) << "filler " << filler << ", " << n
                                   << " units, NUL at " << nul;
            }
          }
        }
      }
    }
  }
}

TEST(CodePointTest, EveryLengthAndItsBounds) {
  const struct {
    char32_t c;
    std::string_view want;
  } cases[] = {
      {0, "\0"sv},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendCodePoint(out, c.c);
    EXPECT_EQ(out, c.want) << "U+" << std::hex << unsigned{c.c};
  }
}

TEST(Utf8Test, DecodesWellFormedSequencesOnly) {
  const struct {
    const char* name;
    std::string_view in;
    char32_t code;
    std::size_t size;  // 0: none starts here
  } cases[] = {
      {"empty", "", 0, 0},
      {"ASCII", "a\xFF", 'a', 1},
      {"NUL", "\0"sv, 0, 1},
      {"U+0080", "\xC2\x80", 0x80, 2},
      {"U+07FF", "\xDF\xBF", 0x7FF, 2},
      {"U+0800", "\xE0\xA0\x80", 0x800, 3},
      {"U+D7FF", "\xED\x9F\xBF", 0xD7FF, 3},
      {"U+E000", "\xEE\x80\x80", 0xE000, 3},
      {"U+2028", "\xE2\x80\xA8", 0x2028, 3},
      {"U+FFFD", "\xEF\xBF\xBD", 0xFFFD, 3},
      {"U+10000", "\xF0\x90\x80\x80", 0x10000, 4},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"only the first character", "\xC3\xA9\xC3\xA9", 0xE9, 2},
      {"stray continuation", "\x80", 0, 0},
      {"byte FF", "\xFF", 0, 0},
      {"byte FE", "\xFE", 0, 0},
      {"lead C0 (over-long)", "\xC0\x80", 0, 0},
      {"lead C1 (over-long)", "\xC1\xBF", 0, 0},
      {"over-long three bytes", "\xE0\x80\xAF", 0, 0},
      {"over-long four bytes", "\xF0\x80\x80\xAF", 0, 0},
      {"over-long U+FFFF", "\xF0\x8F\xBF\xBF", 0, 0},
      {"surrogate D800", "\xED\xA0\x80", 0, 0},
      {"surrogate DFFF", "\xED\xBF\xBF", 0, 0},
      {"U+110000", "\xF4\x90\x80\x80", 0, 0},
      {"lead F5", "\xF5\x80\x80\x80", 0, 0},
      {"lead F8", "\xF8\x88\x80\x80\x80", 0, 0},
      {"cut off two-byte", "\xC3", 0, 0},
      {"cut off three-byte", "\xE2\x82", 0, 0},
      {"cut off four-byte", "\xF0\x9F\x98", 0, 0},
      {"cut off by ASCII",
       "\xE2\x82"
       "A",
       0, 0},
      {"cut off by a new lead", "\xE2\xC3\xA9", 0, 0},
  };
  for (const auto& c : cases) {
    const Utf8Char got = DecodeUtf8(c.in);
    EXPECT_EQ(got.size, c.size) << c.name;
    if (c.size != 0) {
      EXPECT_EQ(got.code, c.code) << c.name;
    }
  }
}

TEST(Utf8Test, ValidTextStaysAndEachBadByteBecomesOneReplacement) {
  const struct {
    const char* name;
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"empty", "", ""},
      {"valid text", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"valid U+FFFD stays", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"byte FF",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"two stray continuations", "\xBF\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"over-long, byte by byte", "\xE0\x80\xAF",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate, byte by byte", "\xED\xA0\x80",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut off at the end", "a\xF0\x9F\x98",
       "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut off by a new lead", "\xE2\xC3\xA9", "\xEF\xBF\xBD\xC3\xA9"},
  };
  for (const auto& c : cases) {
    std::string out = "<";
    AppendValidUtf8(out, c.in);
    EXPECT_EQ(out, "<" + std::string(c.want)) << c.name;
  }
}

}  // namespace
}  // namespace sorix::base
