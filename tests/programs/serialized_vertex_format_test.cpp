/*
 * Builds pipeline scripts from a ScriptContents description and compares what
 * GetSerializedVertexFormat writes for them byte by byte. The first test uses a literal array, the
 * second a table of cases deciding which attributes, buffers and trailing values reach the output,
 * and the third feeds damaged scripts. Table expectations come from Format, whose calls chain in
 * output order: attributes, then layouts, then a trailer if there is one. Output vectors are
 * prefilled or reused between calls, so the tests also require that old content is replaced and
 * that failure leaves the vector empty.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pipeline_script_builder.h"
#include "programs/serialized_vertex_format.h"

namespace {

using Tarn::GetSerializedVertexFormat;
using TarnTest::buildPipelineScript;
using TarnTest::ScriptContents;

// Expected output, written record by record.
struct Format {
    std::vector<uint8_t> bytes;
    // Appends the low n bytes of v, least significant first whatever the host's byte order:
    // le(0x1D, 4) gives 1D 00 00 00. n must not exceed 8, because shifting a 64-bit value by 64 or
    // more is undefined.
    Format& le(uint64_t v, unsigned n)
    {
        for (unsigned i = 0; i < n; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    // A record of 20 bytes. The argument order differs from the script's attributes, which list
    // format, offset, buffer: {30, 8, 2} at position 1 becomes attribute(1, 30, 2, 8).
    Format& attribute(uint32_t index, uint32_t format, uint32_t buffer, uint64_t offset)
    {
        return le(index, 4).le(format, 4).le(buffer, 4).le(offset, 8);
    }
    // A record of 24 bytes. The script's layouts list step function, step rate, stride, so {2, 3,
    // 32} at position 1 becomes layout(1, 32, 2, 3).
    Format& layout(uint32_t index, uint64_t stride, uint32_t stepFunction, uint64_t stepRate)
    {
        return le(index, 4).le(stride, 8).le(stepFunction, 4).le(stepRate, 8);
    }
};

TEST(SerializedVertexFormat, OneAttributeOneLayout)
{
    ScriptContents contents;
    contents.attributes = {{29, 0, 0}};
    contents.layouts = {{1, 1, 16}};
    std::vector<uint8_t> out;
    ASSERT_TRUE(GetSerializedVertexFormat(buildPipelineScript(contents), out));
    // Spelled out without Format, so a mistake in that helper cannot hide here. Format 29 (0x1D)
    // sits at byte 4, the layout record starts at byte 20, its stride 16 is at byte 24, and step
    // function and rate follow at bytes 32 and 36.
    const uint8_t expected[44] = {0, 0, 0, 0, 0x1D, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                  0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(out, std::vector<uint8_t>(expected, expected + 44));
}

TEST(SerializedVertexFormat, ActiveBuffersAttributesLayoutsAndTrailers)
{
    struct Case {
        const char* name;
        ScriptContents contents;
        bool ok;
        // Stays empty when ok is false, since a refused script must leave no output.
        Format expected;
    };
    auto render = [](std::vector<TarnTest::ScriptAttribute> a, std::vector<TarnTest::ScriptLayout> l, uint8_t x = 0) {
        ScriptContents s;
        s.attributes = std::move(a);
        s.layouts = std::move(l);
        s.extraX = x;
        return s;
    };
    auto compute = [&](std::vector<TarnTest::ScriptAttribute> a, std::vector<TarnTest::ScriptLayout> l, uint16_t y,
                       uint8_t z) {
        ScriptContents s = render(std::move(a), std::move(l));
        s.kind = 2;
        // The trailer holds extraZ before extraY, each widened to two bytes: y = 2 and z = 1 are
        // expected as le(1, 2).le(2, 2). With both at 0 no trailer is expected.
        s.extraY = y;
        s.extraZ = z;
        return s;
    };
    // Takes the script by value, so a change made for one case never reaches basic or another
    // case.
    auto with = [](ScriptContents s, auto change) {
        change(s);
        return s;
    };
    const ScriptContents basic = render({{29, 0, 0}}, {{1, 1, 16}});
    // List position is the index written out, so leaving out an entry does not renumber later
    // ones. Format 0 marks an attribute as unused. Buffer 30 is the last one that counts: an
    // attribute on buffer 31 is dropped, and resize(32, ...) puts a stride-less layout at index
    // 31, which is refused.
    const std::vector<Case> cases = {
        {"zero stride switches the only buffer off", render({{29, 0, 0}}, {{1, 1, 0}}), false, {}},
        {"no attribute in use", render({{0, 0, 0}}, {{1, 1, 16}}), false, {}},
        {"unused attributes and buffers are left out",
         render({{0, 4, 0}, {30, 8, 2}, {31, 12, 1}, {5, 0, 31}}, {{1, 1, 8}, {2, 3, 32}, {1, 1, 64}}), true,
         Format().attribute(1, 30, 2, 8).attribute(2, 31, 1, 12).layout(1, 32, 2, 3).layout(2, 64, 1, 1)},
        {"a used buffer without a layout stays active", render({{9, 16, 3}}, {{1, 1, 4}}), true,
         Format().attribute(0, 9, 3, 16)},
        {"a zero-stride layout drops its attributes", render({{9, 0, 0}, {10, 0, 1}}, {{1, 1, 0}, {1, 1, 12}}), true,
         Format().attribute(1, 10, 1, 0).layout(1, 12, 1, 1)},
        {"control-point value with a per-control-point layout", render({{9, 0, 0}}, {{4, 1, 12}}, 3), true,
         Format().attribute(0, 9, 0, 0).layout(0, 12, 4, 1).le(3, 2)},
        {"control-point value without one", render({{9, 0, 0}}, {{1, 1, 12}}, 3), true,
         Format().attribute(0, 9, 0, 0).layout(0, 12, 1, 1)},
        {"compute trailer", compute({{9, 0, 0}}, {{1, 1, 12}}, 2, 1), true,
         Format().attribute(0, 9, 0, 0).layout(0, 12, 1, 1).le(1, 2).le(2, 2)},
        {"compute without extras", compute({{9, 0, 0}}, {{1, 1, 12}}, 0, 0), true,
         Format().attribute(0, 9, 0, 0).layout(0, 12, 1, 1)},
        {"kind 0", with(basic, [](auto& s) { s.kind = 0; }), false, {}},
        {"kind 3", with(basic, [](auto& s) { s.kind = 3; }), false, {}},
        {"no vertex table", with(basic, [](auto& s) { s.withStage = false; }), false, {}},
        {"no vertex descriptor", with(basic, [](auto& s) { s.withDescriptor = false; }), false, {}},
        {"no attributes vector", with(basic, [](auto& s) { s.withAttributes = false; }), false, {}},
        {"no layouts vector", with(basic, [](auto& s) { s.withLayouts = false; }), false, {}},
        {"no compute stage", with(compute({{9, 0, 0}}, {{1, 1, 12}}, 0, 0), [](auto& s) { s.withStage = false; }), false, {}},
        {"layouts past the last buffer with a stride are ignored",
         with(basic, [](auto& s) { s.layouts.resize(33, {1, 1, 8}); }), true,
         Format().attribute(0, 29, 0, 0).layout(0, 16, 1, 1)},
        {"a stride-less layout past the last buffer is refused",
         with(basic, [](auto& s) { s.layouts.resize(32, {1, 1, 0}); }), false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The stale byte shows that success overwrites the vector instead of appending, and that
        // failure clears it.
        std::vector<uint8_t> out = {0xEE};
        EXPECT_EQ(GetSerializedVertexFormat(buildPipelineScript(c.contents), out), c.ok);
        EXPECT_EQ(out, c.expected.bytes);
    }
}

TEST(SerializedVertexFormat, MalformedScriptsFailWithoutReadingOutside)
{
    ScriptContents contents;
    contents.attributes = {{29, 0, 0}, {30, 4, 1}};
    contents.layouts = {{1, 1, 16}, {2, 2, 8}};
    const std::vector<uint8_t> script = buildPipelineScript(contents);
    std::vector<uint8_t> reference;
    ASSERT_TRUE(GetSerializedVertexFormat(script, reference));

    std::vector<uint8_t> out;
    EXPECT_FALSE(GetSerializedVertexFormat({}, out));
    // A root offset pointing past the end.
    std::vector<uint8_t> badRoot = script;
    // The first four bytes of a script hold the offset of its root table, so this value leads 64
    // bytes beyond the buffer.
    const uint32_t far = static_cast<uint32_t>(script.size()) + 64;
    std::memcpy(badRoot.data(), &far, 4);
    EXPECT_FALSE(GetSerializedVertexFormat(badRoot, out));
    EXPECT_TRUE(out.empty());

    // Every truncation fails; every single-byte change either fails cleanly or still yields a result.
    for (size_t n = 0; n < script.size(); ++n) {
        // A separate copy of n bytes, not a view into script, so a read beyond the prefix leaves
        // the vector's contents and a memory checker can notice it.
        std::vector<uint8_t> prefix(script.begin(), script.begin() + n);
        EXPECT_FALSE(GetSerializedVertexFormat(prefix, out)) << n;
        EXPECT_TRUE(out.empty());
    }
    for (size_t i = 0; i < script.size(); ++i) {
        // XOR with a nonzero value always alters the byte: 0x10 becomes 0x11, 0x90 and 0xEF.
        for (uint8_t flip : {0x01, 0x80, 0xFF}) {
            std::vector<uint8_t> changed = script;
            changed[i] ^= flip;
            // Success is accepted without comparing, because a changed stride or format is still a
            // readable script. out may hold an earlier result here, so the check below proves that
            // failure clears it.
            if (!GetSerializedVertexFormat(changed, out)) {
                EXPECT_TRUE(out.empty());
            }
        }
    }

    // A script that is not 8-byte aligned in memory reads the same.
    std::vector<uint8_t> shifted(script.size() + 1);
    std::memcpy(shifted.data() + 1, script.data(), script.size());
    ASSERT_TRUE(GetSerializedVertexFormat(std::span<const uint8_t>(shifted.data() + 1, script.size()), out));
    EXPECT_EQ(out, reference);
}

}  // namespace
