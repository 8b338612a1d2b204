#include "agent/cmd/sorix/startup.h"

#include <cstdlib>

#include "agent/cmd/sorix/decode.h"
#include "agent/internal/sink/collector.h"
#include "agent/internal/sys/file.h"
#include "agent/internal/sys/sys.h"

namespace sorix::cmd {

std::string hostname() {
  base::Result<std::string> name = sys::Hostname();
  return name ? std::move(*name) : std::string("unknown");
}

base::Result<std::string> sensorKey(const std::string& keyFile) {
  if (!keyFile.empty()) {
    base::Result<std::string> content = sys::ReadFile(keyFile);
    if (!content) return base::Fail(std::move(content.error()));
    const std::string_view key = trimSpace(*content);
    if (key.empty()) return base::Fail("key file is empty");
    return std::string(key);
  }
  const char* env = std::getenv("HP_SENSOR_KEY");
  const std::string_view key = trimSpace(env ? env : "");
  if (key.empty()) {
    return base::Fail(
        "collector sink needs a sensor key: set --key-file or $HP_SENSOR_KEY");
  }
  return std::string(key);
}

base::Result<std::unique_ptr<sink::Sink>> openSink(
    const std::string& kind, const std::string& file, const std::string& url,
    const std::string& keyFile, const std::string& spoolDir) {
  if (kind.empty() || kind == "stdout") return sink::NewStdout();
  if (kind == "file") return sink::NewFile(file);
  if (kind == "collector") {
    base::Result<std::string> key = sensorKey(keyFile);
    if (!key) return base::Fail(std::move(key.error()));
    sink::CollectorConfig cfg;
    cfg.URL = url;
    cfg.Key = std::move(*key);
    cfg.SpoolDir = spoolDir;
    return sink::NewCollector(std::move(cfg));
  }
  return base::Fail("unknown sink: " + kind);
}

}  // namespace sorix::cmd
