// The handler only posts a semaphore (sem_post is async-signal-safe); a
// waiter thread turns the posts into a stop request, which may run arbitrary
// stop callbacks and so cannot run inside the handler.
#include <semaphore.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "agent/internal/sys/signals.h"

namespace sorix::sys {
namespace {

// Process-wide and never destroyed: a handler may still be running on some
// thread while a watch stops.
sem_t gPosted;
std::once_flag gPostedInit;

void OnSignal(int) {
  const int saved = errno;
  ::sem_post(&gPosted);
  errno = saved;
}

constexpr int kSignals[] = {SIGINT, SIGTERM};

}  // namespace

struct SignalWatch::Impl {
  std::stop_source source;
  std::atomic<EndSignal> received{EndSignal::kNone};
  std::atomic<bool> stopping{false};
  struct sigaction previous[std::size(kSignals)] = {};
  std::thread waiter;
};

SignalWatch::SignalWatch(std::stop_source source)
    : impl_(std::make_unique<Impl>()) {
  std::call_once(gPostedInit, [] { ::sem_init(&gPosted, 0, 0); });
  // Posts from a signal that came as an earlier watch stopped are stale.
  while (::sem_trywait(&gPosted) == 0) {
  }
  impl_->source = std::move(source);
  impl_->waiter = std::thread([impl = impl_.get()] {
    for (;;) {
      while (::sem_wait(&gPosted) != 0 && errno == EINTR) {
      }
      if (impl->stopping.load()) return;
      // SIGINT and SIGTERM alike: an end the program takes its time over.
      impl->received.store(EndSignal::kInterrupt);
      impl->source.request_stop();  // does nothing the second time
    }
  });

  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  ::sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    ::sigaction(kSignals[i], &sa, &impl_->previous[i]);
  }
}

SignalWatch::~SignalWatch() { Stop(); }

void SignalWatch::Stop() {
  if (!impl_->waiter.joinable()) return;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    ::sigaction(kSignals[i], &impl_->previous[i], nullptr);
  }
  impl_->stopping.store(true);
  ::sem_post(&gPosted);
  impl_->waiter.join();
}

EndSignal SignalWatch::Received() const { return impl_->received.load(); }

}  // namespace sorix::sys
