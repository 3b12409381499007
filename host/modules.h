// Modules (modules.cpp): what the rest of the host uses of them.  Included by host/ only.
#pragma once

#include <string>

namespace zphost {

// The directory that holds libzphost.so (canonical; it does not move while the process runs).
const std::string &HostLibraryDirectory();

} // namespace zphost
