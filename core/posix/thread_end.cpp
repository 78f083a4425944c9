// POSIX: a thread's end through a key of the threads library, whose
// destructor runs as the thread ends. The key is made when the library is
// loaded; a thread marks itself by giving the key a value, which takes no
// memory for the first keys of a process.
#include <pthread.h>

#include "core/thread_end.h"

namespace devcmd {

namespace {

pthread_key_t MakeKey(bool* made) {
    pthread_key_t key{};
    *made = pthread_key_create(&key, [](void*) { ThreadEnded(); }) == 0;
    return key;
}

bool g_keyMade = false;
const pthread_key_t g_key = MakeKey(&g_keyMade);

}  // namespace

void WatchThreadEnd() {
    // Any value but null makes the destructor run.
    if (g_keyMade) (void)pthread_setspecific(g_key, &g_keyMade);
}

}  // namespace devcmd
