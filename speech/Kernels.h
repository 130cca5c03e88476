#pragma once

namespace kz::speech
{
// y[o × columns + c] = bias[o] + Σ_j weights[o × stride + j] × x[c × stride + j], for o < rows and
// c < columns (1 to 4); bias may be null (no bias). stride is a multiple of kKernelLanes. Each row
// is read once for all the columns: the weights, not the arithmetic, bound the forward pass. The
// forward pass and the resampler spend nearly all their time here.
using RowsTimesColumns = void (*) (const float* weights, const float* bias, int rows, int stride, const float* x,
                                   int columns, float* y) noexcept;

// The version for this processor: with AVX2 and FMA where it has them (chosen once), else plain
// C++ that the compiler vectorises for the baseline instruction set.
RowsTimesColumns rowsTimesColumns();
// The plain C++ version, whatever the processor (for tests on processors with AVX2).
RowsTimesColumns plainRowsTimesColumns();

constexpr int kKernelLanes = 32;
constexpr int kMaxColumns = 4;
constexpr int roundUpToLanes (int n) { return (n + kKernelLanes - 1) / kKernelLanes * kKernelLanes; }
} // namespace kz::speech
