#include <climits>
#include <cstdint>
#include <cstring>

#include "agent/internal/base/utf.h"
#include "agent/internal/sys/file.h"
#include "agent/internal/sys/win32.h"

namespace sorix::sys::win {

std::wstring Widen(std::string_view utf8) {
  std::wstring out;
  // The Win32 converters take int lengths; longer texts go in pieces that
  // end on a character boundary.
  while (!utf8.empty()) {
    std::size_t take = std::min<std::size_t>(utf8.size(), INT_MAX / 2);
    // utf8[take] would start the next piece, and bytes of the form 10xxxxxx continue a character.
    // A cut inside E2 82 AC moves back to E2, so the whole character goes into the next piece; cut
    // in two, it would come out as U+FFFD.
    while (take < utf8.size() && take > 0 &&
           (static_cast<unsigned char>(utf8[take]) & 0xC0) == 0x80) {
      --take;
    }
    const int in = static_cast<int>(take);
    const int n =
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in, nullptr, 0);
    // Zero means the call failed: the loop ends and the caller gets what was converted so far.
    if (n <= 0) break;
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(n));
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in, out.data() + at, n);
    utf8.remove_prefix(take);
  }
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  static_assert(sizeof(wchar_t) == 2, "Windows' wide characters are UTF-16");
  std::string out;
  base::AppendUtf16(out, reinterpret_cast<const std::uint8_t*>(utf16.data()),
                    utf16.size());
  return out;
}

base::Error Win32Error(DWORD code) {
  return base::Error(ErrorText(code), code);
}

}  // namespace sorix::sys::win

namespace sorix::sys::win {
namespace {

base::Error LastError(const char* call) {
  // Read before the strings are built, since an allocation may change the thread's last error.
  const DWORD code = ::GetLastError();
  return base::Error(std::string(call) + ": " + ErrorText(code), code);
}

// A well-known SID in a block of its own.
base::Result<std::vector<std::byte>> WellKnownSid(WELL_KNOWN_SID_TYPE type) {
  // Large enough for any SID; the call sets size to the length really used, and the block is
  // trimmed to it.
  std::vector<std::byte> sid(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(sid.size());
  if (!::CreateWellKnownSid(type, nullptr, sid.data(), &size)) {
    return base::Fail(LastError("CreateWellKnownSid"));
  }
  sid.resize(size);
  return sid;
}

}  // namespace

base::Result<OwnerOnlySecurity> OwnerOnlySecurity::Make(bool directory) {
  OwnerOnlySecurity s;

  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return base::Fail(LastError("OpenProcessToken"));
  }
  ScopedHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return base::Fail(LastError("GetTokenInformation"));
  s.user_.resize(size);
  if (!::GetTokenInformation(token.get(), TokenUser, s.user_.data(), size,
                             &size)) {
    return base::Fail(LastError("GetTokenInformation"));
  }
  TOKEN_USER user;
  std::memcpy(&user, s.user_.data(), sizeof user);
  PSID userSid = user.User.Sid;  // points into user_

  auto system = WellKnownSid(WinLocalSystemSid);
  if (!system) return base::Fail(std::move(system.error()));
  s.system_ = std::move(*system);
  auto admins = WellKnownSid(WinBuiltinAdministratorsSid);
  if (!admins) return base::Fail(std::move(admins.error()));
  s.admins_ = std::move(*admins);

  // A service running as LocalSystem is SYSTEM itself: one entry for it.
  std::vector<PSID> sids = {userSid};
  for (PSID other : {PSID(s.system_.data()), PSID(s.admins_.data())}) {
    if (!::EqualSid(userSid, other)) sids.push_back(other);
  }

  // Each entry's SID takes the place of its last member (SidStart, a DWORD);
  // the ACL's size is a multiple of a DWORD's. In DWORDs throughout: the
  // sizes are small, and the ACL's size field is a WORD.
  constexpr DWORD kDword = sizeof(DWORD);
  constexpr DWORD kAceBase = sizeof(ACCESS_ALLOWED_ACE) - kDword;
  DWORD aclSize = sizeof(ACL);
  for (PSID sid : sids) aclSize += kAceBase + ::GetLengthSid(sid);
  aclSize = (aclSize + kDword - 1) & ~(kDword - 1);
  s.acl_.resize(aclSize);
  auto* acl = reinterpret_cast<ACL*>(s.acl_.data());
  if (!::InitializeAcl(acl, aclSize, ACL_REVISION)) {
    return base::Fail(LastError("InitializeAcl"));
  }
  const DWORD inherit =
      directory ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0;
  for (PSID sid : sids) {
    if (!::AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS,
                                 sid)) {
      return base::Fail(LastError("AddAccessAllowedAceEx"));
    }
  }

  s.descriptor_.resize(sizeof(SECURITY_DESCRIPTOR));
  PSECURITY_DESCRIPTOR sd = s.descriptor_.data();
  if (!::InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(sd, TRUE, acl, FALSE) ||
      !::SetSecurityDescriptorControl(sd, SE_DACL_PROTECTED,
                                      SE_DACL_PROTECTED)) {
    return base::Fail(LastError("SetSecurityDescriptorDacl"));
  }
  return s;
}

}  // namespace sorix::sys::win
