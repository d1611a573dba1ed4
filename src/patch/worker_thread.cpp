/*
 * Runs one thread per worker_thread with a lock, condition and stop flag. Start creates the lock
 * and condition before the thread that uses them, and stop destroys them only after the join.
 */
#include "worker_thread.h"

#include <cstddef>

namespace {

// Decoding needs little stack; the default would reserve megabytes.
const size_t kThreadStack = 256 * 1024;

}  // namespace

bool worker_start(worker_thread* w, void* (*run)(void*), void* arg) {
    // No lock is needed yet, as no thread exists.
    w->stop = false;
    if (pthread_mutex_init(&w->lock, nullptr) != 0) return false;
    if (pthread_cond_init(&w->changed, nullptr) != 0) {
        pthread_mutex_destroy(&w->lock);
        return false;
    }
    pthread_attr_t attr;
    bool started = pthread_attr_init(&attr) == 0;
    if (started) {
        (void)pthread_attr_setstacksize(&attr, kThreadStack);
        started = pthread_create(&w->thread, &attr, run, arg) == 0;
        pthread_attr_destroy(&attr);
    }
    if (!started) {
        pthread_cond_destroy(&w->changed);
        pthread_mutex_destroy(&w->lock);
    }
    return started;
}

void worker_stop(worker_thread* w) {
    pthread_mutex_lock(&w->lock);
    // Set under the lock, so a thread between testing stop and waiting cannot miss the broadcast.
    w->stop = true;
    pthread_cond_broadcast(&w->changed);
    pthread_mutex_unlock(&w->lock);
    pthread_join(w->thread, nullptr);
    pthread_cond_destroy(&w->changed);
    pthread_mutex_destroy(&w->lock);
}
