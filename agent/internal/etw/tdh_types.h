// Numeric codes of the ETW event schema (the in-types, out-types and property
// flags that TDH reports for each property of an event template), declared
// here from their documented values so that portable code can read a schema
// without any Windows header. The values are fixed by the OS; unknown values
// can arrive from newer systems, so schema fields keep the raw number.
#ifndef SORIX_AGENT_INTERNAL_ETW_TDH_TYPES_H_
#define SORIX_AGENT_INTERNAL_ETW_TDH_TYPES_H_

#include <cstdint>

namespace sorix::etw {

// How a property's bytes are laid out.
enum class InType : std::uint16_t {
  kNull = 0,
  kUnicodeString = 1,  // UTF-16LE, NUL-terminated unless a length is given
  kAnsiString = 2,     // bytes, NUL-terminated unless a length is given
  kInt8 = 3,
  kUInt8 = 4,
  kInt16 = 5,
  kUInt16 = 6,
  kInt32 = 7,
  kUInt32 = 8,
  kInt64 = 9,
  kUInt64 = 10,
  kFloat = 11,
  kDouble = 12,
  kBoolean = 13,  // 4 bytes
  kBinary = 14,
  kGuid = 15,
  kPointer = 16,  // 4 or 8 bytes, by the event's pointer size
  kFiletime = 17,
  kSystemtime = 18,
  kSid = 19,
  kHexInt32 = 20,
  kHexInt64 = 21,
  kManifestCountedString = 22,      // UInt16 byte count, then UTF-16LE
  kManifestCountedAnsiString = 23,  // UInt16 byte count, then bytes
  kReserved24 = 24,
  kManifestCountedBinary = 25,  // UInt16 byte count, then bytes
  kCountedString = 300,
  kCountedAnsiString = 301,
  kReversedCountedString = 302,      // big-endian UInt16 byte count
  kReversedCountedAnsiString = 303,  // big-endian UInt16 byte count
  kNonNullTerminatedString = 304,
  kNonNullTerminatedAnsiString = 305,
  kUnicodeChar = 306,
  kAnsiChar = 307,
  kSizeT = 308,
  kHexDump = 309,
  kWbemSid = 310,  // a TOKEN_USER (two pointers) followed by the SID
};

// How a property's value is meant to be shown.
enum class OutType : std::uint16_t {
  kNull = 0,  // the in-type's default
  kString = 1,
  kDateTime = 2,
  kByte = 3,
  kUnsignedByte = 4,
  kShort = 5,
  kUnsignedShort = 6,
  kInt = 7,
  kUnsignedInt = 8,
  kLong = 9,
  kUnsignedLong = 10,
  kFloat = 11,
  kDouble = 12,
  kBoolean = 13,
  kGuid = 14,
  kHexBinary = 15,
  kHexInt8 = 16,
  kHexInt16 = 17,
  kHexInt32 = 18,
  kHexInt64 = 19,
  kPid = 20,
  kTid = 21,
  kPort = 22,  // UInt16 in network byte order
  kIPv4 = 23,  // UInt32 in network byte order
  kIPv6 = 24,  // 16 bytes
  kSocketAddress = 25,
  kCimDateTime = 26,
  kEtwTime = 27,
  kXml = 28,
  kErrorCode = 29,
  kWin32Error = 30,
  kNtStatus = 31,
  kHResult = 32,
  kCultureInsensitiveDateTime = 33,
  kJson = 34,
  kUtf8 = 35,
  kPkcs7WithTypeInfo = 36,
  kCodePointer = 37,
  kDateTimeUtc = 38,
  kReducedString = 300,
  kNoPrint = 301,
};

// EVENT_PROPERTY_INFO flags.
namespace property_flag {
inline constexpr std::uint32_t kStruct = 0x1;       // members follow, no value
inline constexpr std::uint32_t kParamLength = 0x2;  // length from a property
inline constexpr std::uint32_t kParamCount = 0x4;   // count from a property
inline constexpr std::uint32_t kWbemXmlFragment = 0x8;
inline constexpr std::uint32_t kParamFixedLength = 0x10;  // length as given,
                                                          // even when 0
inline constexpr std::uint32_t kParamFixedCount = 0x20;   // an array even of 1
inline constexpr std::uint32_t kHasTags = 0x40;
inline constexpr std::uint32_t kHasCustomSchema = 0x80;
}  // namespace property_flag

// TRACE_EVENT_INFO template flags.
namespace template_flag {
inline constexpr std::uint32_t kEventData = 0x1;
inline constexpr std::uint32_t kUserData = 0x2;
}  // namespace template_flag

// EVENT_HEADER flags; 32/64-bit header give the pointer size of the process
// that logged the event.
namespace header_flag {
inline constexpr std::uint16_t kExtendedInfo = 0x0001;
inline constexpr std::uint16_t kPrivateSession = 0x0002;
inline constexpr std::uint16_t kStringOnly = 0x0004;
inline constexpr std::uint16_t kTraceMessage = 0x0008;
inline constexpr std::uint16_t kNoCpuTime = 0x0010;
inline constexpr std::uint16_t k32BitHeader = 0x0020;
inline constexpr std::uint16_t k64BitHeader = 0x0040;
inline constexpr std::uint16_t kClassicHeader = 0x0100;
}  // namespace header_flag

}  // namespace sorix::etw

#endif  // SORIX_AGENT_INTERNAL_ETW_TDH_TYPES_H_
