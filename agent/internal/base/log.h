// The program's one line logger. Each entry is "YYYY/MM/DD HH:MM:SS message"
// in local time, with a line feed added when the message lacks one, handed to
// the output in one write. There are no levels.
#ifndef SORIX_AGENT_INTERNAL_BASE_LOG_H_
#define SORIX_AGENT_INTERNAL_BASE_LOG_H_

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace sorix::base {

// Where log entries go. Write receives one whole entry and must hand it to
// the OS in one write; the logger serialises calls.
class LogOutput {
 public:
  virtual ~LogOutput() = default;
  virtual void Write(std::string_view entry) = 0;
};

// The process's standard error.
std::shared_ptr<LogOutput> StderrLogOutput();

// Safe to use from several threads.
class Logger {
 public:
  Logger();
  // Replaces the output; nullptr restores standard error. Gives the previous
  // output so that a caller (a test, the start-up's end) can put it back.
  std::shared_ptr<LogOutput> SetOutput(std::shared_ptr<LogOutput> out);
  void Print(std::string_view message);

 private:
  std::mutex mu_;
  std::shared_ptr<LogOutput> out_;
  std::string entry_;  // reused under mu_
};

// The process-wide logger.
Logger& DefaultLogger();

inline void Log(std::string_view message) { DefaultLogger().Print(message); }

// The "YYYY/MM/DD HH:MM:SS " prefix for the current local time.
std::string LocalTimestampPrefix();

}  // namespace sorix::base

#endif  // SORIX_AGENT_INTERNAL_BASE_LOG_H_
