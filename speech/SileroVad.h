#pragma once

#include "speech/Kernels.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kz::speech
{
// The weights of Silero VAD v5's 16 kHz network, laid out for the forward pass below: each
// matrix row padded with zeros to a whole number of the kernel's lanes (Kernels.h).
struct SileroWeights
{
    // From the model file embedded in the library (third_party/silero-vad/silero_vad_v5.onnx).
    static const SileroWeights& embedded();
    // From the bytes of a Silero VAD v5 ONNX file; throws std::runtime_error if it is not one.
    static SileroWeights fromOnnx (const std::uint8_t* data, std::size_t size);

    struct Layer
    {
        int outputs = 0, inputs = 0, stride = 0; // stride: floats per row, inputs rounded up to the lanes
        std::vector<float> weights;              // outputs × stride
        std::vector<float> bias;                 // outputs
    };

    // The model's short-time transform is a discrete Fourier transform of 256 samples under a
    // window (its 258 rows are the window times cosines and minus sines, checked when read), so it
    // runs as an FFT instead of 258 rows of 256 products per frame.
    std::vector<float> window; // 256
    Layer conv1, conv2, conv3; // kernel 3; a row holds input channel i's taps at 3i, 3i+1, 3i+2
    Layer conv4Centre;         // conv4 sees one frame between zeros: only its middle taps count
    Layer lstm;        // 512 × (128 input + 128 hidden), bias_ih + bias_hh; gates i, f, g, o
    std::vector<float> decoderWeights; // 128
    float decoderBias = 0.0f;
};

// Silero VAD v5's forward pass at 16 kHz, in plain C++: for each window of 512 new samples, with
// the 64 samples before it as context, the probability that it holds speech. The network keeps a
// state from window to window (an LSTM), so windows must come in order. Allocates only when made.
class SileroVad
{
public:
    static constexpr int kWindow = 512, kContext = 64;

    explicit SileroVad (const SileroWeights& weights = SileroWeights::embedded(), RowsTimesColumns kernel = rowsTimesColumns());

    // The next 512 samples at 16 kHz (full scale ±1); returns the speech probability.
    float process (const float* window) noexcept;
    void reset() noexcept;

private:
    static constexpr int kFrames = 4;  // of the transform: (512 + 64 + 64 reflected - 256) / 128 + 1
    static constexpr int kBins = 129;

    // The magnitudes of the windowed transform of 256 samples, bin f at out[f × outStride].
    void magnitudes (const float* frame, float* out, int outStride) noexcept;

    const SileroWeights& w;
    std::array<float, kContext + kWindow + kContext> padded {};   // context, window, reflection
    std::array<float, kFrames * roundUpToLanes (3 * kBins)> columns {}; // a convolution's input, a column per output frame
    std::vector<float> magnitude, layer1, layer2, layer3, lstmInput, gates;
    std::array<float, 128> hidden {}, cell {};
    std::array<float, 128> re {}, im {};       // the FFT's work
    std::array<float, 128> cosines {}, sines {}; // of 2π k / 256
    std::array<std::uint8_t, 128> bitReversed {};
    const RowsTimesColumns kernel;
};
} // namespace kz::speech
