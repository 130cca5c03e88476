#include "speech/OnnxConstants.h"

#include <cstring>
#include <stdexcept>

namespace kz::speech
{
namespace
{
// Field numbers of onnx.proto that lead to tensors.
constexpr int kModelGraph = 7;
constexpr int kGraphNode = 1, kGraphInitializer = 5;
constexpr int kNodeOutput = 2, kNodeOpType = 4, kNodeAttribute = 5;
constexpr int kAttributeTensor = 5, kAttributeGraph = 6, kAttributeGraphs = 11;
constexpr int kTensorDims = 1, kTensorDataType = 2, kTensorFloatData = 4, kTensorName = 8, kTensorRawData = 9;
constexpr std::uint64_t kFloatType = 1;

enum WireType
{
    varint = 0,
    fixed64 = 1,
    lengthDelimited = 2,
    fixed32 = 5
};

[[noreturn]] void damaged() { throw std::runtime_error ("the speech model file is damaged"); }

std::uint64_t readVarint (const std::uint8_t*& at, const std::uint8_t* stop)
{
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7)
    {
        if (at == stop)
            damaged();
        const auto byte = *at++;
        value |= (std::uint64_t) (byte & 0x7f) << shift;
        if ((byte & 0x80) == 0)
            return value;
    }
    damaged();
}

// A view of one protobuf message, read field by field.
class Message
{
public:
    Message (const std::uint8_t* begin, const std::uint8_t* end) : at (begin), stop (end) {}

    struct Field
    {
        int number = 0;
        int wireType = 0;
        std::uint64_t value = 0;                                   // varint and fixed fields
        const std::uint8_t* bytes = nullptr;                       // length-delimited fields
        std::size_t length = 0;

        Message message() const { return { bytes, bytes + length }; }
        std::string text() const { return { reinterpret_cast<const char*> (bytes), length }; }
    };

    bool next (Field& field)
    {
        if (at == stop)
            return false;
        const auto key = readVarint();
        field.number = (int) (key >> 3);
        field.wireType = (int) (key & 7);
        switch (field.wireType)
        {
            case varint: field.value = readVarint(); break;
            case fixed64: field.value = readFixed (8); break;
            case fixed32: field.value = readFixed (4); break;
            case lengthDelimited:
            {
                const auto length = readVarint();
                if (length > (std::uint64_t) (stop - at))
                    damaged();
                field.bytes = at;
                field.length = (std::size_t) length;
                at += length;
                break;
            }
            default: damaged();
        }
        return true;
    }

private:
    std::uint64_t readVarint() { return speech::readVarint (at, stop); }

    std::uint64_t readFixed (int bytes)
    {
        if (stop - at < bytes)
            damaged();
        std::uint64_t value = 0;
        for (int i = 0; i < bytes; ++i)
            value |= (std::uint64_t) at[i] << (8 * i);
        at += bytes;
        return value;
    }

    const std::uint8_t* at;
    const std::uint8_t* stop;
};

float floatFromBits (std::uint32_t bits)
{
    float value;
    std::memcpy (&value, &bits, sizeof value);
    return value;
}

// Floats stored little-endian, four bytes each, as ONNX stores raw and packed data.
void appendFloats (const std::uint8_t* bytes, std::size_t length, std::vector<float>& out)
{
    if (length % 4 != 0)
        damaged();
    for (std::size_t i = 0; i < length; i += 4)
        out.push_back (floatFromBits ((std::uint32_t) bytes[i] | (std::uint32_t) bytes[i + 1] << 8
                                      | (std::uint32_t) bytes[i + 2] << 16 | (std::uint32_t) bytes[i + 3] << 24));
}

// A TensorProto; false when it does not hold floats.
bool readTensor (Message tensor, std::string& name, FloatTensor& out)
{
    Message::Field field;
    std::uint64_t dataType = 0;
    while (tensor.next (field))
    {
        if (field.number == kTensorDims && field.wireType == varint)
            out.shape.push_back ((std::int64_t) field.value);
        else if (field.number == kTensorDims && field.wireType == lengthDelimited)
        {
            // Packed dimensions: a run of varints.
            const std::uint8_t* p = field.bytes;
            const std::uint8_t* end = field.bytes + field.length;
            while (p < end)
                out.shape.push_back ((std::int64_t) readVarint (p, end));
        }
        else if (field.number == kTensorDataType && field.wireType == varint)
            dataType = field.value;
        else if (field.number == kTensorName && field.wireType == lengthDelimited)
            name = field.text();
        else if ((field.number == kTensorRawData || field.number == kTensorFloatData) && field.wireType == lengthDelimited)
            appendFloats (field.bytes, field.length, out.values);
        else if (field.number == kTensorFloatData && field.wireType == fixed32)
            out.values.push_back (floatFromBits ((std::uint32_t) field.value));
    }
    if (dataType != kFloatType)
        return false;
    std::int64_t count = 1;
    for (const auto d : out.shape)
        count *= d;
    if (count != (std::int64_t) out.values.size())
        damaged();
    return true;
}

void readGraph (Message graph, std::map<std::string, FloatTensor>& found);

void readNode (Message node, std::map<std::string, FloatTensor>& found)
{
    Message::Field field;
    std::string output, opType;
    std::vector<Message> tensors;
    while (node.next (field))
    {
        if (field.wireType != lengthDelimited)
            continue;
        if (field.number == kNodeOutput && output.empty())
            output = field.text();
        else if (field.number == kNodeOpType)
            opType = field.text();
        else if (field.number == kNodeAttribute)
        {
            auto attribute = field.message();
            Message::Field a;
            while (attribute.next (a))
                if (a.wireType == lengthDelimited && a.number == kAttributeTensor)
                    tensors.push_back (a.message());
                else if (a.wireType == lengthDelimited && (a.number == kAttributeGraph || a.number == kAttributeGraphs))
                    readGraph (a.message(), found);
        }
    }
    if (opType == "Constant" && tensors.size() == 1)
    {
        std::string ignoredName;
        FloatTensor tensor;
        if (readTensor (tensors.front(), ignoredName, tensor))
            found[output] = std::move (tensor);
    }
}

void readGraph (Message graph, std::map<std::string, FloatTensor>& found)
{
    Message::Field field;
    while (graph.next (field))
    {
        if (field.wireType != lengthDelimited)
            continue;
        if (field.number == kGraphNode)
            readNode (field.message(), found);
        else if (field.number == kGraphInitializer)
        {
            std::string name;
            FloatTensor tensor;
            if (readTensor (field.message(), name, tensor))
                found[name] = std::move (tensor);
        }
    }
}
} // namespace

std::map<std::string, FloatTensor> readOnnxFloatConstants (const std::uint8_t* data, std::size_t size)
{
    std::map<std::string, FloatTensor> found;
    Message model (data, data + size);
    Message::Field field;
    while (model.next (field))
        if (field.number == kModelGraph && field.wireType == lengthDelimited)
            readGraph (field.message(), found);
    return found;
}
} // namespace kz::speech
