#include "speech/Kernels.h"

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define KZ_HAVE_AVX2_KERNEL 1
#include <immintrin.h>
#endif

namespace kz::speech
{
namespace
{
// 32 running sums per column, in an order that does not depend on the instruction set.
template <int Columns>
void plainRows (const float* weights, const float* bias, int rows, int stride, const float* x, float* y) noexcept
{
    for (int o = 0; o < rows; ++o)
    {
        const float* row = weights + o * stride;
        float sum[(unsigned) Columns][(unsigned) kKernelLanes] = {};
        for (int j = 0; j < stride; j += kKernelLanes)
            for (int c = 0; c < Columns; ++c)
                for (int l = 0; l < kKernelLanes; ++l)
                    sum[c][l] += row[j + l] * x[c * stride + j + l];
        for (int c = 0; c < Columns; ++c)
        {
            for (int width = kKernelLanes / 2; width > 0; width /= 2)
                for (int l = 0; l < width; ++l)
                    sum[c][l] += sum[c][l + width];
            y[o * Columns + c] = (bias != nullptr ? bias[o] : 0.0f) + sum[c][0];
        }
    }
}

void plain (const float* weights, const float* bias, int rows, int stride, const float* x, int columns, float* y) noexcept
{
    switch (columns)
    {
        case 1: plainRows<1> (weights, bias, rows, stride, x, y); break;
        case 2: plainRows<2> (weights, bias, rows, stride, x, y); break;
        case 3: plainRows<3> (weights, bias, rows, stride, x, y); break;
        default: plainRows<4> (weights, bias, rows, stride, x, y); break;
    }
}

#if KZ_HAVE_AVX2_KERNEL
// 16 lanes per column and step in two registers, so that four columns' sums and the row's
// values fit the 16 vector registers; then a short horizontal sum per column.
template <int Columns>
__attribute__ ((target ("avx2,fma"))) void avx2Rows (const float* weights, const float* bias, int rows, int stride,
                                                      const float* x, float* y) noexcept
{
    for (int o = 0; o < rows; ++o)
    {
        const float* row = weights + o * stride;
        __m256 a[(unsigned) Columns], b[(unsigned) Columns];
        for (int c = 0; c < Columns; ++c)
            a[c] = b[c] = _mm256_setzero_ps();
        for (int j = 0; j < stride; j += 16)
        {
            const __m256 w0 = _mm256_loadu_ps (row + j), w1 = _mm256_loadu_ps (row + j + 8);
            for (int c = 0; c < Columns; ++c)
            {
                a[c] = _mm256_fmadd_ps (w0, _mm256_loadu_ps (x + c * stride + j), a[c]);
                b[c] = _mm256_fmadd_ps (w1, _mm256_loadu_ps (x + c * stride + j + 8), b[c]);
            }
        }
        for (int c = 0; c < Columns; ++c)
        {
            const __m256 s = _mm256_add_ps (a[c], b[c]);
            __m128 h = _mm_add_ps (_mm256_castps256_ps128 (s), _mm256_extractf128_ps (s, 1));
            h = _mm_add_ps (h, _mm_movehl_ps (h, h));
            h = _mm_add_ss (h, _mm_movehdup_ps (h));
            y[o * Columns + c] = (bias != nullptr ? bias[o] : 0.0f) + _mm_cvtss_f32 (h);
        }
    }
}

__attribute__ ((target ("avx2,fma"))) void avx2 (const float* weights, const float* bias, int rows, int stride, const float* x,
                                                  int columns, float* y) noexcept
{
    switch (columns)
    {
        case 1: avx2Rows<1> (weights, bias, rows, stride, x, y); break;
        case 2: avx2Rows<2> (weights, bias, rows, stride, x, y); break;
        case 3: avx2Rows<3> (weights, bias, rows, stride, x, y); break;
        default: avx2Rows<4> (weights, bias, rows, stride, x, y); break;
    }
}
#endif
} // namespace

RowsTimesColumns plainRowsTimesColumns() { return plain; }

RowsTimesColumns rowsTimesColumns()
{
#if KZ_HAVE_AVX2_KERNEL
    static const bool hasAvx2 = __builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma");
    if (hasAvx2)
        return avx2;
#endif
    return plain;
}
} // namespace kz::speech
