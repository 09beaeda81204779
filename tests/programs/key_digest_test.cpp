/*
 * Pins the bytes that program keys feed into their SHA-256 digest, and the function identity built
 * on top of it. Some tests spell out the expected input field by field with DigestInput and
 * compare hashes, which fixes tag, value, width and order. Others start from a key at its
 * defaults, move one field at a time through checkDigestProperties and ask only whether the digest
 * moved. The last two tests cover the shared default function descriptors and
 * ProgramKeyFunctionIdentity, which appends vertex format, stream token and bitcode hash to the
 * digest input. Each test builds its own keys, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "key_test_support.h"
#include "pipeline_script_builder.h"
#include "programs/compute_program_keys.h"
#include "programs/default_function_descriptors.h"
#include "programs/driver_program_keys.h"
#include "programs/fragment_program_keys.h"
#include "programs/geometry_program_keys.h"
#include "programs/serialized_vertex_format.h"

namespace {

using namespace Tarn;
using TarnTest::DigestInput;
using TarnTest::digestOf;
using VF = _TKCVertexContextStateSorrel::Flags;
using MF = _TKCMeshContextStateSorrel::Flags;
using OF = _TKCObjectContextStateSorrel::Flags;
using CF = _TKCComputeStateSorrel::Flags;
using FF = _TKCFragmentContextStateSorrel::Flags;
using FS = _TKCFragmentState;
using DBS = _TKCDrawBufferStateInternal;
using Common = _TKCCommonContextStateSorrel;

// The digest input of freshly built keys, byte for byte.
TEST(KeyDigest, FreshKeysFeedExactlyTheirNonDefaultFields)
{
    // The keys have different types, so each row wraps its key in a callable that returns a
    // digest, which lets one table hold them all. The key is built when the loop calls it, after
    // the row's name is on the trace.
    struct Case {
        const char* name;
        std::function<SysSHA256Digest()> digest;
        DigestInput expected;
    };
    // Expected fields stand in feeding order, because a hash over the same fields in another order
    // would differ. The object rows show a dependent pair: needing threadgroup counts alone adds
    // nothing, while needing the grid position adds both 0x8000 and 0x8001, with 0x8000 written
    // even when its value is 0. Varyings enter through raw(), without a tag, and an empty
    // semantics string adds no entry.
    const std::vector<Case> cases = {
        // Every field zero: only max_vertex_amplification_count differs from its default of 1.
        {"vertex", [] { return digestOf(VertexProgramKey()); }, DigestInput().field(26, 0, 8)},
        {"vertex with varyings",
         [] { return digestOf(VertexProgramKey(FragmentProgramVaryings{"sem", "ty", false}, {}, nullptr, {}, false)); },
         DigestInput().field(26, 0, 8).raw("sem").raw("ty")},
        {"mesh", [] { return digestOf(MeshProgramKey()); }, DigestInput().field(14, 0, 4)},
        {"mesh analysis without object shader",
         [] { return digestOf(MeshProgramKey({}, true, true, FragmentProgramVaryings{"", "t", false}, nullptr, {}, false)); },
         DigestInput().field(14, 0, 4).field(0x8000, 1, 4).field(0x8001, 1, 4).raw("t")},
        {"object", [] { return digestOf(ObjectProgramKey()); }, DigestInput().field(14, 0, 4)},
        {"object needing threadgroup counts only",
         [] { return digestOf(ObjectProgramKey({}, nullptr, {}, true, false)); }, DigestInput().field(14, 0, 4)},
        {"object needing the grid position",
         [] { return digestOf(ObjectProgramKey({}, nullptr, {}, false, true)); },
         DigestInput().field(14, 0, 4).field(0x8000, 0, 4).field(0x8001, 1, 4)},
        {"object needing both",
         [] { return digestOf(ObjectProgramKey({}, nullptr, {}, true, true)); },
         DigestInput().field(14, 0, 4).field(0x8000, 1, 4).field(0x8001, 1, 4)},
        // Logic operation, alpha test and sample coverage read 0 against defaults of 1; the colour sample
        // count 1 << 0 differs from its default 0.
        {"fragment", [] { return digestOf(FragmentProgramKey()); },
         DigestInput().field(38, 0, 4).field(42, 0, 4).field(18, 0, 4).field(14, 1, 1)},
        {"tile", [] { return digestOf(TileProgramKey()); }, DigestInput().field(12, 1, 1)},
        {"compute", [] { return digestOf(ComputeProgramKey()); }, DigestInput()},
        {"driver keys feed nothing",
         [] {
             // The state is set to a nonzero value so that the empty input cannot be explained by
             // a key that is merely all zero.
             BackgroundObjectProgramKey k;
             k.state = 5;
             return digestOf(k);
         },
         DigestInput()},
    };
    for (const auto& c : cases) {
        // A mismatch prints two hashes, which say nothing about the field at fault; the trace at
        // least names the row.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.digest(), c.expected.sha());
    }
}

// Tag 22 is used for blend indices, blend words, the colour mask and the draw buffers alike, so
// the expected input relies on order and width to tell them apart. Each blend word is preceded by
// its attachment index: blendState[5] gives 5, then 0x8000001.
TEST(KeyDigest, FragmentBlendColourAndDrawBufferFields)
{
    FragmentProgramKey k;
    k.cs.blendState[0].key = 0x11;
    k.cs.blendState[5].key = 0x8000001;
    k.cs.colorMaskState.set(_TKCColorMaskState::redEnableBits, 0x21);
    // These three are set to their default of 1, so tags 38, 42 and 18, which a fresh fragment key
    // feeds with 0, must be missing from the expected input.
    k.cs.fragmentState.set(FS::logicOpState, 1);
    k.cs.fragmentState.set(FS::alphaTestFunc, 1);
    k.cs.fragmentState.set(FS::sampleCoverage, 1);
    k.cs.fragmentState.set(FS::alphaToOne, 1);
    k.cs.mutableBuffers = 0x40000001;
    k.supportIndirectCommandBuffers = true;
    k.cs.flags.set(FF::usesMeshShader, 1);
    k.ds.encoded[0].key = 0xABC;
    k.ds.encoded[3].key = 0x123;
    // Bits 0 and 3 match the two encoded words filled above. With a target enabled, the array goes
    // in as one block of eight 4-byte words, zeros included, followed by the enabled bits in one
    // byte.
    k.ds.state.set(DBS::enabledBits, 0x09);
    // Sample counts are held as powers of two but fed as plain counts: 2 becomes 1 << 2 = 4 under
    // tag 12, and the colour value 1 becomes 1 << 1 = 2 under tag 14.
    k.ds.state.set(DBS::sampleCountPOT, 2);
    k.ds.state.set(DBS::colorSampleCountPOT, 1);
    uint32_t encoded[8] = {0xABC, 0, 0, 0x123, 0, 0, 0, 0};
    const DigestInput expected = DigestInput()
                                     .field(22, 0, 4).field(22, 0x11, 4)
                                     .field(22, 5, 4).field(22, 0x8000001, 4)
                                     .field(22, 0x21, 8)
                                     .field(10, 1, 4)
                                     .field(28, 0x40000001, 8)
                                     .field(30, 1, 1)
                                     .fieldBytes(22, encoded, sizeof encoded).field(22, 0x09, 1)
                                     .field(12, 4, 1)
                                     .field(14, 2, 1)
                                     .field(0x8000, 1, 4);
    EXPECT_EQ(digestOf(k), expected.sha());
}

// Tile keys number their fields differently from fragment keys: the colour mask and draw buffers
// are under tag 14 here, not 22. The sample count is left at power 0 and still feeds 1 << 0 = 1
// under tag 12, whereas a fresh fragment key feeds no tag 12 at all.
TEST(KeyDigest, TileDrawBuffersAndState)
{
    TileProgramKey k;
    k.cs.colorMaskState.key = 0x0F;
    k.ts.flags.set(_TKCTileState::Flags::dispatchSizeMatchesTileSize, 1);
    k.ts.maxTotalThreadsPerThreadgroup = 64;
    k.ds.encoded[1].key = 7;
    k.ds.state.set(DBS::enabledBits, 0x02);
    uint32_t encoded[8] = {0, 7, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(digestOf(k), DigestInput()
                               .field(14, 0x0F, 8)
                               .field(4, 1, 4)
                               .field(6, 64, 4)
                               .fieldBytes(14, encoded, sizeof encoded).field(14, 0x02, 1)
                               .field(12, 1, 1)
                               .sha());
}

// A key at every default digests as empty input; moving any digested field off its default changes the
// digest, moving a field the digest does not read leaves it.
template <class Key>
struct DigestProperty {
    // Goes to SCOPED_TRACE, so a failing row can be found in the table.
    const char* name;
    std::function<void(Key&)> change;
    // True if the change must alter the digest, false if it must leave it as it was. A false row
    // means that two different keys share one digest, so an equal digest does not prove equal
    // keys.
    bool digested;
};

// baseInput is what the key feeds even at its defaults. It is empty for most keys, but a fragment
// or tile key always feeds a sample count and has to pass that field. If the base check fails, the
// key handed in was not at its defaults and the rows below it start from the wrong place.
template <class Key>
void checkDigestProperties(const Key& atDefaults, const std::vector<DigestProperty<Key>>& properties,
                           const DigestInput& baseInput = DigestInput())
{
    EXPECT_EQ(digestOf(atDefaults), baseInput.sha());
    for (const auto& p : properties) {
        SCOPED_TRACE(p.name);
        // Starting again from the defaults for each row keeps changes from piling up, so a
        // difference belongs to this row's field alone.
        Key changed = atDefaults;
        p.change(changed);
        // This proves only that the field has an effect. Its tag, width and position are pinned by
        // the tests that write out the expected input, so a newly digested field needs a row here
        // and an entry there.
        if (p.digested) EXPECT_NE(digestOf(changed), digestOf(atDefaults));
        else EXPECT_EQ(digestOf(changed), digestOf(atDefaults));
        // A copied key must give the same digest and the same stream as its source, including for
        // changes that the digest ignores.
        Key copy = changed;
        EXPECT_EQ(digestOf(copy), digestOf(changed));
        EXPECT_EQ(TarnTest::streamOf(copy), TarnTest::streamOf(changed));
    }
}

TEST(KeyDigest, VertexFieldsEnterOnlyOffTheirDefaults)
{
    VertexProgramKey base;
    // A fresh key holds 0 here while the digest's default is 1, so without this line the base
    // would feed tag 26 and the empty-input check would fail.
    base.cs.flags.set(VF::max_vertex_amplification_count, 1);
    checkDigestProperties<VertexProgramKey>(base, {
        {"step_function", [](auto& k) { k.cs.flags.set(VF::step_function, 2); }, true},
        {"partition_mode", [](auto& k) { k.cs.flags.set(VF::partition_mode, 1); }, true},
        {"mutableBuffers", [](auto& k) { k.cs.mutableBuffers = 4; }, true},
        {"supportIndirectCommandBuffers", [](auto& k) { k.geometrySharedKeyFlags.set(GeometrySharedKeyFlags::supportIndirectCommandBuffers, 1); }, true},
        {"vertex_amplification_mode", [](auto& k) { k.cs.flags.set(VF::vertex_amplification_mode, 1); }, true},
        {"max_vertex_amplification_count", [](auto& k) { k.cs.flags.set(VF::max_vertex_amplification_count, 2); }, true},
        {"customBorderColor", [](auto& k) { k.cs.flags.set(VF::customBorderColor, 1); }, true},
        {"addDefaultPointSize", [](auto& k) { k.cs.flags.set(VF::addDefaultPointSize, 1); }, true},
        {"tessFactorFormat", [](auto& k) { k.cs.flags.set(VF::tessFactorFormat, 1); }, true},
        {"supportExternalVisibleFunctions", [](auto& k) { k.cs.flags.set(VF::supportExternalVisibleFunctions, 1); }, true},
        {"varying_semantics", [](auto& k) { k.fv.varying_semantics = "a"; }, true},
        {"varying_types", [](auto& k) { k.fv.varying_types = "b"; }, true},
        {"clipDistanceEnableMask", [](auto& k) { k.cs.flags.set(VF::clipDistanceEnableMask, 3); }, false},
        {"common", [](auto& k) { k.cs.common.set(Common::maxTempRegisters, 64); }, false},
        {"pcf", [](auto& k) { k.cs.pcf.key = 1; }, false},
        {"geometry_buffer_desc", [](auto& k) { k.geometry_buffer_desc = "script"; }, false},
    });
}

TEST(KeyDigest, MeshAndObjectFieldsEnterOnlyOffTheirDefaults)
{
    // As for vertex keys, the amplification count must be raised from 0 to 1 before the key counts
    // as being at its defaults. The common word is digested only in part: mayLinkBinaryFunctions
    // moves the mesh digest, while maxTempRegisters leaves the vertex digest alone.
    MeshProgramKey mesh;
    mesh.cs.flags.set(MF::maxVertexAmplificationCount, 1);
    checkDigestProperties<MeshProgramKey>(mesh, {
        {"supportIndirectCommandBuffers", [](auto& k) { k.geometrySharedKeyFlags.set(GeometrySharedKeyFlags::supportIndirectCommandBuffers, 1); }, true},
        {"mayLinkBinaryFunctions", [](auto& k) { k.cs.common.set(Common::mayLinkBinaryFunctions, 1); }, true},
        {"mutableBuffers", [](auto& k) { k.cs.mutableBuffers = 1; }, true},
        {"customBorderColor", [](auto& k) { k.cs.flags.set(MF::customBorderColor, 1); }, true},
        {"maxVertexAmplificationCount", [](auto& k) { k.cs.flags.set(MF::maxVertexAmplificationCount, 4); }, true},
        {"maxTotalThreadsPerThreadgroup", [](auto& k) { k.cs.maxTotalThreadsPerThreadgroup = 32; }, true},
        {"payloadMemoryLength", [](auto& k) { k.cs.payloadMemoryLength = 16; }, true},
        {"runAnalysis", [](auto& k) { k.cs.flags.set(MF::runAnalysis, 1); }, true},
        {"noObjectShader", [](auto& k) { k.cs.flags.set(MF::noObjectShader, 1); }, true},
        {"varying_types", [](auto& k) { k.fv.varying_types = "t"; }, true},
        {"addDefaultPointSize", [](auto& k) { k.cs.flags.set(MF::addDefaultPointSize, 1); }, false},
        {"non_reflection_pipeline_options", [](auto& k) { k.non_reflection_pipeline_options = 1; }, false},
    });
    ObjectProgramKey object;
    object.cs.flags.set(OF::maxVertexAmplificationCount, 1);
    checkDigestProperties<ObjectProgramKey>(object, {
        {"mutableBuffers", [](auto& k) { k.cs.mutableBuffers = 2; }, true},
        {"customBorderColor", [](auto& k) { k.cs.flags.set(OF::customBorderColor, 1); }, true},
        {"maxTotalThreadsPerThreadgroup", [](auto& k) { k.cs.maxTotalThreadsPerThreadgroup = 1; }, true},
        {"payloadMemoryLength", [](auto& k) { k.cs.payloadMemoryLength = 1; }, true},
        {"meshNeedsOSGridPosition", [](auto& k) { k.cs.flags.set(OF::meshNeedsOSGridPosition, 1); }, true},
        {"meshNeedsTGCounts alone", [](auto& k) { k.cs.flags.set(OF::meshNeedsTGCounts, 1); }, false},
    });
}

TEST(KeyDigest, ComputeFieldsEnterOnlyOffTheirDefaults)
{
    // A fresh compute key needs no preparation, since its zero fields already equal their defaults
    // and feed nothing.
    checkDigestProperties<ComputeProgramKey>(ComputeProgramKey(), {
        {"mutableBuffers", [](auto& k) { k.cs.mutableBuffers = 1; }, true},
        {"maxTotalThreadsPerThreadgroup", [](auto& k) { k.cs.maxTotalThreadsPerThreadgroup = 256; }, true},
        {"wgSizeMultipleOfSIMDWidth", [](auto& k) { k.cs.flags.set(CF::wgSizeMultipleOfSIMDWidth, 1); }, true},
        {"customBorderColor", [](auto& k) { k.cs.flags.set(CF::customBorderColor, 1); }, true},
        {"supportIndirectCommandBuffers", [](auto& k) { k.supportIndirectCommandBuffers = true; }, true},
        {"supportExternalVisibleFunctions", [](auto& k) { k.cs.flags.set(CF::supportExternalVisibleFunctions, 1); }, true},
        {"stage_in_desc", [](auto& k) { k.stage_in_desc = "x"; }, false},
        {"common", [](auto& k) { k.cs.common.key = 0x200; }, false},
    });
}

TEST(KeyDigest, FragmentAndTileFieldsEnterOnlyOffTheirDefaults)
{
    // The colour sample count is always fed.
    FragmentProgramKey fragment;
    // Zero is off the default for these three, so they are set to 1. What remains is the colour
    // sample count, 1 << 0 = 1 under tag 14, passed as the base input. The two draw-buffer rows
    // differ only in enabledBits: an encoded word counts only once a target is enabled.
    fragment.cs.fragmentState.set(FS::logicOpState, 1);
    fragment.cs.fragmentState.set(FS::alphaTestFunc, 1);
    fragment.cs.fragmentState.set(FS::sampleCoverage, 1);
    checkDigestProperties<FragmentProgramKey>(fragment, {
        {"alphaToCoverage", [](auto& k) { k.cs.fragmentState.set(FS::alphaToCoverage, 1); }, true},
        {"customBorderColor", [](auto& k) { k.cs.flags.set(FF::customBorderColor, 1); }, true},
        {"supportExternalVisibleFunctions", [](auto& k) { k.cs.flags.set(FF::supportExternalVisibleFunctions, 1); }, true},
        {"logicOpState", [](auto& k) { k.cs.fragmentState.set(FS::logicOpState, 7); }, true},
        {"draw buffer of an enabled target", [](auto& k) { k.ds.encoded[0].key = 1; k.ds.state.set(DBS::enabledBits, 1); }, true},
        {"draw buffer without enabled targets", [](auto& k) { k.ds.encoded[0].key = 1; }, false},
        {"remap", [](auto& k) { k.cs.remap.key = 0xFFFFFFFF; }, false},
        {"vertex varyings", [](auto& k) { k.vv.varying_semantics = "s"; }, false},
    }, DigestInput().field(14, 1, 1));
    // The mask row sets bit 32, which would be lost if the mask were cut to 32 bits before being
    // fed.
    checkDigestProperties<TileProgramKey>(TileProgramKey(), {
        {"colorMaskState", [](auto& k) { k.cs.colorMaskState.key = 1ull << 32; }, true},
        {"mutableBuffers", [](auto& k) { k.cs.mutableBuffers = 1; }, true},
        {"supportExternalVisibleFunctions", [](auto& k) { k.cs.flags.set(FF::supportExternalVisibleFunctions, 1); }, true},
        {"sampleCountPOT", [](auto& k) { k.ds.state.set(DBS::sampleCountPOT, 1); }, true},
        {"blend words", [](auto& k) { k.cs.blendState[0].key = 1; }, false},
    }, DigestInput().field(12, 1, 1));
}

TEST(KeyDigest, DefaultFunctionDescriptorsAreEmptyTablesBuiltOnce)
{
    const FunctionDescriptorKind kinds[] = {FunctionDescriptorKind::Vertex,   FunctionDescriptorKind::Mesh,
                                            FunctionDescriptorKind::Object,   FunctionDescriptorKind::Fragment,
                                            FunctionDescriptorKind::Tile,     FunctionDescriptorKind::Compute};
    for (FunctionDescriptorKind kind : kinds) {
        const DefaultFunctionDescriptor& d = DefaultFunctionDescriptor::forKind(kind);
        // Comparing addresses, not contents, shows that a repeated call returns the same object.
        EXPECT_EQ(&d, &DefaultFunctionDescriptor::forKind(kind));
        // Root offset, table and a vtable with no field slots.
        EXPECT_LE(d.bytes().size(), 16u);
        // The last argument is the fallback for an absent field. Using 1 distinguishes a missing
        // field, which yields 1, from one stored as zero.
        for (uint16_t tag : {4, 8, 26, 42})
            for (unsigned width : {1u, 4u, 8u}) EXPECT_EQ(d.fieldValue(tag, width, 1), 1u);
    }
    EXPECT_NE(&DefaultFunctionDescriptor::forKind(FunctionDescriptorKind::Vertex),
              &DefaultFunctionDescriptor::forKind(FunctionDescriptorKind::Mesh));
}

// The function identifier hashes the key's digest input, the script's vertex format, the key's stream
// token (vertex: 3, little-endian) and the function's bitcode hash.
TEST(KeyDigest, FunctionIdentityAppendsTheVertexFormatTokenAndFunctionHash)
{
    VertexProgramKey key;
    TarnTest::ScriptContents contents;
    contents.attributes = {{29, 0, 0}};
    contents.layouts = {{1, 1, 16}};
    const auto script = TarnTest::buildPipelineScript(contents);
    std::vector<uint8_t> format;
    // Fatal on failure, because the expected input below is built from these format bytes.
    ASSERT_TRUE(GetSerializedVertexFormat(script, format));
    const KLNUINT256_t hash = TarnTest::filled(0x5A);
    // Takes its input by value, so the token and hash are appended to a copy and the caller's
    // input stays usable.
    auto tail = [&](DigestInput input) {
        for (uint8_t b : {3, 0, 0, 0}) input.bytes.push_back(b);
        input.bytes.insert(input.bytes.end(), hash.begin(), hash.end());
        return input.sha();
    };
    DigestInput input = DigestInput().field(26, 0, 8);
    input.bytes.insert(input.bytes.end(), format.begin(), format.end());
    EXPECT_EQ(ProgramKeyFunctionIdentity(key, script, hash), tail(input));
    // Without a usable vertex format: the key's digest, then token and hash.
    const std::vector<uint8_t> garbage = {1, 2, 3};
    // An unreadable script is not an error here: the identity is still produced, with no format
    // bytes between the digest input and the token.
    EXPECT_EQ(ProgramKeyFunctionIdentity(key, garbage, hash), tail(DigestInput().field(26, 0, 8)));
    // Equal key state: another stage's token or another function gives another identity.
    EXPECT_NE(ProgramKeyFunctionIdentity(MeshProgramKey(), {}, hash), ProgramKeyFunctionIdentity(ObjectProgramKey(), {}, hash));
    // The same key and script with hashes filled from 0x5A and 0x5B must differ. The line before
    // isolates the token in the same way: fresh mesh and object keys both feed only tag 14 with 0,
    // so nothing else separates them.
    EXPECT_NE(ProgramKeyFunctionIdentity(key, script, hash), ProgramKeyFunctionIdentity(key, script, TarnTest::filled(0x5B)));
}

}  // namespace
