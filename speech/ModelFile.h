#pragma once

#include <cstddef>
#include <cstdint>

// The bytes of third_party/silero-vad/silero_vad_v5.onnx, built into the library (ModelFile.S).
extern "C" const std::uint8_t kz_silero_model_begin[];
extern "C" const std::uint8_t kz_silero_model_end[];

namespace kz::speech
{
inline const std::uint8_t* sileroModelBegin() { return kz_silero_model_begin; }
inline std::size_t sileroModelSize() { return (std::size_t) (kz_silero_model_end - kz_silero_model_begin); }
} // namespace kz::speech
