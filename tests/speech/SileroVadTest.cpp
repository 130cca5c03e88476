// The forward pass against the original model's probabilities, computed once with ONNX Runtime,
// and the model file reader on damaged files.
#include "ReferenceClip.h"
#include "speech/ModelFile.h"
#include "speech/SileroVad.h"

#include <gtest/gtest.h>

#include <cstring>

#include <algorithm>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace
{
std::vector<float> referenceProbabilities()
{
    std::ifstream file (KZ_SPEECH_TEST_DATA "/silero-v5-reference.txt");
    std::vector<float> values;
    std::string line;
    while (std::getline (file, line))
        if (! line.empty() && line[0] != '#')
            values.push_back (std::stof (line));
    return values;
}

// With the kernel this processor runs (AVX2 and FMA where it has them) and with the plain one.
class SileroVadKernels : public testing::TestWithParam<bool>
{
};

TEST_P (SileroVadKernels, MatchesTheOriginalModelWindowForWindow)
{
    const auto clip = kz::test::referenceClip();
    ASSERT_FALSE (clip.empty());
    if (const char* path = std::getenv ("KZ_WRITE_SPEECH_REFERENCE_INPUT"))
    {
        std::ofstream out (path, std::ios::binary);
        out.write (reinterpret_cast<const char*> (clip.data()), (std::streamsize) (clip.size() * sizeof (float)));
        GTEST_SKIP() << "wrote the clip to " << path;
    }
    const auto expected = referenceProbabilities();
    ASSERT_EQ (expected.size(), clip.size() / kz::speech::SileroVad::kWindow);

    kz::speech::SileroVad model (kz::speech::SileroWeights::embedded(),
                                 GetParam() ? kz::speech::plainRowsTimesColumns() : kz::speech::rowsTimesColumns());
    float largestError = 0.0f;
    int speechWindows = 0;
    for (size_t w = 0; w < expected.size(); ++w)
    {
        const float p = model.process (clip.data() + w * kz::speech::SileroVad::kWindow);
        largestError = std::max (largestError, std::abs (p - expected[w]));
        EXPECT_EQ (p >= 0.5f, expected[w] >= 0.5f) << "window " << w;
        speechWindows += expected[w] >= 0.5f ? 1 : 0;
    }
    EXPECT_LT (largestError, 1e-5f);
    // The clip holds both: the comparison covers speech and non-speech decisions.
    EXPECT_GT (speechWindows, 100);
    EXPECT_LT (speechWindows, (int) expected.size() - 100);
    std::printf ("largest difference from ONNX Runtime over %zu windows: %.2g\n", expected.size(), (double) largestError);
}

INSTANTIATE_TEST_SUITE_P (SileroVad, SileroVadKernels, testing::Bool(),
                          [] (const testing::TestParamInfo<bool>& p) { return p.param ? "plain" : "chosen"; });

TEST (SileroVad, ResetStartsAfresh)
{
    const auto clip = kz::test::referenceClip();
    ASSERT_GE (clip.size(), 4096u);
    kz::speech::SileroVad model;
    std::vector<float> first, again;
    for (int w = 0; w < 8; ++w)
        first.push_back (model.process (clip.data() + w * 512));
    model.reset();
    for (int w = 0; w < 8; ++w)
        again.push_back (model.process (clip.data() + w * 512));
    EXPECT_EQ (first, again);
}

// A damaged or foreign model file is refused with an exception, never read out of bounds.
TEST (SileroWeights, RefusesDamagedFiles)
{
    const auto* model = kz::speech::sileroModelBegin();
    const auto size = kz::speech::sileroModelSize();
    std::vector<std::uint8_t> whole (model, model + size);

    struct Case
    {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    auto firstFlipped = whole;
    firstFlipped[0] ^= 0xff; // the file's first field tag
    const std::vector<Case> cases {
        { "empty", {} },
        { "cut in half", { whole.begin(), whole.begin() + (long) size / 2 } },
        { "cut after the first bytes", { whole.begin(), whole.begin() + 100 } },
        { "text", { 'n', 'o', 't', ' ', 'a', ' ', 'm', 'o', 'd', 'e', 'l' } },
        { "an endless varint", std::vector<std::uint8_t> (64, 0xff) },
        { "a length past the end", { 0x3a, 0xff, 0xff, 0xff, 0x0f, 0x01 } },
        { "its first byte flipped", firstFlipped },
    };
    for (const auto& c : cases)
        EXPECT_THROW ((void) kz::speech::SileroWeights::fromOnnx (c.bytes.data(), c.bytes.size()), std::runtime_error) << c.what;
    EXPECT_NO_THROW ((void) kz::speech::SileroWeights::fromOnnx (whole.data(), whole.size()));
}

// The network's values of a set of weights, in one list, for comparing two sets.
std::vector<float> valuesOf (const kz::speech::SileroWeights& w)
{
    std::vector<float> all (w.window);
    for (const auto* layer : { &w.conv1, &w.conv2, &w.conv3, &w.conv4Centre, &w.lstm })
    {
        all.insert (all.end(), layer->weights.begin(), layer->weights.end());
        all.insert (all.end(), layer->bias.begin(), layer->bias.end());
    }
    all.insert (all.end(), w.decoderWeights.begin(), w.decoderWeights.end());
    all.push_back (w.decoderBias);
    return all;
}

// A byte flipped inside a weight's value leaves a readable file: that is not a fault. The value,
// and only it, comes out changed, and the network still gives a probability; a byte flipped where
// the reader takes nothing the 16 kHz network uses (two such places, near the file's start and
// near its end) changes nothing.
TEST (SileroWeights, AFlippedByteInAWeightChangesThatWeightAlone)
{
    const auto* model = kz::speech::sileroModelBegin();
    const auto size = kz::speech::sileroModelSize();
    const std::vector<std::uint8_t> whole (model, model + size);
    const auto original = valuesOf (kz::speech::SileroWeights::embedded());

    // The first conv1 weight whose four bytes occur once in the file: where it is stored.
    const auto& conv1 = kz::speech::SileroWeights::embedded().conv1.weights;
    size_t weightAt = size;
    for (size_t k = 0; k < conv1.size() && weightAt == size; ++k)
    {
        const auto* bytes = reinterpret_cast<const std::uint8_t*> (&conv1[k]);
        std::vector<size_t> found;
        for (auto at = whole.begin(); (at = std::search (at, whole.end(), bytes, bytes + 4)) != whole.end(); ++at)
            found.push_back ((size_t) (at - whole.begin()));
        if (conv1[k] != 0.0f && found.size() == 1)
            weightAt = found[0];
    }
    ASSERT_LT (weightAt, size) << "no conv1 weight found in the file";

    std::vector<float> window ((size_t) kz::speech::SileroVad::kWindow);
    for (size_t i = 0; i < window.size(); ++i)
        window[i] = 0.3f * std::sin (0.05f * (float) i);
    for (const auto& [at, changes] : { std::pair<size_t, int> { weightAt + 1, 1 }, { 7, 0 }, { size - 9, 0 } })
    {
        SCOPED_TRACE (testing::Message() << "byte " << at << " flipped");
        auto flipped = whole;
        flipped[at] ^= 0xff;
        const auto weights = kz::speech::SileroWeights::fromOnnx (flipped.data(), flipped.size());
        const auto values = valuesOf (weights);
        ASSERT_EQ (values.size(), original.size());
        int differ = 0;
        for (size_t i = 0; i < values.size(); ++i)
            differ += std::memcmp (&values[i], &original[i], sizeof (float)) != 0 ? 1 : 0;
        EXPECT_EQ (differ, changes);
        kz::speech::SileroVad vad (weights);
        const float probability = vad.process (window.data());
        EXPECT_TRUE (probability >= 0.0f && probability <= 1.0f) << probability;
    }
}
} // namespace
