/*
 * Supplies the Linux paths that machine facts are read from.
 */
#include "telemetry/system_sources.h"

namespace Kestrin::Stats {

const SystemSources& ThisMachine() {
    static const SystemSources sources{"/proc/modules", "/proc", "/etc/passwd", "/etc/shells"};
    return sources;
}

}  // namespace Kestrin::Stats
