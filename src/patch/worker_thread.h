// A thread of the applier's decoding and the lock, condition and stop flag it
// shares with its owner.
#pragma once

#include <pthread.h>

struct worker_thread {
    pthread_t thread;
    pthread_mutex_t lock;
    pthread_cond_t changed;
    bool stop;  // under lock: the thread is to end
};

// Initialises w and starts run(arg) on a thread with a small stack; false,
// with nothing left to release, when any part of that fails.
bool worker_start(worker_thread* w, void* (*run)(void*), void* arg);

// Sets stop, wakes the thread, waits for it to end and releases w.
void worker_stop(worker_thread* w);
