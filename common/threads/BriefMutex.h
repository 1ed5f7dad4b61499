#pragma once

#include <pthread.h>

namespace veltra::threads {

// A mutex for critical sections of a few instructions taken by many threads
// at a high rate (a job queue, say): a thread that finds it held spins a
// moment before it sleeps, so a hand-off does not cost two context switches
// whenever two threads meet. Lockable, for std::unique_lock and
// std::condition_variable_any.
class BriefMutex {
public:
    BriefMutex() {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&mutex_, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    ~BriefMutex() { pthread_mutex_destroy(&mutex_); }
    BriefMutex(const BriefMutex&) = delete;
    BriefMutex& operator=(const BriefMutex&) = delete;

    void lock() { pthread_mutex_lock(&mutex_); }
    bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
    void unlock() { pthread_mutex_unlock(&mutex_); }

private:
    pthread_mutex_t mutex_;
};

}  // namespace veltra::threads
