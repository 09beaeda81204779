/*
 * Checks equality of the program keys one member at a time. Each table pairs a base key with rows
 * of single edits; checkDifferences copies the base, applies one edit and compares the copy with
 * the base in both orders. Rows expected to stay equal pin down what the comparison ignores, the
 * others what it has to notice. The last test builds its own pairs instead, because a key that
 * links libraries or functions would already fail the helper's opening check that a copy equals
 * its source.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "key_test_support.h"
#include "programs/compute_program_keys.h"
#include "programs/driver_program_keys.h"
#include "programs/fragment_program_keys.h"
#include "programs/geometry_program_keys.h"

namespace {

using namespace Tarn;
using TarnTest::library;
using TarnTest::linkedFunctions;
using TarnTest::function;
using DBS = _TKCDrawBufferStateInternal;

template <class Key>
struct Difference {
    // Printed through SCOPED_TRACE on failure; the expectations sit in a loop, so their position
    // alone would not tell which row failed.
    const char* name;
    // The edit has to alter the value the base holds. Writing the value already there would make a
    // row marked equal pass without testing anything.
    std::function<void(Key&)> change;
    bool equal;  // whether the changed key still equals the unchanged one
};

// Each difference, applied to a copy, is compared both ways.
template <class Key>
void checkDifferences(const Key& base, const std::vector<Difference<Key>>& differences)
{
    // Key(base) is a separate object, so this tests content rather than address. A base key
    // therefore must not link libraries or functions.
    EXPECT_TRUE(base == Key(base));
    for (const auto& d : differences) {
        SCOPED_TRACE(d.name);
        // A fresh copy for each row keeps edits from piling up, so the order of the rows does not
        // matter.
        Key changed = base;
        d.change(changed);
        EXPECT_EQ(changed == base, d.equal);
        // The second order catches a comparison that consults only its left operand, for example
        // to decide which words count.
        EXPECT_EQ(base == changed, d.equal);
    }
}

TEST(KeyEquality, Vertex)
{
    // The varyings start as "s" and "t" so that writing "u" is a change to either. This key
    // ignores the pipeline options and compares pcf; the mesh key does the reverse, so rows cannot
    // simply be carried over from one table to the other.
    checkDifferences<VertexProgramKey>(VertexProgramKey(FragmentProgramVaryings{"s", "t", false}, {}, nullptr, {}, false), {
        {"non_reflection_pipeline_options", [](auto& k) { k.non_reflection_pipeline_options = 0x40000; }, true},
        {"script", [](auto& k) { k.geometry_buffer_desc = "x"; }, false},
        {"flags", [](auto& k) { k.cs.flags.set(_TKCVertexContextStateSorrel::Flags::step_function, 1); }, false},
        {"common", [](auto& k) { k.cs.common.key = 1; }, false},
        {"mutableBuffers", [](auto& k) { k.cs.mutableBuffers = 1; }, false},
        {"shared flags", [](auto& k) { k.geometrySharedKeyFlags.set(GeometrySharedKeyFlags::hasPrimId, 1); }, false},
        {"varying_semantics", [](auto& k) { k.fv.varying_semantics = "u"; }, false},
        {"varying_types", [](auto& k) { k.fv.varying_types = "u"; }, false},
        {"pcf", [](auto& k) { k.cs.pcf.key = 1; }, false},
    });
}

TEST(KeyEquality, MeshAndObject)
{
    checkDifferences<MeshProgramKey>(MeshProgramKey({}, false, false, FragmentProgramVaryings{"s", "t", false}, nullptr, {}, false), {
        {"non_reflection_pipeline_options", [](auto& k) { k.non_reflection_pipeline_options = 0x40000; }, false},
        {"varying_types", [](auto& k) { k.fv.varying_types = "u"; }, false},
        {"varying_semantics", [](auto& k) { k.fv.varying_semantics = "u"; }, false},
        {"payloadMemoryLength", [](auto& k) { k.cs.payloadMemoryLength = 4; }, false},
        {"maxTotalThreadsPerThreadgroup", [](auto& k) { k.cs.maxTotalThreadsPerThreadgroup = 4; }, false},
        {"flags", [](auto& k) { k.cs.flags.set(_TKCMeshContextStateSorrel::Flags::noObjectShader, 1); }, false},
        {"pcf", [](auto& k) { k.cs.pcf.key = 1; }, true},
    });
    checkDifferences<ObjectProgramKey>(ObjectProgramKey(), {
        {"pcf", [](auto& k) { k.cs.pcf.key = 1; }, true},
        {"flags", [](auto& k) { k.cs.flags.set(_TKCObjectContextStateSorrel::Flags::meshNeedsTGCounts, 1); }, false},
        {"payloadMemoryLength", [](auto& k) { k.cs.payloadMemoryLength = 4; }, false},
        {"script", [](auto& k) { k.geometry_buffer_desc = "x"; }, false},
        {"non_reflection_pipeline_options", [](auto& k) { k.non_reflection_pipeline_options = 1; }, false},
    });
}

TEST(KeyEquality, FragmentAndTile)
{
    FragmentProgramKey fragment;
    // Bit n of enabledBits goes with encoded word n. 0x01 sets bit 0 alone, so the edit of
    // encoded[0] counts while that of encoded[4] is ignored, bit 4 being clear in both keys.
    fragment.ds.state.set(DBS::enabledBits, 0x01);
    // The mask filters the encoded words only: blendState[7] still counts although bit 7 is clear.
    checkDifferences<FragmentProgramKey>(fragment, {
        {"encoded word of a buffer neither enables", [](auto& k) { k.ds.encoded[4].key = 9; }, true},
        {"encoded word of an enabled buffer", [](auto& k) { k.ds.encoded[0].key = 9; }, false},
        {"draw-buffer state word", [](auto& k) { k.ds.state.set(DBS::sampleCountPOT, 1); }, false},
        {"_unused1", [](auto& k) { k.cs._unused1 = 5; }, true},
        {"non_reflection_pipeline_options", [](auto& k) { k.non_reflection_pipeline_options = 1; }, true},
        {"blend word", [](auto& k) { k.cs.blendState[7].key = 1; }, false},
        {"remap", [](auto& k) { k.cs.remap.key = 0xFFFFFFFF; }, false},
        {"script", [](auto& k) { k.fragment_buffer_desc = "x"; }, false},
        {"vertex varyings", [](auto& k) { k.vv.varying_types = "x"; }, false},
        {"supportIndirectCommandBuffers", [](auto& k) { k.supportIndirectCommandBuffers = true; }, false},
    });
    TileProgramKey tile;
    // 0x80 is bit 7, the mirror image of the fragment case: now encoded[7] counts and encoded[0]
    // does not.
    tile.ds.state.set(DBS::enabledBits, 0x80);
    // The members under cs that these rows edit are ignored, even blendState and remap, which the
    // fragment key compares. The pipeline options go the other way: they count here and not in the
    // fragment key.
    checkDifferences<TileProgramKey>(tile, {
        {"fragmentState", [](auto& k) { k.cs.fragmentState.key = 1; }, true},
        {"blend word", [](auto& k) { k.cs.blendState[0].key = 1; }, true},
        {"pcf", [](auto& k) { k.cs.pcf.key = 1; }, true},
        {"remap", [](auto& k) { k.cs.remap.key = 0; }, true},
        {"encoded word of a disabled buffer", [](auto& k) { k.ds.encoded[0].key = 1; }, true},
        {"encoded word of an enabled buffer", [](auto& k) { k.ds.encoded[7].key = 1; }, false},
        {"tile threads", [](auto& k) { k.ts.maxTotalThreadsPerThreadgroup = 1; }, false},
        {"tile flags", [](auto& k) { k.ts.flags.key = 1; }, false},
        {"non_reflection_pipeline_options", [](auto& k) { k.non_reflection_pipeline_options = 1; }, false},
    });
}

TEST(KeyEquality, ComputeAndLibraryKeys)
{
    checkDifferences<ComputeProgramKey>(ComputeProgramKey(), {
        {"stage_in_desc", [](auto& k) { k.stage_in_desc = "x"; }, false},
        {"flags", [](auto& k) { k.cs.flags.key = 1; }, false},
        {"threads", [](auto& k) { k.cs.maxTotalThreadsPerThreadgroup = 1; }, false},
        {"supportIndirectCommandBuffers", [](auto& k) { k.supportIndirectCommandBuffers = true; }, false},
        {"non_reflection_pipeline_options", [](auto& k) { k.non_reflection_pipeline_options = 1; }, false},
    });
}

TEST(KeyEquality, DriverKeysCompareTheirSignificantBits)
{
    BackgroundObjectProgramKey background;
    // The base needs a state other than 0, or the last row, which writes 0, would change nothing.
    // The encoded[7] row expects a difference although this test sets no enabled bits.
    background.state = BackgroundObjectProgramKey::kUberState;
    checkDifferences<BackgroundObjectProgramKey>(background, {
        {"_unused", [](auto& k) { k.ds._unused = 1; }, true},
        {"state word", [](auto& k) { k.ds.state.key = 1; }, false},
        {"encoded", [](auto& k) { k.ds.encoded[7].key = 1; }, false},
        {"background word", [](auto& k) { k.state = 0; }, false},
    });
    // The u rows are named from one, so u[2] is U3. The array words follows w0, which makes
    // words[15] word 16, the last one before w17, whose bytes start at 17 * 4 = 68.
    checkDifferences<EndOfTileProgramKey>(EndOfTileProgramKey(), {
        {"bytes 68-71", [](auto& k) { k.state.w17 = 1; }, true},
        {"U4", [](auto& k) { k.u[3] = 1; }, true},
        {"U3", [](auto& k) { k.u[2] = 1; }, false},
        {"W0", [](auto& k) { k.state.w0 = 1; }, false},
        {"word 16", [](auto& k) { k.state.words[15] = 1; }, false},
        {"X", [](auto& k) { k.state.x = 1; }, false},
    });
    checkDifferences<PassthroughObjectProgramKey>(PassthroughObjectProgramKey(), {
        {"bit 2", [](auto& k) { k.value = 4; }, true},
        {"bit 1", [](auto& k) { k.value = 2; }, false},
    });
    // The value 2 is bit 1, which this key ignores and the passthrough key above compares, so the
    // two need different masks.
    checkDifferences<TessellationObjectProgramKey>(TessellationObjectProgramKey(), {
        {"bit 1", [](auto& k) { k.value = 2; }, true},
        {"bit 0", [](auto& k) { k.value = 1; }, false},
    });
}

// A key of any user stage that links dynamic libraries or visible functions equals no key, its own copy
// included; a key without them equals only a key without them.
TEST(KeyEquality, KeysThatLinkLibrariesOrFunctionsEqualNothing)
{
    const std::vector<Ref<KLNDynamicLibrary>> one = {library(1)};
    const std::vector<Ref<KLNDynamicLibrary>> other = {library(2)};
    const auto functions = linkedFunctions({function(3)});

    // Gives the key types one signature. The first two flags shape the left key and the last two
    // the right; both are built afresh on each call, so no object is compared with itself.
    struct Case {
        const char* name;
        std::function<bool(bool withLibraries, bool withFunctions, bool otherWithLibraries, bool otherWithFunctions)> equal;
    };
    // Both arms of the conditional must have the same type, hence the explicit spans. A span owns
    // nothing, so the vector has to outlive the calls; an empty span means no libraries.
    auto libs = [&](bool with) { return with ? std::span<const Ref<KLNDynamicLibrary>>(one) : std::span<const Ref<KLNDynamicLibrary>>(); };
    // Lends a raw pointer while the Ref above keeps the object alive; null stands for no linked
    // functions.
    auto fns = [&](bool with) { return with ? functions.get() : nullptr; };
    const std::vector<Case> cases = {
        {"vertex", [&](bool l, bool f, bool ol, bool of) {
             return VertexProgramKey({}, {}, fns(f), libs(l), false) == VertexProgramKey({}, {}, fns(of), libs(ol), false);
         }},
        {"mesh", [&](bool l, bool f, bool ol, bool of) {
             return MeshProgramKey({}, false, false, {}, fns(f), libs(l), false) ==
                    MeshProgramKey({}, false, false, {}, fns(of), libs(ol), false);
         }},
        {"object", [&](bool l, bool f, bool ol, bool of) {
             return ObjectProgramKey({}, fns(f), libs(l), false, false) == ObjectProgramKey({}, fns(of), libs(ol), false, false);
         }},
        {"fragment", [&](bool l, bool f, bool ol, bool of) {
             return FragmentProgramKey({}, fns(f), libs(l)) == FragmentProgramKey({}, fns(of), libs(ol));
         }},
        {"tile", [&](bool l, bool f, bool ol, bool of) {
             return TileProgramKey(fns(f), libs(l)) == TileProgramKey(fns(of), libs(ol));
         }},
        {"compute", [&](bool l, bool f, bool ol, bool of) {
             ComputeProgramKey a, b;
             // The links are assigned to default-constructed keys here, whereas the other stages
             // receive them through their constructors.
             a.dynamic_libraries = ProgramKeyDynamicLibraries(libs(l));
             a.visible_functions = ProgramKeyVisibleFunctionTable(fns(f));
             b.dynamic_libraries = ProgramKeyDynamicLibraries(libs(ol));
             b.visible_functions = ProgramKeyVisibleFunctionTable(fns(of));
             return a == b;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The only expectation of equality in the loop. Without it, a comparison that returned
        // false throughout would pass.
        EXPECT_TRUE(c.equal(false, false, false, false)) << "keys that link nothing";
        EXPECT_FALSE(c.equal(true, false, true, false)) << "a key with a library equals its copy";
        EXPECT_FALSE(c.equal(false, true, false, true)) << "a key with linked functions equals its copy";
        EXPECT_FALSE(c.equal(true, true, true, true));
        // From here on one side links something and the other does not, in both orders, so
        // checking the links of a single operand is not enough to pass.
        EXPECT_FALSE(c.equal(false, false, true, false)) << "no libraries vs libraries";
        EXPECT_FALSE(c.equal(true, false, false, false)) << "libraries vs no libraries";
        EXPECT_FALSE(c.equal(false, false, false, true)) << "no functions vs functions";
        EXPECT_FALSE(c.equal(false, true, false, false)) << "functions vs no functions";
    }
    EXPECT_FALSE(VertexProgramKey({}, {}, nullptr, one, false) == VertexProgramKey({}, {}, nullptr, other, false));
    // The copy of a key built with one library is unequal to it.
    const VertexProgramKey linking({}, {}, nullptr, one, false);
    // The loop compares keys built separately from the same inputs; this one goes through the copy
    // constructor.
    const VertexProgramKey copy = linking;
    EXPECT_FALSE(copy == linking);
}

}  // namespace
