#include "agent/internal/base/log.h"

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace sorix::base {
namespace {

class Recorder : public LogOutput {
 public:
  void Write(std::string_view entry) override { entries.emplace_back(entry); }
  std::vector<std::string> entries;
};

TEST(Logger, EachEntryIsOneWriteWithDateTimeAndOneLineFeed) {
  Logger logger;
  auto rec = std::make_shared<Recorder>();
  logger.SetOutput(rec);
  logger.Print("shutting down");
  logger.Print("already ends\n");
  logger.Print("");
  ASSERT_EQ(rec->entries.size(), 3u);
  const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  const char* wantTail[] = {"shutting down\n", "already ends\n", "\n"};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& e = rec->entries[i];
    ASSERT_GE(e.size(), 20u) << e;
    EXPECT_TRUE(std::regex_match(e.substr(0, 20), stamp)) << e;
    EXPECT_EQ(e.substr(20), wantTail[i]);
  }
}

TEST(Logger, EntriesFromManyThreadsNeverInterleave) {
  Logger logger;
  auto rec = std::make_shared<Recorder>();
  logger.SetOutput(rec);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 500; ++i) {
          logger.Print("thread " + std::to_string(t) + " line " +
                       std::to_string(i));
        }
      });
    }
  }
  ASSERT_EQ(rec->entries.size(), 2000u);
  const std::regex line(R"(.{20}thread \d line \d+\n)");
  for (const auto& e : rec->entries)
    ASSERT_TRUE(std::regex_match(e, line)) << e;
}

TEST(Logger, SetOutputGivesBackThePreviousOne) {
  Logger logger;
  auto a = std::make_shared<Recorder>();
  auto b = std::make_shared<Recorder>();
  logger.SetOutput(a);
  EXPECT_EQ(logger.SetOutput(b), a);
  logger.Print("x");
  EXPECT_TRUE(a->entries.empty());
  EXPECT_EQ(b->entries.size(), 1u);
}

}  // namespace
}  // namespace sorix::base
