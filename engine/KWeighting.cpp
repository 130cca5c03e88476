#include "engine/KWeighting.h"

#include <algorithm>
#include <cmath>

namespace kz
{
namespace
{
// The shelf's design frequency (about 1.68 kHz) lies above Nyquist at rates under about 3.4 kHz,
// where the bilinear design turns unstable. It is held at 0.45 of the sample rate there; above
// about 3.74 kHz the design is untouched.
constexpr double kHighestShelfAngle = 0.45 * 3.14159265358979323846;
} // namespace

KWeighting makeKWeighting (double fs)
{
    KWeighting k;

    {
        const double K = std::tan (std::min (5284.078578647628 / fs, kHighestShelfAngle)); // pi * 1681.974450955533 Hz
        const double Q = 0.7071752369554196;
        const double Vh = 1.5848647011308556;
        const double Vb = 1.2587209302325617;
        const double a0 = 1.0 + K / Q + K * K;
        k.shelf.b0 = (float) ((Vh + Vb * K / Q + K * K) / a0);
        k.shelf.b1 = (float) (2.0 * (K * K - Vh) / a0);
        k.shelf.b2 = (float) ((Vh - Vb * K / Q + K * K) / a0);
        k.shelf.a1 = (float) (2.0 * (K * K - 1.0) / a0);
        k.shelf.a2 = (float) ((1.0 - K / Q + K * K) / a0);
    }
    {
        const double K = std::tan (119.8061151453059 / fs); // pi * 38.13547087602444 Hz
        const double Q = 0.5003270373238773;
        const double a0 = 1.0 + K / Q + K * K;
        k.highPass.b0 = (float) (1.0 / a0);
        k.highPass.b1 = (float) (-2.0 / a0);
        k.highPass.b2 = (float) (1.0 / a0);
        k.highPass.a1 = (float) (2.0 * (K * K - 1.0) / a0);
        k.highPass.a2 = (float) ((1.0 - K / Q + K * K) / a0);
    }
    return k;
}
} // namespace kz
