// The pieces of the start-up that main.cpp strings together: the version,
// the default host name, the sensor key and the one sink.
#ifndef SORIX_AGENT_CMD_SORIX_STARTUP_H_
#define SORIX_AGENT_CMD_SORIX_STARTUP_H_

#include <memory>
#include <string>
#include <string_view>

#include "agent/internal/base/error.h"
#include "agent/internal/base/log.h"
#include "agent/internal/sink/sink.h"
#include "agent/internal/sys/disk.h"

namespace sorix::cmd {

// The one place the program's version lives.
inline constexpr std::string_view kVersion = "1.2.0";

// The machine's host name, or "unknown" when it cannot be found.
std::string hostname();

// The sensor API key: the content of `keyFile` when that is not empty (as
// keyFileText reads it), otherwise $HP_SENSOR_KEY; white space around it is
// removed. The key is a secret: no error text contains it.
base::Result<std::string> sensorKey(const std::string& keyFile);

// The text of a key file's bytes as UTF-8, before trimming. Windows tools
// write text with a byte-order mark: after a UTF-16 one (little- or
// big-endian, as Windows PowerShell 5.1's ">" writes) the rest is read as
// UTF-16, and a UTF-8 one is dropped. Without a mark the bytes are taken as
// they are. UTF-16 with an odd number of bytes or a lone surrogate is the
// error "key file is not valid UTF-16": a key is never changed to make it
// fit.
base::Result<std::string> keyFileText(std::string_view content);

// The --log-file: each log entry appended to it in one write. A write that
// fails (a full disk) is dropped, as there is nowhere left to report it.
// The logger serialises Write; Close is called only once the logger has
// been pointed elsewhere.
class logFile : public base::LogOutput {
 public:
  explicit logFile(std::unique_ptr<sys::WritableFile> f)
      : file_(std::move(f)) {}
  void Write(std::string_view entry) override { (void)file_->Write(entry); }
  base::Result<void> Close() { return file_->Close(); }

 private:
  const std::unique_ptr<sys::WritableFile> file_;
};

// Opens `path` on `disk` for appending, created 0600 when missing; the
// error is the open's.
base::Result<std::shared_ptr<logFile>> openLogFile(
    const std::string& path, sys::Disk& disk = sys::RealDisk());

// Builds the sink that `kind` names ("" or "stdout", "file", "collector");
// each kind reads only the arguments it needs.
base::Result<std::unique_ptr<sink::Sink>> openSink(const std::string& kind,
                                                   const std::string& file,
                                                   const std::string& url,
                                                   const std::string& keyFile,
                                                   const std::string& spoolDir);

}  // namespace sorix::cmd

#endif  // SORIX_AGENT_CMD_SORIX_STARTUP_H_
