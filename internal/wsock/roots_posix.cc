#include "roots.h"

namespace wsock {

void LoadSystemRoots(SSL_CTX* ctx) { SSL_CTX_set_default_verify_paths(ctx); }

}  // namespace wsock
