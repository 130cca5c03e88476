#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kz::speech
{
// A float tensor from a model file: its shape and its values in row-major order.
struct FloatTensor
{
    std::vector<std::int64_t> shape;
    std::vector<float> values;
};

// Every float tensor an ONNX model file holds as a graph initializer or as the value of a Constant
// node, in the main graph and in every subgraph (the branches of If nodes), by the name of the
// output it defines. Reads the protobuf wire format directly: only the few fields that lead to
// tensors are looked at, everything else is skipped. Throws std::runtime_error on a damaged file.
std::map<std::string, FloatTensor> readOnnxFloatConstants (const std::uint8_t* data, std::size_t size);
} // namespace kz::speech
