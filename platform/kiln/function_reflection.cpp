/*
 * Converts function arguments to and from text records. The parse walks the data line by line and
 * hands each argument record to a helper that appends a finished argument to one list, which is
 * stored in the reflection at the end. The writer emits the fields in the order the helper reads
 * them, so a change to one side needs the same change on the other.
 */
#include "platform/kiln/function_reflection.h"

#include <charconv>
#include <string_view>

namespace {

// The next decimal number of the line; false at the end or on anything else.
template <class T>
bool nextNumber(std::string_view& line, T& value)
{
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    // from_chars skips no blanks itself, hence the loop above. A number too large for T is an
    // error: 4294967296 fails for a uint32_t field.
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (ec != std::errc() || end == line.data()) return false;
    line.remove_prefix(static_cast<size_t>(end - line.data()));
    return true;
}

// Members beyond this are not believed: a record cannot describe more than its line holds.
constexpr uint32_t kMaxMembers = 4096;

bool parseArgument(std::string_view line, std::vector<Ref<KLNArgument>>& out)
{
    uint32_t index = 0, type = 0, iab = 0, count = 0;
    // Each read advances the line, so the order of these tests is the field order. "0 0 0 1 5 16
    // 3" gives index 0, type 0, flag 0 and one member with id 5, offset 16 and data type 3.
    if (!nextNumber(line, index) || !nextNumber(line, type) || !nextNumber(line, iab) || iab > 1 ||
        !nextNumber(line, count) || count > kMaxMembers)
        return false;
    std::vector<KLNStructMember> members;
    for (uint32_t i = 0; i < count; ++i) {
        KLNStructMember m;
        // A record with too few numbers fails here, before anything is appended to the output
        // list.
        if (!nextNumber(line, m.argumentIndex) || !nextNumber(line, m.offset) || !nextNumber(line, m.dataType)) return false;
        members.push_back(m);
    }
    auto argument = Ref<KLNArgument>::adopt(new KLNArgument);
    argument->setIndex(index);
    argument->setType(type);
    argument->setBufferElementIsIndirectArgumentBuffer(iab != 0);
    if (count) {
        auto structType = Ref<KLNStructType>::adopt(new KLNStructType);
        structType->setMembers(std::move(members));
        argument->setBufferStructType(std::move(structType));
    }
    out.push_back(std::move(argument));
    return true;
}

}  // namespace

Ref<KLNFunctionReflection> KLNFunctionReflection::newReflectionWithData_functionType_options(const KLNData* data,
                                                                                           KLNFunctionType functionType,
                                                                                           uint64_t options)
{
    if (!data) return nullptr;
    auto reflection = Ref<KLNFunctionReflection>::adopt(new KLNFunctionReflection);
    reflection->setFunctionType(functionType);
    reflection->setOptions(options);
    std::vector<Ref<KLNArgument>> arguments;
    std::string_view text(reinterpret_cast<const char*>(data->bytes()), data->length());
    while (!text.empty()) {
        const size_t eol = text.find('\n');
        const std::string_view line = text.substr(0, eol);
        // The last line may lack a newline; npos + 1 would wrap to 0, remove nothing and loop
        // forever.
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        if (line.substr(0, 4) != "arg ") continue;
        if (!parseArgument(line.substr(4), arguments)) break;
    }
    reflection->setArguments(std::move(arguments));
    return reflection;
}

Ref<KLNData> KLNFunctionReflection::dataForArguments(const std::vector<Ref<KLNArgument>>& arguments)
{
    // This first line lacks the "arg " prefix, so the parse skips it.
    std::string text = "reflection\n";
    for (const Ref<KLNArgument>& a : arguments) {
        const auto* members = a->bufferStructType() ? &a->bufferStructType()->members() : nullptr;
        text += "arg " + std::to_string(a->index()) + " " + std::to_string(a->type()) + " " +
                (a->bufferElementIsIndirectArgumentBuffer() ? "1" : "0") + " " +
                std::to_string(members ? members->size() : 0);
        if (members)
            for (const KLNStructMember& m : *members)
                text += " " + std::to_string(m.argumentIndex) + " " + std::to_string(m.offset) + " " +
                        std::to_string(m.dataType);
        text += "\n";
    }
    return KLNData::dataWithBytes(text.data(), text.size());
}
