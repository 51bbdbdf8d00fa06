#include <pthread.h>

#include "foundation/thread_name.h"

namespace Kestrin::Threads {

void NameCurrentThread(const std::string& name) {
    // Longer names are refused whole, not cut.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace Kestrin::Threads
