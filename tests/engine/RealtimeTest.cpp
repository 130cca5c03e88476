// Proves that processBlock neither allocates nor locks: this test program interposes the C
// allocator and the pthread lock calls, and counts them while the audio thread's code runs.
#include "AudioThreadCalls.h"
#include "EngineFixture.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

namespace
{
std::atomic<bool> counting { false };
std::atomic<int> allocations { 0 };
std::atomic<int> lockAttempts { 0 };

void noteAllocation()
{
    if (counting.load (std::memory_order_relaxed))
        allocations.fetch_add (1, std::memory_order_relaxed);
}

void noteLock()
{
    if (counting.load (std::memory_order_relaxed))
        lockAttempts.fetch_add (1, std::memory_order_relaxed);
}

template <typename Fn>
Fn nextSymbol (const char* name)
{
    return reinterpret_cast<Fn> (dlsym (RTLD_NEXT, name));
}
} // namespace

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
    noteLock();
    return real (m);
}

int pthread_mutex_trylock (pthread_mutex_t* m)
{
    static auto real = nextSymbol<int (*) (pthread_mutex_t*)> ("pthread_mutex_trylock");
    noteLock();
    return real (m);
}

int pthread_rwlock_rdlock (pthread_rwlock_t* l)
{
    static auto real = nextSymbol<int (*) (pthread_rwlock_t*)> ("pthread_rwlock_rdlock");
    noteLock();
    return real (l);
}

int pthread_rwlock_wrlock (pthread_rwlock_t* l)
{
    static auto real = nextSymbol<int (*) (pthread_rwlock_t*)> ("pthread_rwlock_wrlock");
    noteLock();
    return real (l);
}
}

kztest::AudioThreadCalls kztest::countAudioThreadCalls (const std::function<void()>& work)
{
    allocations = 0;
    lockAttempts = 0;
    counting = true;
    work();
    counting = false;
    return { allocations.exchange (0), lockAttempts.exchange (0) };
}

namespace
{
using namespace kztest;

TEST (Realtime, TheCountersSeeAllocationsAndLocks)
{
    // Guards the test below against an interposition that silently stopped working.
    counting = true;
    auto* p = new std::vector<int> (100);
    {
        std::mutex m;
        std::lock_guard<std::mutex> lock (m);
    }
    counting = false;
    delete p;
    EXPECT_GE (allocations.exchange (0), 2);
    EXPECT_GE (lockAttempts.exchange (0), 1);
}

TEST (Realtime, ProcessBlockNeitherAllocatesNorLocks)
{
    for (const int channels : { 1, 2, 4 })
    {
        Engine e;
        e.prepare (48000.0, 4096);
        juce::AudioBuffer<float> buffer (channels, 4096);
        juce::AudioBuffer<float> noChannels (0, 512);
        juce::Random random (7);
        const int sizes[] = { 1, 2, 7, 64, 480, 512, 4096, 0 };

        for (int round = 0; round < 400; ++round)
        {
            // Parameter changes happen between blocks, as a host's automation would.
            if (round % 37 == 0)
                e.set ("lim", e.get ("lim") < 0.5f ? 1.0f : 0.0f);
            if (round % 11 == 0)
                e.set ("target", -30.0f + 22.0f * random.nextFloat());
            if (round % 13 == 0)
                e.set ("ceil", -9.0f * random.nextFloat());

            const int n = round < 8 ? sizes[round] : random.nextInt (4097);
            buffer.setSize (channels, n, false, false, true);
            for (int c = 0; c < channels; ++c)
                for (int i = 0; i < n; ++i)
                    buffer.setSample (c, i, (random.nextFloat() * 2.0f - 1.0f) * (round % 3 == 0 ? 1.5f : 0.05f));

            allocations = 0;
            lockAttempts = 0;
            counting = true;
            e->processBlock (buffer, e.midi);
            if (round % 50 == 0)
                e->processBlock (noChannels, e.midi);
            counting = false;
            ASSERT_EQ (allocations.load(), 0) << "block of " << n << " samples, round " << round;
            ASSERT_EQ (lockAttempts.load(), 0) << "block of " << n << " samples, round " << round;
        }
    }
}

TEST (Realtime, DenormalInputIsFlushedToZero)
{
    Engine e;
    e.set ("range", 0.0f);
    e.set ("lim", 1.0f);
    e.prepare();
    juce::AudioBuffer<float> buffer (2, 1024);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 1024; ++i)
            buffer.setSample (c, i, 1.0e-40f);
    e->processBlock (buffer, e.midi);
    for (int i = 0; i < 1024; ++i)
        ASSERT_EQ (buffer.getSample (0, i), 0.0f);
    EXPECT_EQ (e->inK[0].shelf.s1, 0.0f);
}
} // namespace
