#include <gtest/gtest.h>
#include <windows.h>

#include "agent/internal/etw/facility.h"
#include "agent/internal/sys/file.h"
#include "tests/windows_test_util.h"

namespace sorix::etw {
namespace {

TEST(WindowsFacilityTest, ResolvesRegisteredProvidersByName) {
  if (testing::UnderWine()) {
    GTEST_SKIP() << "needs real ETW: Wine's TdhEnumerateProviders is a stub "
                    "that crashes the process";
  }
  auto p = SystemFacility().ParseProvider(
      "Microsoft-Windows-Kernel-Process:0xff:1:0x10");
  ASSERT_TRUE(p) << p.error().message();
  const Guid kernelProcess{0x22FB2CD6,
                           0x0E7B,
                           0x422B,
                           {0xA0, 0xC7, 0x2F, 0xAD, 0x1F, 0xD0, 0xE7, 0x16}};
  EXPECT_EQ(p->guid, kernelProcess);
  EXPECT_EQ(p->eventIDs, std::vector<std::uint16_t>{1});

  auto missing = SystemFacility().ParseProvider("Sorix-No-Such-Provider");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "unknown provider Sorix-No-Such-Provider");
}

// Sessions and the consumer are not in this build yet: they must say so
// with Windows' own error, and a stopped consumer must let a reader go.
TEST(WindowsFacilityTest, SessionsAndConsumersFailWithCallNotImplemented) {
  const std::string notImplemented = sys::ErrorText(ERROR_CALL_NOT_IMPLEMENTED);
  auto session = SystemFacility().NewSession("SorixSensor");
  EXPECT_EQ(session->name(), "SorixSensor");
  auto enabled = session->Enable(Provider{});
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().code(), ERROR_CALL_NOT_IMPLEMENTED);
  EXPECT_EQ(enabled.error().message(), notImplemented);

  std::stop_source ctx;
  auto consumer = SystemFacility().NewConsumer(ctx.get_token());
  consumer->Attach(*session);
  auto started = consumer->Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            "failed to open trace SorixSensor: " + notImplemented);
  consumer->Stop();
  consumer->Stop();
  EXPECT_FALSE(consumer->Records().pop().has_value());
  EXPECT_FALSE(consumer->LastError().has_value());
  EXPECT_TRUE(session->Stop());
}

}  // namespace
}  // namespace sorix::etw
