// Runs the saved-state fuzzer's check once on every file in the folders given: the seed corpus as
// a test in builds without libFuzzer.
#include <JuceHeader.h>

#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size);

int main (int argc, char** argv)
{
    LLVMFuzzerInitialize (&argc, &argv);

    int inputs = 0;
    for (int i = 1; i < argc; ++i)
    {
        for (const auto& entry : juce::RangedDirectoryIterator (juce::File (juce::String::fromUTF8 (argv[i])), false, "*",
                                                                juce::File::findFiles))
        {
            juce::MemoryBlock bytes;
            if (! entry.getFile().loadFileAsData (bytes))
                return 1;

            LLVMFuzzerTestOneInput (static_cast<const std::uint8_t*> (bytes.getData()), bytes.getSize());
            ++inputs;
        }
    }

    std::printf ("%d inputs restored\n", inputs);
    return inputs > 0 ? 0 : 1;
}
