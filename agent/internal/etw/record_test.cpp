#include "agent/internal/etw/record.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace sorix::etw {
namespace {

// A property that is there gives its value, whatever it is (an empty text
// too); one that is not gives nullptr. Names are compared exactly.
TEST(PropertyValueTest, GivesThePropertyOrNothing) {
  const PropertyMap m = {{"A", "1"},
                         {"Empty", ""},
                         {"List", TextList{"x", "y"}},
                         {"Structures", StructList{{{"k", "v"}}}}};
  const struct {
    std::string_view name;
    const Value* want;
  } cases[] = {
      {"A", &m.at("A")},       {"Empty", &m.at("Empty")},
      {"List", &m.at("List")}, {"Structures", &m.at("Structures")},
      {"a", nullptr},          {"", nullptr},
      {"A ", nullptr},         {"Lis", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PropertyValue(m, c.name), c.want) << c.name;
  }
  EXPECT_EQ(PropertyValue(PropertyMap{}, "A"), nullptr);
}

}  // namespace
}  // namespace sorix::etw
