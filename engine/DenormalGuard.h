#pragma once

#include <cstdint>

#if defined(__SSE__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 1)
    #include <xmmintrin.h>
    #define KZ_DENORMALS_BY_MXCSR 1
#elif defined(__aarch64__) && (defined(__GNUC__) || defined(__clang__))
    #define KZ_DENORMALS_BY_FPCR 1
#endif

namespace kz
{
// While it lives, the calling thread flushes denormal results to zero and reads denormal inputs as
// zero, as audio code wants: a decaying filter state or release envelope would otherwise fall into
// the denormal range, where each operation costs up to a hundred times more. The thread's previous
// mode is restored when it ends.
class DenormalGuard
{
public:
    DenormalGuard() noexcept
    {
#if KZ_DENORMALS_BY_MXCSR
        saved = _mm_getcsr();
        _mm_setcsr ((unsigned int) saved | 0x8040u); // flush to zero (0x8000), denormals are zero (0x40)
#elif KZ_DENORMALS_BY_FPCR
        asm volatile ("mrs %0, fpcr" : "=r"(saved));
        const std::uint64_t flushToZero = saved | (1u << 24);
        asm volatile ("msr fpcr, %0" : : "r"(flushToZero));
#endif
    }

    ~DenormalGuard()
    {
#if KZ_DENORMALS_BY_MXCSR
        _mm_setcsr ((unsigned int) saved);
#elif KZ_DENORMALS_BY_FPCR
        asm volatile ("msr fpcr, %0" : : "r"(saved));
#endif
    }

    DenormalGuard (const DenormalGuard&) = delete;
    DenormalGuard& operator= (const DenormalGuard&) = delete;

private:
    std::uint64_t saved = 0;
};
} // namespace kz
