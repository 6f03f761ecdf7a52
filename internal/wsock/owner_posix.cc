#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "owner.h"

namespace wsock {

namespace {

// The socket's inode, from the kernel's table of IPv4 TCP sockets, where an
// endpoint reads as the address in the machine's byte order and the port,
// both in hexadecimal ("0100007F:1F90" is 127.0.0.1:8080).
std::string inodeOf(uint16_t from, uint16_t to) {
  const std::string local = fmt::format("0100007F:{:04X}", from);
  const std::string remote = fmt::format("0100007F:{:04X}", to);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream row(line);
    std::string slot, loc, rem, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(row >> slot >> loc >> rem >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode))
      continue;
    if (loc == local && rem == remote && inode != "0") return inode;
  }
  return "";
}

}  // namespace

bool OpenedByThisProcess(uint16_t peerPort, uint16_t localPort) {
  std::string inode = inodeOf(peerPort, localPort);
  if (inode.empty()) return false;
  const std::string want = "socket:[" + inode + "]";
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code rec;
    auto target = std::filesystem::read_symlink(fd.path(), rec);
    if (!rec && target.native() == want) return true;
  }
  return false;
}

}  // namespace wsock
