/*
 * Checks how pipeline descriptors become the keys that identify compiled vertex and mesh programs.
 * Each factory test sets up a descriptor, passes it to UserProgramKeyFactory with a script,
 * varyings, libraries and switches, then compares the words of the returned key with literal
 * values. Flag words are read either through typed get calls or by field name through fieldNamed.
 * One further test builds the linked-function table directly, without the factory, because its
 * order and separators decide whether two function lists share a key. The tests share no state.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "key_test_support.h"
#include "platform/kiln/dictionary.h"
#include "platform/kiln/mesh_render_pipeline_descriptor.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "programs/user_program_key_factory.h"

namespace {

using namespace Tarn;
using TarnTest::filled;
using TarnTest::function;
using TarnTest::library;
using TarnTest::linkedFunctions;
using VF = _TKCVertexContextStateSorrel::Flags;
using MF = _TKCMeshContextStateSorrel::Flags;
using Common = _TKCCommonContextStateSorrel;

Ref<KLNDictionary> options(KLNDictionary::Entries entries)
{
    return makeRef<KLNDictionary>(std::move(entries));
}

// A field of the vertex key read back by name from its word.
struct FieldValue {
    // Must equal a name that the word's decode() reports, since fieldNamed compares the full
    // string.
    const char* name;
    uint64_t value;
};

// Walks the decoded fields of any key word that offers decode() and returns the value of the first
// one whose name matches. The std::string wrapper makes the comparison go by characters instead of
// by pointer.
template <class Word>
uint64_t fieldNamed(const Word& word, const char* name)
{
    for (const auto& v : word.decode())
        if (std::string(v.name) == name) return v.value;
    // Records a failure but does not stop the test, so the 0 returned below cannot let a misspelt
    // name pass where 0 is the expected value.
    ADD_FAILURE() << "no field " << name;
    return 0;
}

TEST(UserProgramKeyFactory, VertexKeysFromASpreadOfDescriptors)
{
    // One row of the table. The two field lists are partial: a field that is not listed goes
    // unchecked, and an empty list checks nothing in that word. The last three members are
    // compared for every row, so a row that does not touch them still has to state their resting
    // value.
    struct Case {
        const char* name;
        std::function<void(KLNRenderPipelineDescriptor&)> configure;
        std::vector<FieldValue> flags;   // vertex flags word
        std::vector<FieldValue> common;  // common word
        uint64_t mutableBuffers;
        uint32_t pcf;
        bool indirectCommandBuffers;
    };
    const std::vector<Case> cases = {
        {"defaults", [](auto&) {},
         {{"max_vertex_amplification_count", 1}, {"supportExternalVisibleFunctions", 0}},
         {{"mayLinkBinaryFunctions", 0}, {"maxTempRegisters", 0}}, 0, 0, false},
        {"one binary function",
         [](auto& d) { d.setVertexLinkedFunctions(linkedFunctions({}, {function(1)})); },
         {{"supportExternalVisibleFunctions", 1}}, {{"mayLinkBinaryFunctions", 1}}, 0, 0, false},
        {"binary functions may be added",
         [](auto& d) { d.setSupportAddingVertexBinaryFunctions(true); },
         {{"supportExternalVisibleFunctions", 1}}, {{"mayLinkBinaryFunctions", 1}}, 0, 0, false},
        {"visible functions only",
         [](auto& d) { d.setVertexLinkedFunctions(linkedFunctions({function(1)})); },
         {{"supportExternalVisibleFunctions", 0}}, {{"mayLinkBinaryFunctions", 0}}, 0, 0, false},
        {"driver compiler options",
         [](auto& d) {
             // The register limit keeps only its low 16 bits: 70000 - 65536 = 4464. The shadow
             // option is given as the string "YES" and still reads back as 1, just like the
             // boolean option beside it.
             d.setDriverCompilerOptions(options({{"maxNumRegisters", 70000}, {"disableTextureRWBoundsCheck", true},
                                                 {"tarn_enable_stack_shadow", "YES"}}));
         },
         {}, {{"maxTempRegisters", 4464}, {"disableTextureRWBoundsCheck", 1}, {"enableStackShadow", 1}}, 0, 0, false},
        {"options without entries",
         [](auto& d) { d.setDriverCompilerOptions(options({{"other", 1}})); },
         {}, {{"maxTempRegisters", 0}, {"disableTextureRWBoundsCheck", 0}, {"enableStackShadow", 0}}, 0, 0, false},
        {"points with rasterization",
         [](auto& d) { d.setInputPrimitiveTopology(KLNPrimitiveTopologyClassPoint); },
         {{"addDefaultPointSize", 1}}, {}, 0, 0, false},
        {"points without rasterization",
         [](auto& d) {
             d.setInputPrimitiveTopology(KLNPrimitiveTopologyClassPoint);
             // The point topology is the same as in the row before, so this call alone turns
             // addDefaultPointSize from 1 to 0.
             d.setRasterizationEnabled(false);
         },
         {{"addDefaultPointSize", 0}}, {}, 0, 0, false},
        {"triangles", [](auto& d) { d.setInputPrimitiveTopology(KLNPrimitiveTopologyClassTriangle); },
         {{"addDefaultPointSize", 0}}, {}, 0, 0, false},
        {"mutable vertex buffers 0 and 30, not 31",
         [](auto& d) {
             // Buffer i sets bit i: 1 << 0 plus 1 << 30 is 0x40000001. Index 31 is marked mutable
             // as well, yet must leave no bit.
             for (size_t i : {0, 30, 31}) d.vertexBuffers()->objectAtIndexedSubscript(i)->setMutability(KLNMutabilityMutable);
             // An explicitly immutable buffer contributes nothing, so bit 5 stays clear.
             d.vertexBuffers()->objectAtIndexedSubscript(5)->setMutability(KLNMutabilityImmutable);
         },
         {}, {}, 0x40000001, 0, false},
        {"tessellation",
         [](auto& d) {
             d.setTessellationFactorStepFunction(KLNTessellationFactorStepFunctionPerPatchAndPerInstance);
             d.setTessellationPartitionMode(KLNTessellationPartitionModeFractionalOdd);
             // Format value 3 is expected back as 1, so the key does not hold this enum value
             // unchanged.
             d.setTessellationFactorFormat(static_cast<KLNTessellationFactorFormat>(3));
         },
         {{"step_function", 3}, {"partition_mode", 2}, {"tessFactorFormat", 1}}, {}, 0, 0, false},
        {"amplification, clip distances, border colour, clamp mask, indirect command buffers",
         [](auto& d) {
             d.setVertexAmplificationMode(2);
             // 0x12 is wider than its field: bit 4 is dropped and 2 is read back.
             d.setMaxVertexAmplificationCount(0x12);
             // Nine bits go in and eight come out: 0x1F5 loses bit 8 and reads 0xF5.
             d.setClipDistanceEnableMask(0x1F5);
             d.setNeedsCustomBorderColorSamplers(true);
             // Sets the top and bottom bits together, so a clamp mask shortened at either end
             // would fail the pcf comparison.
             d.setVertexDepthCompareClampMask(0x80000001);
             d.setSupportIndirectCommandBuffers(true);
         },
         {{"vertex_amplification_mode", 2}, {"max_vertex_amplification_count", 2}, {"clipDistanceEnableMask", 0xF5},
          {"customBorderColor", 1}},
         {}, 0, 0x80000001, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh descriptor per row keeps one row's settings out of the next.
        auto d = makeRef<KLNRenderPipelineDescriptor>();
        c.configure(*d);
        // Script, varyings and libraries are empty and both switches false, so differences between
        // rows come from the descriptor alone.
        const VertexProgramKey key = UserProgramKeyFactory::CreateVertexProgramKey(*d, {}, {}, false, {}, false);
        for (const auto& f : c.flags) EXPECT_EQ(fieldNamed(key.cs.flags, f.name), f.value) << f.name;
        for (const auto& f : c.common) EXPECT_EQ(fieldNamed(key.cs.common, f.name), f.value) << f.name;
        EXPECT_EQ(key.cs.mutableBuffers, c.mutableBuffers);
        EXPECT_EQ(key.cs.pcf.key, c.pcf);
        EXPECT_EQ(key.getSupportIndirectCommandBuffers(), c.indirectCommandBuffers);
        // Not part of the table because it has to hold for every row, including those that set
        // driver compiler options.
        EXPECT_EQ(key.cs.common.get(Common::disableDMAPromotion), 0u);
    }
}

TEST(UserProgramKeyFactory, VertexKeyCarriesScriptVaryingsAndLinkedObjects)
{
    auto d = makeRef<KLNRenderPipelineDescriptor>();
    d->setVertexLinkedFunctions(linkedFunctions({function(0x0F), function(0xF1)}, {}, {function(0x22)}));
    // The zero byte in the middle shows that the script is carried as raw bytes and not cut at a
    // terminator.
    const std::vector<uint8_t> script = {1, 2, 3, 0, 5};
    const std::vector<Ref<KLNDynamicLibrary>> libraries = {library(7), library(9)};
    const FragmentProgramVaryings fv{"sem", "typ", true};
    const VertexProgramKey key = UserProgramKeyFactory::CreateVertexProgramKey(*d, script, fv, true, libraries, true);

    // The explicit length 5 is needed, because a std::string made from the bare literal would end
    // before the zero byte.
    EXPECT_EQ(key.geometry_buffer_desc, std::string("\x01\x02\x03\x00\x05", 5));
    EXPECT_EQ(key.fv, fv);
    EXPECT_EQ(key.cs.flags.get(VF::manufactureUnlinkedVaryings), 1u);
    EXPECT_EQ(key.cs.flags.get(VF::enableFlushNANVaryings), 1u);
    EXPECT_EQ(key.geometrySharedKeyFlags.get(GeometrySharedKeyFlags::hasPrimId), 1u);
    // Library hashes follow the order of the argument, with no separator entry after them.
    EXPECT_EQ(key.dynamic_libraries.dynamic_libraries_hash, (std::vector<KLNUINT256_t>{filled(7), filled(9)}));
    // Each visible function's hash in order and 32 zero bytes, then each private function's and 32 bytes
    // of 0x01.
    EXPECT_EQ(key.visible_functions.visible_functions_hash,
              (std::vector<KLNUINT256_t>{filled(0x0F), filled(0xF1), filled(0), filled(0x22), filled(0x01)}));
    EXPECT_EQ(key.non_reflection_pipeline_options, 0u);
}

TEST(UserProgramKeyFactory, LinkedFunctionIdentitiesKeepEveryFunctionInOrder)
{
    // The temporary Ref from linkedFunctions lives until the return expression ends, so the raw
    // pointer stays valid while the table's constructor reads it.
    auto table = [](std::vector<Ref<KLNFunction>> functions, std::vector<Ref<KLNFunction>> binary = {},
                    std::vector<Ref<KLNFunction>> privateFunctions = {}) {
        return ProgramKeyVisibleFunctionTable(linkedFunctions(std::move(functions), std::move(binary),
                                                              std::move(privateFunctions)).get());
    };
    // Lists whose hashes XOR to the same value, or that differ only in order or role, stay apart.
    EXPECT_NE(table({function(0xA), function(0xA)}), table({function(0xB), function(0xB)}));
    EXPECT_NE(table({function(1), function(6)}), table({function(6), function(1)}));
    // The function hash is the same on both sides; only the closing entry of its group tells the
    // roles apart.
    EXPECT_NE(table({function(1)}), table({}, {function(1)}));
    EXPECT_NE(table({}, {function(1)}), table({}, {}, {function(1)}));
    EXPECT_EQ(table({function(1), function(6)}), table({function(1), function(6)}));
    // A descriptor without linked functions may pass null and gets an empty table, with no closing
    // entries.
    EXPECT_TRUE(ProgramKeyVisibleFunctionTable(nullptr).empty());
    // A binary group closes with filled(2). The empty visible group before it adds nothing, not
    // even its zero entry.
    EXPECT_EQ(table({}, {function(3)}).visible_functions_hash, (std::vector<KLNUINT256_t>{filled(3), filled(2)}));
    EXPECT_EQ(table({}, {}, {function(4)}).visible_functions_hash, (std::vector<KLNUINT256_t>{filled(4), filled(1)}));
}

TEST(UserProgramKeyFactory, MeshKeysFromBothDescriptorKinds)
{
    auto mesh = makeRef<KLNMeshRenderPipelineDescriptor>();
    mesh->setPayloadMemoryLength(16384);
    mesh->setMaxTotalThreadsPerMeshThreadgroup(128);
    mesh->setMaxVertexAmplificationCount(2);
    mesh->setNeedsCustomBorderColorSamplers(true);
    mesh->setSupportIndirectCommandBuffers(true);
    // The linked functions set below hold no binary function, so this switch alone accounts for
    // mayLinkBinaryFunctions being 1.
    mesh->setSupportAddingMeshBinaryFunctions(true);
    mesh->meshBuffers()->objectAtIndexedSubscript(3)->setMutability(KLNMutabilityMutable);
    mesh->setDriverCompilerOptions(options({{"maxNumRegisters", 96}}));
    mesh->setMeshLinkedFunctions(linkedFunctions({function(5)}));
    const FragmentProgramVaryings fv{"s", "t", true};
    const MeshProgramKey fromMesh = UserProgramKeyFactory::CreateMeshProgramKey(*mesh, {}, {}, true, fv, true);
    EXPECT_EQ(fromMesh.cs.payloadMemoryLength, 16384u);
    EXPECT_EQ(fromMesh.cs.maxTotalThreadsPerThreadgroup, 128u);
    EXPECT_EQ(fromMesh.cs.mutableBuffers, 1u << 3);
    EXPECT_EQ(fromMesh.cs.pcf.key, 0u);
    EXPECT_EQ(fromMesh.cs.common.get(Common::maxTempRegisters), 96u);
    EXPECT_EQ(fromMesh.cs.common.get(Common::mayLinkBinaryFunctions), 1u);
    EXPECT_TRUE(fromMesh.getSupportIndirectCommandBuffers());
    EXPECT_EQ(fieldNamed(fromMesh.cs.flags, "maxVertexAmplificationCount"), 2u);
    EXPECT_EQ(fieldNamed(fromMesh.cs.flags, "customBorderColor"), 1u);
    EXPECT_EQ(fieldNamed(fromMesh.cs.flags, "manufactureUnlinkedVaryings"), 1u);
    EXPECT_EQ(fieldNamed(fromMesh.cs.flags, "noObjectShader"), 1u);
    EXPECT_EQ(fieldNamed(fromMesh.cs.flags, "runAnalysis"), 0u);
    EXPECT_EQ(fromMesh.geometrySharedKeyFlags.get(GeometrySharedKeyFlags::hasPrimId), 1u);
    // One visible function plus the closing entry of its group.
    EXPECT_EQ(fromMesh.visible_functions.visible_functions_hash.size(), 2u);

    // A plain render descriptor also carries mesh settings. Its payload length is left unset here
    // and must give 0 in the key.
    auto render = makeRef<KLNRenderPipelineDescriptor>();
    render->setMaxTotalThreadsPerMeshThreadgroup(64);
    render->meshBuffers()->objectAtIndexedSubscript(30)->setMutability(KLNMutabilityMutable);
    // Both switches are false here and true in the call above, so the two keys differ by arguments
    // as well as by descriptor kind.
    const MeshProgramKey fromRender = UserProgramKeyFactory::CreateMeshProgramKey(*render, {}, {}, false, {}, false);
    EXPECT_EQ(fromRender.cs.payloadMemoryLength, 0u);
    EXPECT_EQ(fromRender.cs.maxTotalThreadsPerThreadgroup, 64u);
    EXPECT_EQ(fromRender.cs.mutableBuffers, 1u << 30);
    EXPECT_EQ(fieldNamed(fromRender.cs.flags, "noObjectShader"), 0u);
}

}  // namespace
