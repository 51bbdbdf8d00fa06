/*
 * Returns the release text from uname, or "" when the call fails.
 */
#include <sys/utsname.h>

#include "telemetry/device_facts.h"

namespace Kestrin::Stats {

std::string ReadOsRelease() {
    utsname name{};
    if (uname(&name) != 0) {
        return "";
    }
    return name.release;
}

}  // namespace Kestrin::Stats
