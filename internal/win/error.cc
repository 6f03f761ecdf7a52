#include "win/error.h"

#include <fmt/format.h>

#include "base/format.h"
#include "win/api.h"
#include "win/text.h"

namespace win {

std::string ErrorText(DWORD code) {
  char16_t buf[512];
  const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  // English first, as the messages of the rest of the program are fixed
  // texts; the system's own language when English is not installed.
  const DWORD englishUS = 0x0409;
  DWORD n = kernel32::FormatMessageW(flags, nullptr, code, englishUS, buf, 512, nullptr);
  if (n == 0) n = kernel32::FormatMessageW(flags, nullptr, code, 0, buf, 512, nullptr);
  if (n == 0) return fmt::format("winapi error #{}", code);
  while (n > 0 && (buf[n - 1] == u'\n' || buf[n - 1] == u'\r')) n--;
  return Utf8(std::u16string_view(buf, n));
}

base::Error SysError(DWORD code) {
  return base::Error::WithCode(ErrorText(code), kErrno, code);
}

base::Error LastSysError() {
  return SysError(LastError());
}

base::Error HResultError(std::string_view call, HRESULT hr) {
  return base::Error::WithCode(fmt::format("{}: {}", call, base::Hex32(static_cast<uint32_t>(hr))),
                               kHResult, static_cast<uint32_t>(hr));
}

}  // namespace win
