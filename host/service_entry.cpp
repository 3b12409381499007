// The entry word of the calling process (see service_entry.h).
#include "host/service_entry.h"

namespace zphost {

std::atomic<uint32_t> g_entryState{0};

} // namespace zphost
