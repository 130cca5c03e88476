// Interposes the C allocator and the pthread lock calls for the whole test program that links it,
// and counts them for the thread that asked (AudioThreadCalls.h).
#include "AudioThreadCalls.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cstddef>

namespace
{
// Plain thread-locals of the executable itself: reading them neither allocates nor locks.
thread_local bool counting = false;
thread_local kz::test::AudioThreadCalls counts;

void noteAllocation()
{
    if (counting)
        ++counts.allocations;
}

void noteLock (const void* lock)
{
    if (! counting)
        return;
    ++counts.lockAttempts;
    for (int i = 0; i < counts.distinctLocks; ++i)
        if (counts.locks[(size_t) i] == lock)
            return;
    if (counts.distinctLocks < (int) counts.locks.size())
        counts.locks[(size_t) counts.distinctLocks++] = lock;
}

template <typename Fn>
Fn nextSymbol (const char* name)
{
    return reinterpret_cast<Fn> (dlsym (RTLD_NEXT, name));
}
} // namespace

kz::test::AudioThreadCalls kz::test::countAudioThreadCalls (const std::function<void()>& work)
{
    counts = {};
    counting = true;
    work();
    counting = false;
    return counts;
}

extern "C"
{
void* __libc_malloc (size_t);
void* __libc_calloc (size_t, size_t);
void* __libc_realloc (void*, size_t);
void* __libc_memalign (size_t, size_t);

void* malloc (size_t size)
{
    noteAllocation();
    return __libc_malloc (size);
}

void* calloc (size_t count, size_t size)
{
    noteAllocation();
    return __libc_calloc (count, size);
}

void* realloc (void* p, size_t size)
{
    noteAllocation();
    return __libc_realloc (p, size);
}

void* aligned_alloc (size_t alignment, size_t size)
{
    noteAllocation();
    return __libc_memalign (alignment, size);
}

int posix_memalign (void** out, size_t alignment, size_t size)
{
    noteAllocation();
    *out = __libc_memalign (alignment, size);
    return *out != nullptr ? 0 : 12; // ENOMEM
}

int pthread_mutex_lock (pthread_mutex_t* m)
{
    static auto real = nextSymbol<int (*) (pthread_mutex_t*)> ("pthread_mutex_lock");
    noteLock (m);
    return real (m);
}

int pthread_mutex_trylock (pthread_mutex_t* m)
{
    static auto real = nextSymbol<int (*) (pthread_mutex_t*)> ("pthread_mutex_trylock");
    noteLock (m);
    return real (m);
}

int pthread_rwlock_rdlock (pthread_rwlock_t* l)
{
    static auto real = nextSymbol<int (*) (pthread_rwlock_t*)> ("pthread_rwlock_rdlock");
    noteLock (l);
    return real (l);
}

int pthread_rwlock_wrlock (pthread_rwlock_t* l)
{
    static auto real = nextSymbol<int (*) (pthread_rwlock_t*)> ("pthread_rwlock_wrlock");
    noteLock (l);
    return real (l);
}
}
