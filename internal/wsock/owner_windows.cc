#include <vector>

#include "owner.h"
#include "win/api.h"

namespace wsock {

namespace {

using win::BOOL;
using win::DWORD;

// The TCP table with each connection's process, as iphlpapi gives it: ports
// in network byte order in the low 16 bits, addresses as in memory.
struct TcpRowOwnerPid {
  DWORD state, localAddr, localPort, remoteAddr, remotePort, owningPid;
};
static_assert(sizeof(TcpRowOwnerPid) == 24);
constexpr DWORD kAfInet = 2;
constexpr int32_t kTcpTableOwnerPidConnections = 4;
constexpr DWORD kErrorInsufficientBuffer = 122;
constexpr DWORD kLoopback = 0x0100007F;  // 127.0.0.1 as it lies in memory

inline const win::Proc<DWORD(void*, DWORD*, BOOL, DWORD, int32_t, DWORD)> GetExtendedTcpTable{
    "iphlpapi.dll", "GetExtendedTcpTable", DWORD(1)};
inline const win::Proc<DWORD()> GetCurrentProcessId{"kernel32.dll", "GetCurrentProcessId"};

DWORD netPort(uint16_t port) {
  return DWORD((port >> 8) | ((port & 0xFF) << 8));
}

}  // namespace

bool OpenedByThisProcess(uint16_t peerPort, uint16_t localPort) {
  std::vector<DWORD> buf(256);
  for (int attempt = 0; attempt < 4; attempt++) {
    DWORD size = DWORD(buf.size() * sizeof(DWORD));
    DWORD r = GetExtendedTcpTable(buf.data(), &size, 0, kAfInet, kTcpTableOwnerPidConnections, 0);
    if (r == kErrorInsufficientBuffer) {
      buf.resize(size / sizeof(DWORD) + 64);  // room for connections opened meanwhile
      continue;
    }
    if (r != 0) return false;
    DWORD rows = buf[0];
    if ((size_t(rows) * sizeof(TcpRowOwnerPid) + sizeof(DWORD)) > buf.size() * sizeof(DWORD))
      return false;
    auto* row = reinterpret_cast<const TcpRowOwnerPid*>(buf.data() + 1);
    for (DWORD i = 0; i < rows; i++) {
      const auto& c = row[i];
      if (c.localAddr == kLoopback && c.remoteAddr == kLoopback &&
          (c.localPort & 0xFFFF) == netPort(peerPort) &&
          (c.remotePort & 0xFFFF) == netPort(localPort))
        return c.owningPid == GetCurrentProcessId();
    }
    return false;
  }
  return false;
}

}  // namespace wsock
