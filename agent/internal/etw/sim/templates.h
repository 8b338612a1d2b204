// The templates of the events the agent decodes, built in, for replaying
// recorded trace logs where TDH and the providers' manifests do not exist.
// Written from the manifests (Windows 10, build 18990 era): each template
// lists the manifest's fields in data order with their in-types, so that it
// can be checked line by line against them.
#ifndef SORIX_AGENT_INTERNAL_ETW_SIM_TEMPLATES_H_
#define SORIX_AGENT_INTERNAL_ETW_SIM_TEMPLATES_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "agent/internal/base/error.h"
#include "agent/internal/etw/event_decoder.h"
#include "agent/internal/etw/format.h"
#include "agent/internal/etw/provider.h"

namespace sorix::etw {

// The providers whose events have built-in templates, as the agent's
// provider table names them.
namespace known_provider {
inline constexpr char kKernelProcess[] = "Microsoft-Windows-Kernel-Process";
inline constexpr char kDnsClient[] = "Microsoft-Windows-DNS-Client";
inline constexpr char kKernelNetwork[] = "Microsoft-Windows-Kernel-Network";
inline constexpr char kPowerShell[] = "Microsoft-Windows-PowerShell";
inline constexpr char kPowerShellCore[] = "PowerShellCore";

inline constexpr Guid kKernelProcessGuid{
    0x22fb2cd6,
    0x0e7b,
    0x422b,
    {0xa0, 0xc7, 0x2f, 0xad, 0x1f, 0xd0, 0xe7, 0x16}};
inline constexpr Guid kDnsClientGuid{
    0x1c95126e,
    0x7eea,
    0x49a9,
    {0xa3, 0xfe, 0xa3, 0x78, 0xb0, 0x3d, 0xdb, 0x4d}};
inline constexpr Guid kKernelNetworkGuid{
    0x7dd42a49,
    0x5329,
    0x4832,
    {0x8d, 0xfd, 0x43, 0xd9, 0x79, 0x15, 0x3a, 0x88}};
inline constexpr Guid kPowerShellGuid{
    0xa0c1853b,
    0x5c40,
    0x4b15,
    {0x87, 0x66, 0x3c, 0xf1, 0xc5, 0x8f, 0x98, 0x5a}};
inline constexpr Guid kPowerShellCoreGuid{
    0xf90714a8,
    0x5509,
    0x434a,
    {0xbf, 0x6d, 0xb1, 0x62, 0x4c, 0x8a, 0x19, 0xa2}};
}  // namespace known_provider

// One built-in template: the event it describes and its schema.
struct BuiltInTemplate {
  Guid provider;
  std::uint16_t id = 0;
  std::uint8_t version = 0;
  EventSchema schema;
};

// Every built-in template, in the order of the table in templates.cpp.
// Built once; lives as long as the process.
std::span<const BuiltInTemplate> BuiltInTemplates();

// The template of `provider`'s event `id` of `version`, or nullptr when
// none is built in.
const EventSchema* FindBuiltInTemplate(const Guid& provider, std::uint16_t id,
                                       std::uint8_t version);

// Gives the decoder TRACE_EVENT_INFO blocks of the built-in templates. An
// event with none gets a template of no properties, so that it becomes a
// record of its provider, ID, process and time alone: the stand-in knows
// only the events the agent decodes, and missing the others is no fault of
// the trace. Not safe for concurrent use (one per decoder).
class BuiltInSchemaSource : public SchemaSource {
 public:
  base::Result<AlignedBlock> Lookup(const EventView& ev) override;
  // None: the built-in templates use only in-types the formatter renders
  // itself, and there is no TDH to ask.
  std::unique_ptr<Fallback> NewFallback(const AlignedBlock& block) override;
};

}  // namespace sorix::etw

#endif  // SORIX_AGENT_INTERNAL_ETW_SIM_TEMPLATES_H_
