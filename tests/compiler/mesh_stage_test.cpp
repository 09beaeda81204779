// The mesh stage: the analysis pass that yields the mesh function's output varyings, and the mesh variant
// compiled for what the fragment variant reads.
#include <gtest/gtest.h>

#include "platform/compiler_service/metadata_schema.h"
#include "platform/kiln/mesh_render_pipeline_descriptor.h"
#include "tests/compiler/reply_test_support.h"
#include "tests/compiler/user_stage_test_support.h"

namespace {

using namespace TarnTest;
using Tarn::HAL300::FragmentProgramVariant;
using Tarn::HAL300::MeshProgramVariant;
namespace P = TKCMetadata::Program;

constexpr uint8_t kMeshToken = 10, kFragmentToken = 4;
// Mesh key flags word (fifth word of the context state): run analysis bit 7, no object shader bit 8.
constexpr size_t kMeshFlags = 4;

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
        mesh->setVendorPrivate(nullptr);
        fragment->setVendorPrivate(nullptr);
        StageFactoryTest::TearDown();
    }
    struct Analysis {
        bool haveVaryings = false;
        std::string semantics;
        uint64_t error = 0;
        std::optional<std::string> message;
    };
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
        TKCTableFields f;
        f.flags[P::kUsesPrimitiveId] = primitiveId;
        f.strings[P::kVaryingSemantics] = inputs;
        registerProgram(kFragmentToken, f);
        descriptor->setFragmentDepthCompareClampMask(++distinct);
        FragmentProgramVariant* out = nullptr;
        factory.createFragmentProgramVariant(*descriptor, device.get(), 0, nullptr, nullptr, {},
                                             factory.fragmentProgramForFunction(fragment.get()), nullptr, nullptr, false,
                                             nullptr,
                                             [&out](FragmentProgramVariant* v, Tarn::ReflectionKey, KLNMutableDictionary*,
                                                    uint64_t, const std::optional<std::string>&, KLNData*) { out = v; });
        return out;
    }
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
    TKCTableFields f;
    f.strings[P::kVaryingSemantics] = "position,color";
    registerProgram(kMeshToken, f);
    const Analysis a = analyse(0x330003 | 0x40000);
    ASSERT_TRUE(a.haveVaryings);
    EXPECT_EQ(a.semantics, "position,color");
    EXPECT_EQ(service->receivedRequests().back().request->pipelineOptions(), 0u);
    EXPECT_EQ(lastKeyWord(kMeshFlags) & 0x180, 0x80u) << "analysis key: runAnalysis set, noObjectShader clear";
    // Another fragment function does not change the analysis.
    descriptor->setFragmentFunction(newFunction("other", KLNFunctionTypeFragment));
    EXPECT_TRUE(analyse(0x330003 | 0x40000).haveVaryings);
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
    service->clearReceivedRequests();

    const auto a = meshVariant(withPrimId);
    ASSERT_TRUE(a.variant);
    EXPECT_TRUE(a.variant->vertexState.fragmentPrimitiveId);
    EXPECT_EQ(lastKeyWord(kMeshFlags) & 0x180, 0x100u) << "no object function: noObjectShader";
    const auto b = meshVariant(without);
    ASSERT_TRUE(b.variant);
    EXPECT_NE(a.variant, b.variant);
    EXPECT_FALSE(b.variant->vertexState.fragmentPrimitiveId);
    EXPECT_EQ(meshVariant(withPrimId).variant, a.variant);
    EXPECT_EQ(compiles(), 2u);

    descriptor->setObjectFunction(newFunction("object", KLNFunctionTypeObject));
    ASSERT_TRUE(meshVariant(withPrimId).variant);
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

}  // namespace
