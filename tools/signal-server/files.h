// The technician page's static files.
#pragma once

#include <string>

#include "wsock/wsock.h"

namespace signalserver {

// Static files of the technician page from a folder: a path from the root
// ("origin form"), percent escapes decoded, naming a regular file that is
// inside the folder once every link is followed; no hidden files.
wsock::HttpResponse ServeFile(const std::string& root, const std::string& target);

}  // namespace signalserver
