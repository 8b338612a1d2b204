/*
 * Sends real signals to a process with a SignalWatch in it and checks the stop request, the
 * recorded EndSignal and what the signals do once the watch has ended. Where a signal may end the
 * process, the test runs in a death-test child whose exit status is the verdict. The others raise
 * signals in the test process itself, while a watch or a handler of their own is in place.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "agent/internal/sys/signals.h"

namespace sorix::sys {
namespace {

// Waits (bounded, so a broken watch fails instead of hanging) for a stop
// request on `token`.
bool waitForStop(std::stop_token token) {
  // If the stop was already requested, the callback runs at once on this thread, so a signal that
  // came before the call is not missed. cb is destroyed before `stopped`, and its destructor waits
  // for a callback still running on another thread.
  std::promise<void> stopped;
  std::stop_callback cb(token, [&] { stopped.set_value(); });
  return stopped.get_future().wait_for(std::chrono::seconds(10)) ==
         std::future_status::ready;
}

class SignalWatchTest : public testing::TestWithParam<int> {
 protected:
  // This style runs the test binary afresh for the child, so it does not depend on threads the
  // parent had at the fork.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(SignalWatchTest, FirstSignalStopsLaterOnesDoNothing) {
  const int sig = GetParam();
  // Exit code 3 means no stop came in time, 4 the wrong EndSignal. Code 0 is reached only if the
  // process outlived both later signals.
  EXPECT_EXIT(
      {
        std::stop_source source;
        SignalWatch watch(source);
        ::kill(::getpid(), sig);
        if (!waitForStop(source.get_token())) ::_exit(3);
        // Both are an ordinary end, never the end of a session.
        if (watch.Received() != EndSignal::kInterrupt) ::_exit(4);
        ::kill(::getpid(), sig);  // must not end the process
        ::kill(::getpid(), sig);
        watch.Stop();
        ::_exit(0);
      },
      testing::ExitedWithCode(0), "")
      << strsignal(sig);
}

TEST_P(SignalWatchTest, AfterStopSignalHasItsDefaultEffect) {
  const int sig = GetParam();
  // pause leaves the signal as the only way for the child to end.
  EXPECT_EXIT(
      {
        std::stop_source source;
        SignalWatch watch(source);
        watch.Stop();
        ::kill(::getpid(), sig);
        ::pause();
      },
      testing::KilledBySignal(sig), "")
      << strsignal(sig);
}

TEST_P(SignalWatchTest, DestructorRestoresEarlierHandler) {
  const int sig = GetParam();
  static volatile sig_atomic_t seen = 0;
  // The variable is static, so it would carry the count of the SIGINT run into the SIGTERM one.
  seen = 0;
  struct sigaction mine = {}, old = {};
  mine.sa_handler = [](int) { seen = seen + 1; };
  ::sigemptyset(&mine.sa_mask);
  ASSERT_EQ(::sigaction(sig, &mine, &old), 0);

  std::stop_source source;
  {
    SignalWatch watch(source);
    struct sigaction during = {};
    ::sigaction(sig, nullptr, &during);
    EXPECT_NE(during.sa_handler, mine.sa_handler) << strsignal(sig);
  }
  ::raise(sig);  // handled synchronously on this thread by `mine`
  // Would be 0 if the watch's handler were still installed.
  EXPECT_EQ(seen, 1) << strsignal(sig);
  EXPECT_FALSE(source.stop_requested()) << strsignal(sig);
  ::sigaction(sig, &old, nullptr);
}

INSTANTIATE_TEST_SUITE_P(InterruptAndTerminate, SignalWatchTest,
                         testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGINT ? "SIGINT"
                                                                   : "SIGTERM");
                         });

TEST(SignalWatchSequenceTest, EachWatchStopsOnlyItsOwnSource) {
  std::stop_source first;
  {
    SignalWatch watch(first);
    ::raise(SIGINT);
    ASSERT_TRUE(waitForStop(first.get_token()));
    watch.Stop();
    watch.Stop();  // a second Stop does nothing
  }
  std::stop_source second;
  SignalWatch watch(second);
  // A semaphore post left over from the first watch must not count as a signal for this one.
  EXPECT_FALSE(second.stop_requested());
  EXPECT_EQ(watch.Received(), EndSignal::kNone);
  ::raise(SIGTERM);
  EXPECT_TRUE(waitForStop(second.get_token()));
  EXPECT_EQ(watch.Received(), EndSignal::kInterrupt);
}

}  // namespace
}  // namespace sorix::sys
