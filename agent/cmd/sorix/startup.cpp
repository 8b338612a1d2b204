#include "agent/cmd/sorix/startup.h"

#include <cstdlib>
#include <optional>
#include <string_view>

#include "agent/cmd/sorix/decode.h"
#include "agent/internal/sink/collector/collector.h"
#include "agent/internal/sys/file.h"
#include "agent/internal/sys/sys.h"

namespace sorix::cmd {
namespace {

// `utf16` (without its byte-order mark) as UTF-8; nullopt for an odd number
// of bytes or a surrogate without its partner.
std::optional<std::string> utf16ToUTF8(std::string_view utf16, bool bigEndian) {
  if (utf16.size() % 2 != 0) return std::nullopt;
  const auto unit = [&](std::size_t i) -> char32_t {
    const auto hi = static_cast<unsigned char>(utf16[bigEndian ? i : i + 1]);
    const auto lo = static_cast<unsigned char>(utf16[bigEndian ? i + 1 : i]);
    return (char32_t{hi} << 8) | lo;
  };
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); i += 2) {
    char32_t c = unit(i);
    if (c >= 0xDC00 && c <= 0xDFFF) return std::nullopt;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 2 >= utf16.size()) return std::nullopt;
      const char32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace

base::Result<std::string> keyFileText(std::string_view content) {
  constexpr std::string_view kUTF8Mark = "\xEF\xBB\xBF";
  constexpr std::string_view kUTF16LEMark = "\xFF\xFE";
  constexpr std::string_view kUTF16BEMark = "\xFE\xFF";
  if (content.starts_with(kUTF8Mark)) {
    return std::string(content.substr(kUTF8Mark.size()));
  }
  const bool le = content.starts_with(kUTF16LEMark);
  if (!le && !content.starts_with(kUTF16BEMark)) return std::string(content);
  std::optional<std::string> text = utf16ToUTF8(content.substr(2), !le);
  if (!text) return base::Fail("key file is not valid UTF-16");
  return std::move(*text);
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
