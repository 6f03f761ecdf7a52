/*
 * Compiles the connection over plain streams and turns on TCP_NODELAY.
 */
#include "conn.h"

namespace wsock {

template class ConnImpl<PlainWS>;

void noDelay(tcp::socket& sock) {
  beast::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
}

}  // namespace wsock
