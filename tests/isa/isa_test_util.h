#pragma once
// Helpers of the instruction tests: operands by their fields, emitted bytes as code units, and a
// decode-back check that names the fields that differ.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "isa/quill_forms.h"

namespace Tarn::IsaTest {

using Units = std::vector<uint16_t>;

inline TarnQuillOperand op(uint32_t kind, uint32_t value, uint32_t sizeCode, uint32_t qualifier, bool flagA = false,
                           uint32_t flagB = 0, uint8_t valueExt = 0)
{
    TarnQuillOperand o;
    o.value = value;
    o.valueExt = valueExt;
    o.kind = kind;
    o.sizeCode = sizeCode;
    o.flagA = flagA;
    o.qualifier = qualifier;
    o.flagB = flagB;
    return o;
}

inline Units toUnits(const unsigned char* bytes, size_t count)
{
    Units units(count / 2);
    QuillCodec::loadUnits(bytes, units.size(), units.data());
    return units;
}

// Runs an emit callable on a buffer pre-filled with a marker. Returns the units written, or nothing
// when the encoder refused; a refusal must leave the buffer untouched.
template <class Emit>
std::optional<Units> emitted(Emit&& emit)
{
    std::array<unsigned char, 32> buffer;
    buffer.fill(0xA5);
    unsigned char* end = emit(buffer.data());
    if (!end) {
        for (unsigned char b : buffer) EXPECT_EQ(b, 0xA5) << "a refused encoding wrote bytes";
        return std::nullopt;
    }
    for (size_t i = static_cast<size_t>(end - buffer.data()); i < buffer.size(); ++i)
        EXPECT_EQ(buffer[i], 0xA5) << "wrote past the returned end";
    return toUnits(buffer.data(), static_cast<size_t>(end - buffer.data()));
}

// Encodes in form F; when it encodes, decodes the units back and expects the record again.
template <class F>
std::optional<Units> encodeChecked(const typename F::Record& record)
{
    auto units = emitted([&](unsigned char* out) { return QuillForms::emit<F>(record, out); });
    if (units) {
        const auto back = QuillForms::decodeUnits<F>(units->data());
        EXPECT_TRUE(QuillFields::equal(back, record)) << QuillFields::diff(back, record);
    }
    return units;
}

}  // namespace Tarn::IsaTest
