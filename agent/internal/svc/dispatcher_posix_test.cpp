#include <gtest/gtest.h>

#include "agent/internal/svc/dispatcher.h"

namespace sorix::svc {
namespace {

TEST(SystemDispatcherTest, PosixHasNoServiceManager) {
  const base::Result<bool> is = SystemDispatcher().IsService();
  ASSERT_TRUE(is.has_value()) << is.error().message();
  EXPECT_FALSE(*is);
}

}  // namespace
}  // namespace sorix::svc
