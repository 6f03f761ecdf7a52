// Who opened a connection to one of our loopback ports: the tunnels carry
// only the agent's own connections, never another local program's.
#pragma once

#include <cstdint>

namespace wsock {

// Whether the TCP connection from 127.0.0.1:peerPort to 127.0.0.1:localPort
// was opened by this process. False when that cannot be told.
bool OpenedByThisProcess(uint16_t peerPort, uint16_t localPort);

}  // namespace wsock
