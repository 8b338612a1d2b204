#include "agent/internal/sys/signals_windows.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/internal/sys/signals.h"

namespace sorix::sys {
namespace {

// What one console event did: the handler's answer, whether it held the
// process, and whether the watch's stop was requested by then.
struct Outcome {
  BOOL handled;
  bool held;
  bool stopped;
};

Outcome Deliver(DWORD type, const std::stop_source& source) {
  Outcome o{FALSE, false, false};
  o.handled = console::HandleEvent(type, [&] { o.held = true; });
  o.stopped = source.stop_requested();
  return o;
}

TEST(ConsoleSignalsTest, FirstEventStopsTheWatchTerminationsHoldTheProcess) {
  const struct {
    const char* name;
    DWORD type;
    bool held;
    EndSignal received;
  } cases[] = {
      {"Ctrl+C", CTRL_C_EVENT, false, EndSignal::kInterrupt},
      {"Ctrl+Break", CTRL_BREAK_EVENT, false, EndSignal::kInterrupt},
      {"console closed", CTRL_CLOSE_EVENT, true, EndSignal::kSessionEnd},
      {"logoff", CTRL_LOGOFF_EVENT, true, EndSignal::kSessionEnd},
      {"shutdown", CTRL_SHUTDOWN_EVENT, true, EndSignal::kSessionEnd},
  };
  for (const auto& c : cases) {
    std::stop_source source;
    SignalWatch watch(source);
    EXPECT_EQ(watch.Received(), EndSignal::kNone) << c.name;
    const Outcome first = Deliver(c.type, source);
    EXPECT_EQ(watch.Received(), c.received) << c.name;
    EXPECT_TRUE(first.handled) << c.name;
    EXPECT_TRUE(first.stopped) << c.name;
    EXPECT_EQ(first.held, c.held) << c.name;
    // A second event is handled too, so it does not end the process; a
    // termination still holds it, since Windows would end it on return.
    const Outcome second = Deliver(c.type, source);
    EXPECT_TRUE(second.handled) << c.name << ", second";
    EXPECT_EQ(second.held, c.held) << c.name << ", second";
    EXPECT_EQ(watch.Received(), c.received) << c.name << ", second";
  }
}

TEST(ConsoleSignalsTest, ATerminationAfterCtrlCStillHoldsTheProcess) {
  std::stop_source source;
  SignalWatch watch(source);
  EXPECT_FALSE(Deliver(CTRL_C_EVENT, source).held);
  EXPECT_EQ(watch.Received(), EndSignal::kInterrupt);
  EXPECT_TRUE(Deliver(CTRL_CLOSE_EVENT, source).held);
  // Windows ends the process now whatever came first: the close counts.
  EXPECT_EQ(watch.Received(), EndSignal::kSessionEnd);
  // A later Ctrl+C does not take that back.
  EXPECT_FALSE(Deliver(CTRL_C_EVENT, source).held);
  EXPECT_EQ(watch.Received(), EndSignal::kSessionEnd);
}

TEST(ConsoleSignalsTest, WithoutAWatchEventsTakeTheirUsualCourse) {
  std::stop_source source;
  SignalWatch watch(source);
  watch.Stop();
  watch.Stop();  // a second Stop is harmless
  for (DWORD type : {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT}) {
    const Outcome o = Deliver(type, source);
    EXPECT_FALSE(o.handled) << type;
    EXPECT_FALSE(o.held) << type;
  }
  EXPECT_FALSE(source.stop_requested());
  EXPECT_EQ(watch.Received(), EndSignal::kNone);

  // A later watch has its own source; the old one stays untouched.
  std::stop_source next;
  SignalWatch again(next);
  EXPECT_TRUE(Deliver(CTRL_BREAK_EVENT, next).stopped);
  EXPECT_FALSE(source.stop_requested());
}

TEST(ConsoleSignalsTest, OtherEventsAreNotTheWatchsBusiness) {
  std::stop_source source;
  SignalWatch watch(source);
  const DWORD kUnknownEvent = 7;
  const Outcome o = Deliver(kUnknownEvent, source);
  EXPECT_FALSE(o.handled);
  EXPECT_FALSE(o.stopped);
}

}  // namespace
}  // namespace sorix::sys
