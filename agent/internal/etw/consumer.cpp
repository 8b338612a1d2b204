// The consumer's lifecycle, the same on every platform: the facility opens
// each trace, and a thread per trace processes it into the record queue.
#include <exception>
#include <utility>

#include "agent/internal/etw/facility.h"

namespace sorix::etw {

class Consumer::Output : public TraceOutput {
 public:
  explicit Output(Consumer& c) : c_(c) {}

  bool Deliver(Record r) override {
    return c_.queue_.push(std::move(r), c_.giveUp_.get_token());
  }
  void Note(base::Error e) override { c_.NoteError(std::move(e)); }

 private:
  Consumer& c_;
};

struct Consumer::Running {
  std::unique_ptr<Trace> trace;
  std::jthread thread;
};

Consumer::Consumer(Facility& f) : facility_(f), queue_(kRecordQueueCapacity) {}

Consumer::~Consumer() { Stop(); }

void Consumer::Attach(Session& s) {
  std::lock_guard lock(mu_);
  attached_.push_back(&s);
}

base::Result<void> Consumer::Start() {
  std::lock_guard lock(mu_);
  if (started_ || stopped_) return base::Fail("consumer: already started");
  std::vector<std::unique_ptr<Running>> traces;
  for (Session* s : attached_) {
    auto t = facility_.OpenTrace(*s);
    if (!t) {
      return base::Fail(base::Error::Wrap(
          "failed to open trace " + s->name() + ": ", std::move(t.error())));
    }
    traces.push_back(std::make_unique<Running>());
    traces.back()->trace = std::move(*t);
  }
  started_ = true;
  traces_ = std::move(traces);
  {
    std::lock_guard end(endMu_);
    active_ = traces_.size();
  }
  if (traces_.empty()) queue_.close();  // nothing to process
  for (auto& t : traces_) {
    Trace* trace = t->trace.get();
    t->thread = std::jthread([this, trace] {
      Output out(*this);
      // Nothing may unwind out of a processing thread.
      try {
        if (auto err = trace->Process(out)) NoteError(std::move(*err));
      } catch (const std::exception& e) {
        NoteError(
            base::Error(std::string("etw: trace processing: ") + e.what()));
      }
      TraceEnded();
    });
  }
  return {};
}

void Consumer::Stop(std::chrono::steady_clock::duration wait) {
  // A second caller waits here until the first is done, so both return with
  // the queue closed.
  std::lock_guard lock(mu_);
  if (!stopped_) {
    stopped_ = true;
    {
      std::unique_lock end(endMu_);
      ended_.wait_for(end, wait, [this] { return active_ == 0; });
    }
    giveUp_.request_stop();
    for (auto& t : traces_) t->trace->Close();
    for (auto& t : traces_) {
      if (t->thread.joinable()) t->thread.join();
    }
  }
  queue_.close();
}

std::optional<base::Error> Consumer::LastError() const {
  std::lock_guard lock(errMu_);
  return lastError_;
}

void Consumer::NoteError(base::Error e) {
  std::lock_guard lock(errMu_);
  lastError_ = std::move(e);
}

void Consumer::TraceEnded() {
  std::lock_guard end(endMu_);
  if (--active_ == 0) {
    queue_.close();
    ended_.notify_all();
  }
}

}  // namespace sorix::etw
