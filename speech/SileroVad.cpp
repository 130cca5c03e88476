#include "speech/SileroVad.h"

#include "speech/Kernels.h"
#include "speech/ModelFile.h"
#include "speech/OnnxConstants.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace kz::speech
{
namespace
{
// The 16 kHz branch of the model's graph (the 8 kHz one is its else branch).
const std::string kPrefix = "If_0_then_branch__Inline_0__";

const FloatTensor& find (const std::map<std::string, FloatTensor>& tensors, const std::string& name,
                         std::vector<std::int64_t> shape)
{
    const auto found = tensors.find (kPrefix + name);
    if (found == tensors.end() || found->second.shape != shape)
        throw std::runtime_error ("the speech model file has no " + name + " of the expected shape");
    return found->second;
}

// Rows of `columns` values each, copied into rows padded with zeros for the kernel.
SileroWeights::Layer layer (const std::vector<float>& values, int outputs, int columns, std::vector<float> bias)
{
    SileroWeights::Layer l;
    l.outputs = outputs;
    l.inputs = columns;
    l.stride = roundUpToLanes (columns);
    l.weights.assign ((std::size_t) (outputs * l.stride), 0.0f);
    for (int o = 0; o < outputs; ++o)
        std::copy_n (values.begin() + o * columns, columns, l.weights.begin() + o * l.stride);
    l.bias = bias.empty() ? std::vector<float> ((std::size_t) outputs, 0.0f) : std::move (bias);
    return l;
}

SileroWeights::Layer convolution (const std::map<std::string, FloatTensor>& tensors, int index, int outputs, int inputs)
{
    const auto name = "encoder." + std::to_string (index) + ".reparam_conv.";
    const auto& weight = find (tensors, name + "weight", { outputs, inputs, 3 });
    const auto& bias = find (tensors, name + "bias", { outputs });
    return layer (weight.values, outputs, inputs * 3, bias.values);
}

constexpr double kPi = 3.14159265358979323846;

inline float sigmoid (float x) noexcept { return 1.0f / (1.0f + std::exp (-x)); }
inline float relu (float x) noexcept { return x > 0.0f ? x : 0.0f; }
} // namespace

const SileroWeights& SileroWeights::embedded()
{
    static const SileroWeights weights = fromOnnx (sileroModelBegin(), sileroModelSize());
    return weights;
}

SileroWeights SileroWeights::fromOnnx (const std::uint8_t* data, std::size_t size)
{
    const auto tensors = readOnnxFloatConstants (data, size);
    SileroWeights w;
    // Row f is window × cos (2π f n / 256), row 129 + f is window × -sin (2π f n / 256).
    const auto& basis = find (tensors, "stft.forward_basis_buffer", { 258, 1, 256 }).values;
    w.window.assign (basis.begin(), basis.begin() + 256);
    for (int f = 0; f < 129; ++f)
        for (int n = 0; n < 256; ++n)
        {
            const double angle = 2.0 * kPi * f * n / 256.0, window = w.window[(std::size_t) n];
            if (std::abs (basis[(std::size_t) (f * 256 + n)] - window * std::cos (angle)) > 1e-6
                || std::abs (basis[(std::size_t) ((129 + f) * 256 + n)] + window * std::sin (angle)) > 1e-6)
                throw std::runtime_error ("the speech model's transform is not a windowed Fourier transform");
        }

    w.conv1 = convolution (tensors, 0, 128, 129);
    w.conv2 = convolution (tensors, 1, 64, 128);
    w.conv3 = convolution (tensors, 2, 64, 64);
    const auto& conv4 = find (tensors, "encoder.3.reparam_conv.weight", { 128, 64, 3 }).values;
    std::vector<float> centre (128 * 64);
    for (int o = 0; o < 128; ++o)
        for (int i = 0; i < 64; ++i)
            centre[(std::size_t) (o * 64 + i)] = conv4[(std::size_t) ((o * 64 + i) * 3 + 1)];
    w.conv4Centre = layer (centre, 128, 64, find (tensors, "encoder.3.reparam_conv.bias", { 128 }).values);

    // The LSTM cell takes [input, hidden] against [weight_ih, weight_hh] side by side.
    const auto& ih = find (tensors, "decoder.rnn.weight_ih", { 512, 128 });
    const auto& hh = find (tensors, "decoder.rnn.weight_hh", { 512, 128 });
    const auto& biasIh = find (tensors, "decoder.rnn.bias_ih", { 512 });
    const auto& biasHh = find (tensors, "decoder.rnn.bias_hh", { 512 });
    std::vector<float> joined (512 * 256), bias (512);
    for (int g = 0; g < 512; ++g)
    {
        std::copy_n (ih.values.begin() + g * 128, 128, joined.begin() + g * 256);
        std::copy_n (hh.values.begin() + g * 128, 128, joined.begin() + g * 256 + 128);
        bias[(std::size_t) g] = biasIh.values[(std::size_t) g] + biasHh.values[(std::size_t) g];
    }
    w.lstm = layer (joined, 512, 256, std::move (bias));

    w.decoderWeights = find (tensors, "decoder.decoder.2.weight", { 1, 128, 1 }).values;
    w.decoderBias = find (tensors, "decoder.decoder.2.bias", { 1 }).values[0];
    return w;
}

SileroVad::SileroVad (const SileroWeights& weights, RowsTimesColumns rowsTimesColumnsKernel)
    : w (weights),
      magnitude ((std::size_t) (kBins * kFrames)),
      layer1 ((std::size_t) (128 * kFrames)),
      layer2 ((std::size_t) (64 * 2)),
      layer3 (64),
      lstmInput ((std::size_t) w.lstm.stride),
      gates (512),
      kernel (rowsTimesColumnsKernel)
{
    for (int k = 0; k < 128; ++k)
    {
        cosines[(std::size_t) k] = (float) std::cos (2.0 * kPi * k / 256.0);
        sines[(std::size_t) k] = (float) std::sin (2.0 * kPi * k / 256.0);
    }
    for (int n = 0; n < 128; ++n)
    {
        int r = 0;
        for (int bit = 0; bit < 7; ++bit)
            r |= ((n >> bit) & 1) << (6 - bit);
        bitReversed[(std::size_t) n] = (std::uint8_t) r;
    }
}

void SileroVad::magnitudes (const float* frame, float* out, int outStride) noexcept
{
    // The 256 real samples as 128 complex ones (even samples real, odd imaginary), under the
    // window, in bit-reversed order for an in-place radix-2 FFT of 128 points.
    for (int n = 0; n < 128; ++n)
    {
        const auto from = (std::size_t) (2 * bitReversed[(std::size_t) n]);
        re[(std::size_t) n] = frame[from] * w.window[from];
        im[(std::size_t) n] = frame[from + 1] * w.window[from + 1];
    }
    for (int half = 1, step = 128; half < 128; half *= 2, step /= 2)
        for (int start = 0; start < 128; start += 2 * half)
            for (int k = 0; k < half; ++k)
            {
                const auto a = (std::size_t) (start + k), b = a + (std::size_t) half;
                const float c = cosines[(std::size_t) (k * step)], s = sines[(std::size_t) (k * step)];
                const float tr = re[b] * c + im[b] * s; // times e^(-2πi k / (2 half))
                const float ti = im[b] * c - re[b] * s;
                re[b] = re[a] - tr;
                im[b] = im[a] - ti;
                re[a] += tr;
                im[a] += ti;
            }
    // Bin k of the real transform from bins k and 128 - k of the complex one: the even samples'
    // transform E = (Z[k] + conj Z[128 - k]) / 2, the odd ones' O = (Z[k] - conj Z[128 - k]) / 2i,
    // and X[k] = E + e^(-2πi k / 256) O.
    for (int k = 0; k <= 128; ++k)
    {
        const auto i = (std::size_t) (k % 128), j = (std::size_t) ((128 - k) % 128);
        const float er = 0.5f * (re[i] + re[j]), ei = 0.5f * (im[i] - im[j]);
        const float or_ = 0.5f * (im[i] + im[j]), oi = -0.5f * (re[i] - re[j]);
        const float c = k < 128 ? cosines[(std::size_t) k] : -1.0f, s = k < 128 ? sines[(std::size_t) k] : 0.0f;
        const float xr = er + or_ * c + oi * s, xi = ei + oi * c - or_ * s;
        out[k * outStride] = std::sqrt (xr * xr + xi * xi);
    }
}

void SileroVad::reset() noexcept
{
    padded.fill (0.0f);
    hidden.fill (0.0f);
    cell.fill (0.0f);
}

float SileroVad::process (const float* window) noexcept
{
    // The context (the last 64 samples of the window before), the window, and the window's last
    // samples reflected, as the model pads its input before the transform.
    std::copy_n (window, kWindow, padded.begin() + kContext);
    constexpr int n = kContext + kWindow;
    for (int j = 0; j < kContext; ++j)
        padded[(std::size_t) (n + j)] = padded[(std::size_t) (n - 2 - j)];

    // Short-time transform: four frames of 256 samples, 128 apart; the magnitude of each bin.
    for (int t = 0; t < kFrames; ++t)
        magnitudes (padded.data() + 128 * t, magnitude.data() + t, kFrames);

    // Each convolution (kernel 3, padding 1) as rows against one column per output frame of the
    // input's neighbourhood: column value 3i + k is input channel i at time stride × t + k - 1,
    // zero outside. Layers are laid out channel by channel, frame by frame ([channel][frame]).
    const auto multiply = [this] (const SileroWeights::Layer& layer, const float* input, int frames, float* out)
    { kernel (layer.weights.data(), layer.bias.data(), layer.outputs, layer.stride, input, frames, out); };
    const auto convolve = [&multiply] (const SileroWeights::Layer& layer, const float* input, int inputFrames, int stride,
                                       int outputFrames, float* scratch, float* output)
    {
        const int channels = layer.inputs / 3;
        std::fill (scratch, scratch + outputFrames * layer.stride, 0.0f);
        for (int t = 0; t < outputFrames; ++t)
            for (int i = 0; i < channels; ++i)
                for (int k = 0; k < 3; ++k)
                {
                    const int at = stride * t + k - 1;
                    if (at >= 0 && at < inputFrames)
                        scratch[t * layer.stride + 3 * i + k] = input[i * inputFrames + at];
                }
        multiply (layer, scratch, outputFrames, output);
        for (int o = 0; o < layer.outputs * outputFrames; ++o)
            output[o] = relu (output[o]);
    };
    convolve (w.conv1, magnitude.data(), kFrames, 1, kFrames, columns.data(), layer1.data());
    convolve (w.conv2, layer1.data(), kFrames, 2, 2, columns.data(), layer2.data());
    convolve (w.conv3, layer2.data(), 2, 2, 1, columns.data(), layer3.data());
    multiply (w.conv4Centre, layer3.data(), 1, lstmInput.data());
    for (int o = 0; o < 128; ++o)
        lstmInput[(std::size_t) o] = relu (lstmInput[(std::size_t) o]);

    // The LSTM cell, gates in PyTorch's order: input, forget, cell, output.
    std::copy (hidden.begin(), hidden.end(), lstmInput.begin() + 128);
    multiply (w.lstm, lstmInput.data(), 1, gates.data());
    float logit = w.decoderBias;
    for (int j = 0; j < 128; ++j)
    {
        const auto u = (std::size_t) j;
        const float i = sigmoid (gates[u]), f = sigmoid (gates[u + 128]);
        const float g = std::tanh (gates[u + 256]), o = sigmoid (gates[u + 384]);
        cell[u] = f * cell[u] + i * g;
        hidden[u] = o * std::tanh (cell[u]);
        logit += w.decoderWeights[u] * relu (hidden[u]);
    }

    // The next window's context.
    std::copy_n (window + kWindow - kContext, kContext, padded.begin());
    return sigmoid (logit);
}
} // namespace kz::speech
