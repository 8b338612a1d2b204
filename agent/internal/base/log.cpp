#include "agent/internal/base/log.h"

namespace sorix::base {

Logger::Logger() : out_(StderrLogOutput()) {}

std::shared_ptr<LogOutput> Logger::SetOutput(std::shared_ptr<LogOutput> out) {
  if (!out) out = StderrLogOutput();
  std::lock_guard lock(mu_);
  out_.swap(out);
  return out;
}

void Logger::Print(std::string_view message) {
  std::lock_guard lock(mu_);
  entry_ = LocalTimestampPrefix();
  entry_.append(message);
  if (message.empty() || message.back() != '\n') entry_.push_back('\n');
  out_->Write(entry_);
}

Logger& DefaultLogger() {
  static Logger* logger = new Logger();  // never destroyed: threads may log
  return *logger;                        // until the process ends
}

}  // namespace sorix::base
