// The forward pass against the original model's probabilities, computed once with ONNX Runtime,
// and the model file reader on damaged files.
#include "ReferenceClip.h"
#include "speech/ModelFile.h"
#include "speech/SileroVad.h"

#include <gtest/gtest.h>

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
    std::vector<Case> cases {
        { "empty", {} },
        { "cut in half", { whole.begin(), whole.begin() + (long) size / 2 } },
        { "cut after the first bytes", { whole.begin(), whole.begin() + 100 } },
        { "text", { 'n', 'o', 't', ' ', 'a', ' ', 'm', 'o', 'd', 'e', 'l' } },
        { "an endless varint", std::vector<std::uint8_t> (64, 0xff) },
        { "a length past the end", { 0x3a, 0xff, 0xff, 0xff, 0x0f, 0x01 } },
    };
    for (size_t at : { (size_t) 7, size / 3, size - 9 })
    {
        auto flipped = whole;
        flipped[at] ^= 0xff;
        cases.push_back ({ "a byte flipped", flipped });
    }
    for (const auto& c : cases)
    {
        bool refused = false;
        try
        {
            (void) kz::speech::SileroWeights::fromOnnx (c.bytes.data(), c.bytes.size());
        }
        catch (const std::runtime_error&)
        {
            refused = true;
        }
        // A flipped byte inside a weight's value leaves a readable file: that is not a fault.
        if (std::string (c.what) != "a byte flipped")
        {
            EXPECT_TRUE (refused) << c.what;
        }
    }
    EXPECT_NO_THROW ((void) kz::speech::SileroWeights::fromOnnx (whole.data(), whole.size()));
}
} // namespace
