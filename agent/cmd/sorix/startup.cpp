#include "agent/cmd/sorix/startup.h"

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/cmd/sorix/decode.h"
#include "agent/internal/base/utf.h"
#include "agent/internal/sink/collector/collector.h"
#include "agent/internal/sys/file.h"
#include "agent/internal/sys/sys.h"

namespace sorix::cmd {

base::Result<std::string> keyFileText(std::string_view content) {
  constexpr std::string_view kUTF8Mark = "\xEF\xBB\xBF";
  constexpr std::string_view kUTF16LEMark = "\xFF\xFE";
  constexpr std::string_view kUTF16BEMark = "\xFE\xFF";
  if (content.starts_with(kUTF8Mark)) {
    return std::string(content.substr(kUTF8Mark.size()));
  }
  const bool le = content.starts_with(kUTF16LEMark);
  if (!le && !content.starts_with(kUTF16BEMark)) return std::string(content);
  const std::string_view utf16 = content.substr(kUTF16LEMark.size());
  std::string text;
  if (utf16.size() % 2 != 0 ||
      !base::AppendUtf16(
          text, reinterpret_cast<const std::uint8_t*>(utf16.data()),
          utf16.size() / 2, le ? std::endian::little : std::endian::big)) {
    return base::Fail("key file is not valid UTF-16");
  }
  return text;
}

std::string hostname() {
  base::Result<std::string> name = sys::Hostname();
  return name ? std::move(*name) : std::string("unknown");
}

base::Result<std::string> sensorKey(const std::string& keyFile) {
  if (!keyFile.empty()) {
    base::Result<std::string> content = sys::ReadFile(keyFile);
    if (!content) return base::Fail(std::move(content.error()));
    base::Result<std::string> text = keyFileText(*content);
    if (!text) return base::Fail(std::move(text.error()));
    const std::string_view key = trimSpace(*text);
    if (key.empty()) return base::Fail("key file is empty");
    return std::string(key);
  }
  const std::string env = sys::Getenv("HP_SENSOR_KEY").value_or("");
  const std::string_view key = trimSpace(env);
  if (key.empty()) {
    return base::Fail(
        "collector sink needs a sensor key: set --key-file or $HP_SENSOR_KEY");
  }
  return std::string(key);
}

base::Result<std::shared_ptr<logFile>> openLogFile(const std::string& path,
                                                   sys::Disk& disk) {
  auto f = disk.OpenAppend(path);
  if (!f) return base::Fail(std::move(f.error()));
  return std::make_shared<logFile>(std::move(*f));
}

base::Result<std::unique_ptr<sink::Sink>> openSink(
    const std::string& kind, const std::string& file, const std::string& url,
    const std::string& keyFile, const std::string& spoolDir) {
  if (kind.empty() || kind == "stdout") return sink::NewStdout();
  if (kind == "file") return sink::NewFile(file);
  if (kind == "collector") {
    // The key comes first, so a missing key is reported before the URL is looked at.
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
