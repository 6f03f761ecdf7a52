// Windows results as error values: the system's own text for a failed call's
// error code, and HRESULTs as "0x%08X".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "win/types.h"

namespace win {

// The error domain of system error codes and of HRESULTs in base::Error.
inline constexpr std::string_view kErrno = "winerror";
inline constexpr std::string_view kHResult = "hresult";

// The calling thread's last error, as GetLastError reports it.
DWORD LastError();
void SetLastError(DWORD code);

// The system's message text for an error code, without the trailing line
// break; "winapi error #N" when the system has no text for it.
std::string ErrorText(DWORD code);

// An error whose text is the system's message for the code (what %v of a
// Windows error prints), carrying the code.
base::Error SysError(DWORD code);
// SysError(LastError()).
base::Error LastSysError();

// "call: 0x%08X", carrying the HRESULT.
base::Error HResultError(std::string_view call, HRESULT hr);

// Only 0 counts as success for COM and Media Foundation calls.
constexpr bool Succeeded(HRESULT hr) {
  return hr == 0;
}

}  // namespace win
