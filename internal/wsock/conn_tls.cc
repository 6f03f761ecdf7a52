#include "conn.h"

namespace wsock {

// Apart from the plain stream's, so that the two compile side by side.
template class ConnImpl<TlsWS>;

}  // namespace wsock
