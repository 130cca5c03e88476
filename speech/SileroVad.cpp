#include "speech/SileroVad.h"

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

int roundUpTo8 (int n) { return (n + 7) / 8 * 8; }

const FloatTensor& find (const std::map<std::string, FloatTensor>& tensors, const std::string& name,
                         std::vector<std::int64_t> shape)
{
    const auto found = tensors.find (kPrefix + name);
    if (found == tensors.end() || found->second.shape != shape)
        throw std::runtime_error ("the speech model file has no " + name + " of the expected shape");
    return found->second;
}

// Rows of `columns` values each, copied into rows padded to a multiple of 8 floats.
SileroWeights::Layer layer (const std::vector<float>& values, int outputs, int columns, std::vector<float> bias)
{
    SileroWeights::Layer l;
    l.outputs = outputs;
    l.inputs = columns;
    l.stride = roundUpTo8 (columns);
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

// Eight running sums, so that the compiler can keep them in vector registers; n is a multiple of 8.
inline float dot (const float* a, const float* b, int n) noexcept
{
    float sum[8] = {};
    for (int j = 0; j < n; j += 8)
        for (int l = 0; l < 8; ++l)
            sum[l] += a[j + l] * b[j + l];
    return ((sum[0] + sum[4]) + (sum[1] + sum[5])) + ((sum[2] + sum[6]) + (sum[3] + sum[7]));
}

// out[o] = bias[o] + row o · column, for a column of layer.stride values.
inline void multiply (const SileroWeights::Layer& layer, const float* column, float* out) noexcept
{
    for (int o = 0; o < layer.outputs; ++o)
        out[o] = layer.bias[(std::size_t) o] + dot (layer.weights.data() + o * layer.stride, column, layer.stride);
}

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
    w.transform = layer (find (tensors, "stft.forward_basis_buffer", { 258, 1, 256 }).values, 258, 256, {});
    w.conv1 = convolution (tensors, 0, 128, 129);
    w.conv2 = convolution (tensors, 1, 64, 128);
    w.conv3 = convolution (tensors, 2, 64, 64);
    w.conv4 = convolution (tensors, 3, 128, 64);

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

SileroVad::SileroVad (const SileroWeights& weights)
    : w (weights),
      magnitude ((std::size_t) (kBins * kFrames)),
      layer1 ((std::size_t) (128 * kFrames)),
      layer2 ((std::size_t) (64 * 2)),
      layer3 (64),
      lstmInput ((std::size_t) w.lstm.stride),
      gates (512)
{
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
    std::array<float, 258> spectrum {};
    for (int t = 0; t < kFrames; ++t)
    {
        multiply (w.transform, padded.data() + 128 * t, spectrum.data());
        for (int f = 0; f < kBins; ++f)
        {
            const float re = spectrum[(std::size_t) f], im = spectrum[(std::size_t) (f + kBins)];
            magnitude[(std::size_t) (f * kFrames + t)] = std::sqrt (re * re + im * im);
        }
    }

    // Each convolution (kernel 3, padding 1) as rows against columns of the input's neighbourhood:
    // column value 3i + k is input channel i at time stride * t + k - 1, zero outside.
    const auto convolve = [] (const SileroWeights::Layer& layer, const float* input, int inputFrames, int stride,
                              int outputFrames, float* scratch, float* output)
    {
        const int channels = layer.inputs / 3;
        std::array<float, 128> out {};
        for (int t = 0; t < outputFrames; ++t)
        {
            std::fill (scratch, scratch + layer.stride, 0.0f);
            for (int i = 0; i < channels; ++i)
                for (int k = 0; k < 3; ++k)
                {
                    const int at = stride * t + k - 1;
                    if (at >= 0 && at < inputFrames)
                        scratch[3 * i + k] = input[i * inputFrames + at];
                }
            multiply (layer, scratch, out.data());
            for (int o = 0; o < layer.outputs; ++o)
                output[o * outputFrames + t] = relu (out[(std::size_t) o]);
        }
    };
    convolve (w.conv1, magnitude.data(), kFrames, 1, kFrames, column.data(), layer1.data());
    convolve (w.conv2, layer1.data(), kFrames, 2, 2, column.data(), layer2.data());
    convolve (w.conv3, layer2.data(), 2, 2, 1, column.data(), layer3.data());
    convolve (w.conv4, layer3.data(), 1, 1, 1, column.data(), lstmInput.data());

    // The LSTM cell, gates in PyTorch's order: input, forget, cell, output.
    std::copy (hidden.begin(), hidden.end(), lstmInput.begin() + 128);
    multiply (w.lstm, lstmInput.data(), gates.data());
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
