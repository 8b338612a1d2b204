// The normalised event record: one observation of the honeypot host, the unit
// every sink writes. Plain values with no operations; the decoder builds a
// record once and nothing changes it after it is handed to a sink.
//
// The schema is shared with sensors for other systems, so it holds
// sub-records and fields that this agent never fills (File, TLS, Login, GID,
// ...). Their JSON rules still hold, see sink/jsonline.h.
#ifndef SORIX_AGENT_INTERNAL_EVENT_EVENT_H_
#define SORIX_AGENT_INTERNAL_EVENT_EVENT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/base/time.h"

namespace sorix::event {

// What was observed: "process.exec", "network.dns", "network.connect" or
// "shell.command" in this agent.
using Kind = std::string;

struct Process {
  std::uint32_t PID = 0;
  std::uint32_t PPID = 0;
  std::uint32_t UID = 0;
  std::uint32_t GID = 0;
  std::string Comm;
  std::uint32_t SID = 0;
  std::optional<std::uint32_t> LoginUID;
};

struct Exec {
  std::string Filename;
  std::optional<std::vector<std::string>> Args;  // absent: JSON null
  bool Truncated = false;
};

struct Connect {
  std::string Proto;
  std::string SrcIP;
  std::uint16_t SrcPort = 0;
  std::string DstIP;
  std::uint16_t DstPort = 0;
};

struct DNS {
  std::string QName;
  std::string QType;
};

struct Command {
  std::string Line;
  std::string TTY;
};

struct File {
  std::string Op;
  std::string Path;
};

struct TLS {
  std::string Dir;
  std::optional<std::vector<std::uint8_t>> Data;  // absent: JSON null
};

struct Login {
  std::string Method;
  std::string User;
  std::string SourceIP;
  std::string Conn;
  bool Success = false;
};

struct Event {
  event::Kind Kind;
  base::Time Time;
  std::string Host;
  std::uint64_t BootNanos = 0;
  std::string SessionID;
  std::optional<event::Process> Process;
  std::optional<event::Exec> Exec;
  std::optional<event::Connect> Connect;
  std::optional<event::DNS> DNS;
  std::optional<event::Command> Command;
  std::optional<event::File> File;
  std::optional<event::TLS> TLS;
  std::optional<event::Login> Login;
};

}  // namespace sorix::event

#endif  // SORIX_AGENT_INTERNAL_EVENT_EVENT_H_
