// The report's loudness (KWeightedLoudness, through Meter) against libebur128 on real recordings:
// integrated loudness, loudness range and an album's loudness, at the rates files come in.

#include "LibraryFiles.h"
#include "common/Ebur128Reference.h"

#include "cli/Meter.h"

namespace
{
struct Recording
{
    std::string file;
    double start, seconds;
};

// Interleaved frames of a recording, as libsndfile decodes it.
std::vector<float> framesOf (const Recording& r, int& channels)
{
    SF_INFO info {};
    SNDFILE* f = sf_open (r.file.c_str(), SFM_READ, &info);
    EXPECT_NE (f, nullptr) << r.file << ": install frozen-bubble-data asterisk-core-sounds-en-wav";
    if (f == nullptr)
        return {};
    sf_seek (f, (sf_count_t) (r.start * info.samplerate), SEEK_SET);
    std::vector<float> frames ((size_t) (r.seconds * info.samplerate) * (size_t) info.channels);
    frames.resize ((size_t) sf_readf_float (f, frames.data(), (sf_count_t) (frames.size() / (size_t) info.channels)) * (size_t) info.channels);
    sf_close (f);
    channels = info.channels;
    return frames;
}

// Music, its quiet and loud passages for a loudness range; speech with its pauses; each taken as
// if it had each of these rates (100 ms is not a whole number of 10 ms blocks at some).
TEST (LoudnessMeter, AgreesWithLibebur128OnRecordingsAtEveryRate)
{
    const std::vector<Recording> recordings { { kz::test::kMusic + "introzik.ogg", 0.0, 60.0 },
                                              { kz::test::kMusic + "frozen-mainzik-1p.ogg", 10.0, 30.0 },
                                              { kz::test::kSpeech + "demo-instruct.wav", 0.0, 40.0 } };
    for (const double rate : { 8000.0, 11025.0, 22050.0, 44100.0, 48000.0, 96000.0 })
    {
        SCOPED_TRACE (rate);
        std::vector<std::unique_ptr<kz::cli::Meter>> meters;
        std::vector<std::unique_ptr<kz::test::Ebur128Reference>> references;
        for (const auto& r : recordings)
        {
            SCOPED_TRACE (r.file);
            int channels = 0;
            const auto frames = framesOf (r, channels);
            ASSERT_FALSE (frames.empty());
            meters.push_back (std::make_unique<kz::cli::Meter> (channels, rate));
            references.push_back (std::make_unique<kz::test::Ebur128Reference> (channels, rate, EBUR128_MODE_I | EBUR128_MODE_LRA));
            // In uneven pieces, as files are read.
            for (size_t at = 0, piece = 1000; at < frames.size() / (size_t) channels; at += piece, piece = piece * 7 % 16381 + 1)
            {
                const auto n = std::min (piece, frames.size() / (size_t) channels - at);
                meters.back()->addInterleaved (frames.data() + at * (size_t) channels, (int) n);
                references.back()->addInterleaved (frames.data() + at * (size_t) channels, n);
            }
            const auto stats = meters.back()->stats();
            EXPECT_NEAR (stats.integratedLufs, references.back()->integratedLufs(), 1e-6);
            EXPECT_NEAR (stats.rangeLu, references.back()->rangeLu(), 1e-6);
            if (&r == &recordings.front())
            {
                EXPECT_GT (stats.rangeLu, 3.0) << "a range to measure";
            }
        }
        std::vector<const kz::cli::Meter*> album;
        std::vector<kz::test::Ebur128Reference*> referenceAlbum;
        for (size_t i = 0; i < meters.size(); ++i)
        {
            album.push_back (meters[i].get());
            referenceAlbum.push_back (references[i].get());
        }
        EXPECT_NEAR (kz::cli::Meter::integratedLufsOf (album), kz::test::Ebur128Reference::integratedLufsOf (referenceAlbum), 1e-6);
    }
}
} // namespace
