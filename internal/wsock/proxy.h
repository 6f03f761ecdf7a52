// Reaching a server through an HTTP proxy with CONNECT: the dialer (ws://,
// wss://) and the relay tunnel ask the proxy the same way, so a network
// that lets only its proxy out takes both alike.
#pragma once

#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "wsock/wsock.h"

namespace wsock {

// Asks proxy, to which sock is connected, for a tunnel to host:port (a DNS
// name, resolved by the proxy, or an IP address), sending its credentials
// when it has some. Once it returns, sock carries bytes to and from
// host:port, and a TLS handshake on it is checked against host as if
// nothing were in between. Throws when the exchange fails or the proxy says
// no; the message names the proxy's status and reason and never the
// credentials.
boost::asio::awaitable<void> ProxyConnect(boost::asio::ip::tcp::socket& sock,
                                          const ProxyTarget& proxy, const std::string& host,
                                          const std::string& port);

}  // namespace wsock
