// The mesh stage: the analysis pass that yields the mesh function's output varyings, and the mesh variant
// compiled for what the fragment variant reads.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "platform/compiler_service/metadata_schema.h"
#include "platform/kiln/mesh_render_pipeline_descriptor.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "tests/compiler/reply_test_support.h"
#include "tests/compiler/user_stage_test_support.h"

namespace {

using namespace TarnTest;
using Tarn::HAL300::FragmentProgramVariant;
using Tarn::HAL300::MeshProgramVariant;
namespace P = TKCMetadata::Program;

// Drives the stage factory against a compile service with canned replies: a reply is registered
// under a function's token, a helper asks for an analysis or a variant, and the test compares the
// callback's values, the compile count and the key words of the last request. The helpers share
// one descriptor and one mesh program, so a change to either carries over to later calls in the
// same test. Results are remembered by key, failures included, so a case that needs a new compile
// must also change something the key covers.
constexpr uint8_t kMeshToken = 10, kFragmentToken = 4;
// Mesh key flags word (fifth word of the context state): run analysis bit 7, no object shader bit 8.
constexpr size_t kMeshFlags = 4;

// `analyse` and `meshVariant` pass `program` beside the descriptor, so a test that swaps the
// descriptor's mesh function has to fetch `program` again as well.
class MeshStage : public StageFactoryTest {
protected:
    void SetUp() override
    {
        StageFactoryTest::SetUp();
        descriptor->setMeshFunction(mesh);
        descriptor->setFragmentFunction(fragment);
        program = factory.meshProgramForFunction(mesh.get());
        ASSERT_TRUE(program);
    }
    void TearDown() override
    {
        // The functions are members and die only after TearDown, so their vendor-private slots are
        // emptied here, while the base fixture is still up.
        mesh->setVendorPrivate(nullptr);
        fragment->setVendorPrivate(nullptr);
        StageFactoryTest::TearDown();
    }
    // `haveVaryings` is kept apart from the string so that null varyings can be told from varyings
    // with empty semantics.
    struct Analysis {
        bool haveVaryings = false;
        std::string semantics;
        uint64_t error = 0;
        std::optional<std::string> message;
    };
    // The lambda writes into a local by reference, so the completion must have run by the time the
    // factory call returns.
    Analysis analyse(uint64_t options = 0)
    {
        Analysis a;
        factory.createMeshProgramAnalysis(*descriptor, device.get(), options, program, nullptr, false,
                                          [&a](const Tarn::VertexProgramVaryings* v, uint64_t e,
                                               const std::optional<std::string>& m) {
                                              a.haveVaryings = v != nullptr;
                                              if (v) a.semantics = v->varying_semantics;
                                              a.error = e;
                                              a.message = m;
                                          });
        return a;
    }
    StageResult<MeshProgramVariant> meshVariant(const FragmentProgramVariant* fragmentVariant)
    {
        StageResult<MeshProgramVariant> r;
        factory.createMeshProgramVariant(*descriptor, device.get(), 0, nullptr, nullptr, nullptr, {}, program,
                                         fragmentVariant, nullptr, false, nullptr,
                                         [&r](MeshProgramVariant* v, Tarn::ReflectionKey k, KLNMutableDictionary* s,
                                              uint64_t e, const std::optional<std::string>& m, KLNData*) {
                                             r.variant = v;
                                             r.reflectionKey = k;
                                             r.statistics = Ref<KLNMutableDictionary>(s);
                                             r.error = e;
                                             r.message = m;
                                         });
        return r;
    }
    FragmentProgramVariant* fragmentVariant(bool primitiveId, const char* inputs)
    {
        TKCCannedProgram p;
        p.code = std::vector<uint8_t>(64, 0xA5);
        p.moduleProgram.flags[P::kUsesPrimitiveId] = primitiveId;
        TKCFragmentTables tables;
        tables.fragmentLoad->fields.strings[TKCMetadata::FragmentLoad::kVaryingSemantics] = inputs;
        p.fragmentTables = tables;
        registerProgram(kFragmentToken, p);
        // A new mask value on each call, 1 and then 2, makes the descriptor differ, so the second
        // call gets a variant made from its own reply and not the first one again.
        descriptor->setFragmentDepthCompareClampMask(++distinct);
        FragmentProgramVariant* out = nullptr;
        factory.createFragmentProgramVariant(*descriptor, device.get(), 0, nullptr, nullptr, {},
                                             factory.fragmentProgramForFunction(fragment.get()), nullptr, nullptr, false,
                                             nullptr,
                                             [&out](FragmentProgramVariant* v, Tarn::ReflectionKey, KLNMutableDictionary*,
                                                    uint64_t, const std::optional<std::string>&, KLNData*) { out = v; });
        return out;
    }
    // Needs at least one received request, since back() on an empty list is undefined. A word
    // index past the record gives 0xDEAD.
    uint32_t lastKeyWord(size_t word)
    {
        const auto requests = service->receivedRequests();
        const auto words = firstRecordWords(requests.back().request->driverKeyData().get());
        return word < words.size() ? words[word] : 0xDEADu;
    }

    Ref<KLNFunction> mesh = newFunction("mesh", KLNFunctionTypeMesh);
    Ref<KLNFunction> fragment = newFunction("frag", KLNFunctionTypeFragment);
    Ref<KLNMeshRenderPipelineDescriptor> descriptor = makeRef<KLNMeshRenderPipelineDescriptor>();
    Tarn::HAL300::MeshProgram* program = nullptr;
    uint32_t distinct = 0;
};

TEST_F(MeshStage, AnalysisCompilesOnceWithOptionsZero)
{
    TKCCannedProgram p;
    p.code = std::vector<uint8_t>(64, 0xA5);
    p.vertexVaryings = TKCTableFields{.strings = {{TKCMetadata::Varyings::kSemantics, "position,color"}}};
    registerProgram(kMeshToken, p);
    // The two values combine to 0x370003, a non-zero option word that must not reach the request,
    // whose options are expected to be 0.
    const Analysis a = analyse(0x330003 | 0x40000);
    ASSERT_TRUE(a.haveVaryings);
    EXPECT_EQ(a.semantics, "position,color");
    EXPECT_EQ(service->receivedRequests().back().request->pipelineOptions(), 0u);
    EXPECT_EQ(lastKeyWord(kMeshFlags) & 0x180, 0x80u) << "analysis key: runAnalysis set, noObjectShader clear";
    // Another fragment function does not change the analysis.
    descriptor->setFragmentFunction(newFunction("other", KLNFunctionTypeFragment));
    EXPECT_TRUE(analyse(0x330003 | 0x40000).haveVaryings);
    // Still 1 after two calls with different fragment functions, so the second analysis was
    // answered without a compile.
    EXPECT_EQ(compiles(), 1u);
}

TEST_F(MeshStage, SecondMetadataSectionFailsAnalysisAndVariant)
{
    registerProgram(kMeshToken, TKCTableFields{}, true);
    const Analysis a = analyse();
    EXPECT_FALSE(a.haveVaryings);
    EXPECT_EQ(a.error, 2u);
    EXPECT_EQ(a.message, std::optional<std::string>("Internal error during function compilation"));
    const auto v = meshVariant(nullptr);
    EXPECT_FALSE(v.variant);
    EXPECT_EQ(v.message, std::optional<std::string>("Internal error during function compilation"));
    // Four requests make two compiles: the analysis and the variant have separate keys, and the
    // second request for each gets the remembered failure.
    analyse();
    meshVariant(nullptr);
    EXPECT_EQ(compiles(), 2u) << "neither failure is retried";
}

TEST_F(MeshStage, VariantFollowsTheFragmentVariant)
{
    FragmentProgramVariant* withPrimId = fragmentVariant(true, "color");
    FragmentProgramVariant* without = fragmentVariant(false, "uv");
    ASSERT_TRUE(withPrimId && without);
    registerProgram(kMeshToken, TKCTableFields{});
    // Drops the requests made for the two fragment variants, so the count of 2 further down is
    // that of mesh variants alone.
    service->clearReceivedRequests();

    const auto a = meshVariant(withPrimId);
    ASSERT_TRUE(a.variant);
    EXPECT_TRUE(a.variant->vertexState.fragmentPrimitiveId);
    // Mask 0x180 keeps bits 7 and 8. The value 0x100 means bit 8 set and bit 7 clear, so this key
    // is not an analysis key.
    EXPECT_EQ(lastKeyWord(kMeshFlags) & 0x180, 0x100u) << "no object function: noObjectShader";
    const auto b = meshVariant(without);
    ASSERT_TRUE(b.variant);
    EXPECT_NE(a.variant, b.variant);
    EXPECT_FALSE(b.variant->vertexState.fragmentPrimitiveId);
    EXPECT_EQ(meshVariant(withPrimId).variant, a.variant);
    EXPECT_EQ(compiles(), 2u);

    descriptor->setObjectFunction(newFunction("object", KLNFunctionTypeObject));
    ASSERT_TRUE(meshVariant(withPrimId).variant);
    // With an object function both bits are clear. The last request showed 0x100 before, so a new
    // one was sent: the object function's presence changes the key.
    EXPECT_EQ(lastKeyWord(kMeshFlags) & 0x180, 0u);
    EXPECT_EQ(telemetry.usage[0].load() & ((1ull << 45) | 1), (1ull << 45) | 1);
}

TEST_F(MeshStage, IndirectCommandBufferMessage)
{
    TKCTableFields f;
    TarnTest::addDirectTexture(f);
    registerProgram(kMeshToken, f);
    descriptor->setSupportIndirectCommandBuffers(true);
    const auto r = meshVariant(nullptr);
    EXPECT_FALSE(r.variant);
    EXPECT_EQ(r.message, std::optional<std::string>("Mesh shader cannot be used with indirect command buffers"));
}

// Replies without what the mesh variant relies on (the mesh table with its tables of fields 0, 10 and 11;
// with a non-zero counter of set B, the output list and a name in every entry from index 6 on) are refused
// before a variant is made; the mesh form of a vertex function is checked the same way.
TEST_F(MeshStage, RepliesWithoutTheMeshTablesAreRefused)
{
    namespace M = TKCMetadata::Mesh;
    namespace MO = TKCMetadata::MeshOutput;
    // Makes `count` entries valued from 0 and names those from index 6 on, except `unnamed`. So
    // outputs(9, 7) names 6 and 8, while outputs(8, 8) names both 6 and 7, because index 8 is past
    // the end.
    auto outputs = [](size_t count, size_t unnamed) {
        std::vector<TKCTableFields> list(count);
        for (size_t i = 0; i < count; ++i) {
            list[i].u32[MO::kValue] = static_cast<uint32_t>(i);
            if (i != unnamed && i >= 6) list[i].strings[MO::kName] = "o" + std::to_string(i);
        }
        return list;
    };
    // `edit` alters a reply that is otherwise accepted, so a refusal comes from what that row
    // removed or set.
    struct Case {
        const char* name;
        std::function<void(TKCCannedProgram&)> edit;
        bool accepted;
    };
    const Case cases[] = {
        {"complete", [](TKCCannedProgram&) {}, true},
        {"no mesh table", [](TKCCannedProgram& p) { p.withoutMeshTable = true; }, false},
        {"no dimensions table", [](TKCCannedProgram& p) { p.meshTableTables.erase(M::kDimensions); }, false},
        {"no counters A", [](TKCCannedProgram& p) { p.meshTableTables.erase(M::kCountersA); }, false},
        {"no counters B", [](TKCCannedProgram& p) { p.meshTableTables.erase(M::kCountersB); }, false},
        {"counter B set, no outputs", [](TKCCannedProgram& p) { p.meshTableTables[M::kCountersB].u32[5] = 1; }, false},
        {"counter B set, entry 7 unnamed",
         [&](TKCCannedProgram& p) {
             // Counter 0 is non-zero, so names are required, and entry 7 of the nine has none. The
             // row before sets counter 5 instead: the check is not limited to the first counter.
             p.meshTableTables[M::kCountersB].u32[0] = 1;
             p.meshTable = TKCTableFields{.tableVectors = {{M::kOutputs, outputs(9, 7)}}};
         },
         false},
        {"counter B set, entries 0-5 unnamed",
         [&](TKCCannedProgram& p) {
             // The counter is set here too, but the entries without a name are 0 to 5, where none
             // is needed.
             p.meshTableTables[M::kCountersB].u32[0] = 1;
             p.meshTable = TKCTableFields{.tableVectors = {{M::kOutputs, outputs(8, 8)}}};
         },
         true},
        {"counter B zero, entry 7 unnamed",
         [&](TKCCannedProgram& p) { p.meshTable = TKCTableFields{.tableVectors = {{M::kOutputs, outputs(9, 7)}}}; },
         true},
    };
    unsigned n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TKCCannedProgram p;
        p.code = std::vector<uint8_t>(64, 0xA5);
        c.edit(p);
        registerProgram(kMeshToken, p);
        // A new function with its own name for each row keeps it from getting a result remembered
        // for an earlier row.
        const Ref<KLNFunction> f = newFunction("mesh" + std::to_string(++n), KLNFunctionTypeMesh);
        descriptor->setMeshFunction(f);
        program = factory.meshProgramForFunction(f.get());
        const auto r = meshVariant(nullptr);
        // The function goes out of scope with this loop pass, so its slot is emptied first. From
        // here on `r.variant` is only tested for null, not dereferenced.
        f->setVendorPrivate(nullptr);
        EXPECT_EQ(bool(r.variant), c.accepted);
        if (c.accepted) {
            EXPECT_FALSE(r.message);
            continue;
        }
        EXPECT_EQ(r.error, 2u);
        EXPECT_EQ(r.message, std::optional<std::string>("Internal error during function compilation"));

        // The vertex function in mesh form (with `meshForm` a vertex reply always has a mesh table).
        if (!strcmp(c.name, "no mesh table")) continue;
        // `p` still carries the row's edit, so the vertex reply has the same defect as the mesh
        // reply. Accepted rows have already moved on.
        p.meshForm = true;
        registerProgram(TKCStreamTokenVertexProgram, p);
        auto d = makeRef<KLNRenderPipelineDescriptor>();
        const Ref<KLNFunction> vertex = newFunction("vertex" + std::to_string(n), KLNFunctionTypeVertex);
        d->setVertexFunction(vertex);
        std::optional<std::string> message;
        // Starts as true so that a completion that never ran fails the check below instead of
        // passing for a refusal.
        bool made = true;
        factory.createVertexProgramVariant(
            *d, device.get(), 0, nullptr, nullptr, {},
            &Tarn::stageProgramHolder<TarnSorrelFamilyVertexProgram>(vertex.get())->_impl, nullptr, nullptr, nullptr,
            false, nullptr,
            [&](Tarn::HAL300::VertexProgramVariant* v, Tarn::ReflectionKey, KLNMutableDictionary*, uint64_t,
                const std::optional<std::string>& m) {
                made = v != nullptr;
                message = m;
            });
        vertex->setVendorPrivate(nullptr);
        EXPECT_FALSE(made);
        EXPECT_EQ(message, std::optional<std::string>("Internal error during function compilation"));
    }
}

}  // namespace
