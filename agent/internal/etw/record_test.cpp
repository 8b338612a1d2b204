#include "agent/internal/etw/record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace sorix::etw {
namespace {

std::vector<std::string> Names(const PropertyMap& m) {
  std::vector<std::string> out;
  for (const auto& [name, value] : m) out.push_back(name);
  return out;
}

// Names of mixed lengths and shared beginnings, so that neither a look at
// the length nor at the first bytes alone tells them apart.
std::vector<std::string> MadeUpNames(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(std::string(1 + i % 3, 'P') + std::to_string(i * 7919 % 97));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Maps small enough to be scanned and large enough to be halved, filled in
// a shuffled order: each keeps its names in order and finds each of them,
// and nothing else.
TEST(PropertyMapTest, FindsEveryNameWhateverTheOrderOfInserts) {
  for (int n : {0, 1, 2, 15, 16, 17, 40, 97}) {
    const std::vector<std::string> names = MadeUpNames(n);
    std::vector<std::string> shuffled = names;
    std::uint64_t state = 7 + static_cast<std::uint64_t>(n);
    for (std::size_t i = shuffled.size(); i > 1; --i) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      std::swap(shuffled[i - 1], shuffled[(state >> 33) % i]);
    }
    PropertyMap m;
    for (const auto& name : shuffled) {
      EXPECT_TRUE(m.emplace(name, "v" + name).second) << name;
    }
    EXPECT_EQ(Names(m), names) << n;
    for (const auto& name : names) {
      auto it = m.find(name);
      ASSERT_NE(it, m.end()) << n << " " << name;
      EXPECT_EQ(it->first, name);
      EXPECT_EQ(std::get<std::string>(it->second), "v" + name);
    }
    for (const std::string absent : {"", "P", "PPPP1", "Q", "P1x", "~"}) {
      if (std::find(names.begin(), names.end(), absent) != names.end()) {
        continue;
      }
      EXPECT_EQ(m.find(absent), m.end()) << n << " " << absent;
      EXPECT_FALSE(m.contains(absent));
    }
  }
}

// The rules of std::map: an insert keeps what is there, insert_or_assign
// and [] replace it, at() throws for a missing name, equality looks at the
// entries only, and erase gives the entry after.
TEST(PropertyMapTest, BehavesAsAMapOfTheSameOrder) {
  PropertyMap m = {{"B", "2"}, {"A", "1"}, {"B", "ignored"}};
  EXPECT_EQ(m, (PropertyMap{{"A", "1"}, {"B", "2"}}));
  EXPECT_NE(m, (PropertyMap{{"A", "1"}, {"B", "3"}}));

  PropertyMap::value_type kept("A", std::string("other"));
  auto put = m.insert(std::move(kept));
  EXPECT_FALSE(put.second);
  EXPECT_EQ(put.first->first, "A");
  EXPECT_EQ(std::get<std::string>(kept.second), "other");  // left as it was
  ASSERT_NE(m.get("A"), nullptr);
  EXPECT_EQ(std::get<std::string>(*m.get("A")), "1");

  m.insert_or_assign("A", TextList{"x", "y"});
  m["C"] = std::string("3");
  ASSERT_NE(m.get("A"), nullptr);
  EXPECT_EQ(std::get<TextList>(*m.get("A")), (TextList{"x", "y"}));
  EXPECT_EQ(Names(m), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(m.get("D"), nullptr);

  auto next = m.erase(m.find("B"));
  ASSERT_NE(next, m.end());
  EXPECT_EQ(next->first, "C");
  EXPECT_EQ(Names(m), (std::vector<std::string>{"A", "C"}));
  m.clear();
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.find("A"), m.end());
}

}  // namespace
}  // namespace sorix::etw
