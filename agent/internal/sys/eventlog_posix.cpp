#include "agent/internal/sys/eventlog.h"

namespace sorix::sys {

std::shared_ptr<base::LogOutput> ServiceLogOutput() {
  return base::StderrLogOutput();
}

}  // namespace sorix::sys
