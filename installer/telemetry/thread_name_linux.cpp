#include <pthread.h>

#include "thread_name.h"

namespace Kestrin::ServerLogging {

void NameCurrentThread(const std::string& name) {
    // The kernel keeps at most 15 bytes.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace Kestrin::ServerLogging
