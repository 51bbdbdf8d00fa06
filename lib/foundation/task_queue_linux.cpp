/*
 * Names the calling thread; Linux refuses names longer than 15 bytes.
 */
#include <pthread.h>

#include "foundation/task_queue.h"

namespace Kestrin::TaskQueue {

void SetCurrentThreadName(const char* name) {
    pthread_setname_np(pthread_self(), name);
}

}  // namespace Kestrin::TaskQueue
