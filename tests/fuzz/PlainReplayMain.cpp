// Runs a fuzzer's check once on every file in the folders given: its seed corpus as a test in
// builds without libFuzzer, for fuzzers of code without JUCE.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size);

int main (int argc, char** argv)
{
    LLVMFuzzerInitialize (&argc, &argv);
    int inputs = 0;
    for (int i = 1; i < argc; ++i)
        for (const auto& entry : std::filesystem::directory_iterator (argv[i]))
        {
            std::ifstream in (entry.path(), std::ios::binary);
            const std::vector<char> bytes { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
            LLVMFuzzerTestOneInput (reinterpret_cast<const std::uint8_t*> (bytes.data()), bytes.size());
            ++inputs;
        }
    std::printf ("%d inputs read\n", inputs);
    return inputs > 0 ? 0 : 1;
}
