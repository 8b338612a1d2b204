// No service control manager here: every process is a console program.
#include "agent/internal/svc/dispatcher.h"

namespace sorix::svc {
namespace {

class NoDispatcher : public Dispatcher {
 public:
  base::Result<bool> IsService() override { return false; }
  base::Result<void> Run(std::string_view, Handler&) override {
    return base::Fail("svc: no service control manager on this system");
  }
};

}  // namespace

Dispatcher& SystemDispatcher() {
  static NoDispatcher d;
  return d;
}

}  // namespace sorix::svc
