// Object variants in front of mesh stages: the user's object function and the passthrough program.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "compiler/tarn_compiler.h"
#include "compiler/user_common_shader_factory.h"
#include "device/tarn_device.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/compiler_service/metadata_schema.h"
#include "platform/kiln/mesh_render_pipeline_descriptor.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "programs/variants/object_program_variant.h"
#include "tests/compiler/reply_test_support.h"
#include "tests/programs/gather_test_support.h"
#include "tests/device/device_fixture.h"

namespace {

using namespace TarnTest;
using Tarn::UserCommonShaderFactory;
using Kind = TarnCompilerCoreService::RequestKind;
namespace P = TKCMetadata::Program;

// Covers object variants at two levels. The first fixture sends requests through a shader factory
// backed by a canned compile service and checks keys, sharing, telemetry and error messages; the
// second skips the factory, builds a reply image, deserializes it and constructs the variant
// directly to check the figures derived from the reply. In the first, the descriptor, service and
// factory are shared by all requests of a test, so a row that must compile anew has to change the
// key. In the second, the fixture owns the images and variants, and variants go before the device.
constexpr uint8_t kObjectToken = 9;

struct Outcome {
    Tarn::HAL300::ObjectProgramVariant* variant = nullptr;
    uint64_t error = 0;
    std::optional<std::string> message;
    int calls = 0;
};

class ObjectStage : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        device = createDevice();
        ASSERT_TRUE(device);
        function->setName("obj");
        descriptor->setObjectFunction(function);
    }
    void TearDown() override
    {
        // The order matters: the function's vendor-private slot is emptied while factory and
        // device still exist, then the descriptor lets go of the function, and the factory goes
        // before the device whose requests it served.
        function->setVendorPrivate(nullptr);
        descriptor = nullptr;
        function = nullptr;
        factory.reset();
        device = nullptr;
        DeviceTest::TearDown();
    }
    // Starts from 16 zero bytes of code and applies `edit` if there is one; an empty std::function
    // tests false and is skipped. A later call under the same token supplies the reply for the
    // requests after it.
    void registerObject(std::function<void(TKCCannedProgram&)> edit = {})
    {
        TKCCannedProgram p;
        p.code.assign(16, 0);
        if (edit) edit(p);
        service->registerProgram(kObjectToken, p);
    }
    // Works whether the completion runs inside the call or later on another thread. The group is
    // entered before the call so that leave() has a match, and the completion leaves only after
    // its last write, so wait() returns with the outcome complete. The shared pointers keep both
    // objects alive for the completion.
    Outcome request(KLNFunction* objectFunction, bool tgCounts = false, bool grid = false, bool async = false)
    {
        auto o = std::make_shared<Outcome>();
        auto done = SysDispatchGroup::create();
        done->enter();
        factory->createUserOrPassthroughObjectProgramVariant(
            *descriptor, device.get(), 0, nullptr, nullptr, nullptr, {}, objectFunction, nullptr, tgCounts, grid, async,
            nullptr,
            [o, done](Tarn::HAL300::ObjectProgramVariant* v, Tarn::ReflectionKey, uint64_t e,
                      const std::optional<std::string>& m) {
                o->variant = v;
                o->error = e;
                o->message = m;
                ++o->calls;
                done->leave();
            });
        done->wait();
        return *o;
    }
    size_t compiles() const { return service->requestCount(Kind::Function); }

    Ref<TarnSorrelFamilyDevice> device;
    // Members are initialised in declaration order: the service and telemetry must stand before
    // `compiler`, which takes both, and `compiler` before `factory`, which keeps to its address.
    Ref<TarnCompilerCoreService> service = TarnCompilerCoreService::create();
    Tarn::UsageTelemetry telemetry;
    Tarn::Compiler compiler{makeRef<KLNCompiler>(service), nullptr, &telemetry};
    std::unique_ptr<UserCommonShaderFactory> factory = std::make_unique<UserCommonShaderFactory>(&compiler, 1, true);
    Ref<KLNFunction> function = makeRef<KLNFunction>();
    Ref<KLNMeshRenderPipelineDescriptor> descriptor = makeRef<KLNMeshRenderPipelineDescriptor>();
};

TEST_F(ObjectStage, UserObjectFunctionsCompileOncePerKey)
{
    registerObject([](TKCCannedProgram& p) { p.moduleProgram.flags[P::kTelemetryFlag] = true; });
    const Outcome first = request(function.get(), true, false, true);
    ASSERT_TRUE(first.variant);
    EXPECT_FALSE(first.variant->passthrough);
    // The first request was asynchronous and this one is not, yet the variant is the same: the
    // flag is not part of the key.
    EXPECT_EQ(request(function.get(), true, false).variant, first.variant);
    EXPECT_EQ(compiles(), 1u);
    EXPECT_EQ(telemetry.usage[0].load(), (1ull << 44) | (1ull << 56));

    // Custom border colours change the variant's binding remap, so they are part of the key.
    descriptor->setNeedsCustomBorderColorSamplers(true);
    EXPECT_NE(request(function.get(), true, false).variant, first.variant);
    // So are the mesh stage's needs.
    request(function.get(), true, true);
    // One compile for the first key, one for the border colour change and one for the added grid
    // need.
    EXPECT_EQ(compiles(), 3u);
}

TEST_F(ObjectStage, ReplyChecks)
{
    struct Row {
        const char* name;
        std::function<void(TKCCannedProgram&)> edit;
        bool icb;
        const char* message;
    };
    const Row rows[] = {
        {"second metadata section",
         [](TKCCannedProgram& p) { p.extraSections.push_back({"__GPU_METADATA_2", "__md", {1, 2, 3, 4}}); },
         false, "Internal error during function compilation"},
        {"not usable from indirect command buffers",
         [](TKCCannedProgram& p) { TarnTest::addDirectTexture(p.moduleProgram); }, true,
         "Object shader cannot be used with indirect command buffers"},
        {"stack one byte over", [](TKCCannedProgram& p) { p.moduleProgram.u32[P::kSpillBytes] = 261093; }, false,
         "Object function exceeds available stack space"},
        // Kind 64 writes driver words 4 and 5: past a one-word list.
        {"execute-indirect offsets past their list",
         [](TKCCannedProgram& p) {
             // An area of 4 bytes holds one word, while kind 64 needs two, so the second has no
             // place in the list.
             p.moduleProgram.u32[P::kDriverArgumentAreaSize] = 4;
             p.moduleProgram.tableVectors[P::kSpecialBindings] = {
                 TKCTableFields{.u8 = {{TKCMetadata::SpecialBinding::kKind, 64}}}};
         },
         true, "Internal error during function compilation"},
        // 257 words of execute-indirect uniform ABI (binding table field 1): the execute-indirect build is
        // abandoned and no program is placed.
        {"execute-indirect build abandoned", [](TKCCannedProgram& p) { p.moduleProgram.u32[1] = 257; }, true,
         "Internal error during function compilation"},
        {"threadgroup argument 35",
         [](TKCCannedProgram& p) {
             // One word is all kind 43 needs, so the list is long enough here and the refusal
             // comes from the value: 34 is the last argument accepted.
             p.moduleProgram.u32[P::kDriverArgumentAreaSize] = 4;
             p.moduleProgram.tableVectors[P::kSpecialBindings] = {TKCTableFields{
                 .u8 = {{TKCMetadata::SpecialBinding::kKind, 43}}, .i32 = {{TKCMetadata::SpecialBinding::kValue, 35}}}};
         },
         false, "Internal error during function compilation"},
    };
    uint64_t distinct = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        registerObject(r.edit);
        descriptor->setSupportIndirectCommandBuffers(r.icb);
        // A new thread limit per row changes the key, so each row gets its own reply and not the
        // failure remembered for the row before.
        descriptor->setMaxTotalThreadsPerObjectThreadgroup(++distinct);
        const Outcome o = request(function.get());
        EXPECT_FALSE(o.variant);
        EXPECT_EQ(o.error, 2u);
        EXPECT_EQ(o.message, std::optional<std::string>(r.message));
    }
}

TEST_F(ObjectStage, PassthroughProgramsAreSharedAndAtMostFour)
{
    // Indexed by the two needs: bit 0 is threadgroup counts, bit 1 is the grid. Round 0 records
    // the four variants, and round 1 must get the same pointers back.
    Tarn::HAL300::ObjectProgramVariant* seen[4] = {};
    for (unsigned round = 0; round < 2; ++round)
        for (unsigned needs = 0; needs < 4; ++needs) {
            // The caller's asynchronous flag does not matter: the completion has run when the call returns.
            const Outcome o = request(nullptr, needs & 1, needs & 2, true);
            ASSERT_TRUE(o.variant);
            EXPECT_TRUE(o.variant->passthrough);
            EXPECT_EQ(o.variant->name, "tkc.passthrough_object");
            if (round == 0) seen[needs] = o.variant;
            EXPECT_EQ(o.variant, seen[needs]);
        }
    // Eight requests, four programs. Both request kinds are added up, so the check holds whichever
    // of them the factory uses for its own programs.
    EXPECT_EQ(service->requestCount(Kind::Function) + service->requestCount(Kind::Driver), 4u);
}

}  // namespace

namespace {

// The driver's object programs are kept by the device's own factory; a variant holding the device would
// keep it alive after the application released it.
TEST_F(ObjectStage, DriverObjectVariantsDoNotHoldTheDevice)
{
    // This is the device's own factory, not the fixture's, since only a variant kept by the device
    // itself could close a reference cycle.
    Tarn::UserCommonShaderFactory& own = *device->_impl->_commonShaderFactory;
    // Taken before either variant exists, so a reference to the device kept by one of them shows
    // up in the final comparison, even if it is not in `retainedDevice`.
    const uint32_t before = device->retainCount();
    Tarn::HAL300::ObjectProgramVariant* passthrough = nullptr;
    own.createUserOrPassthroughObjectProgramVariant(
        *descriptor, device.get(), 0, nullptr, nullptr, nullptr, {}, nullptr, nullptr, true, false, false, nullptr,
        [&](Tarn::HAL300::ObjectProgramVariant* v, Tarn::ReflectionKey, uint64_t, const std::optional<std::string>&) {
            passthrough = v;
        });
    Tarn::HAL300::ObjectProgramVariant* tessellation = nullptr;
    own.createTessellationObjectProgramVariant(
        *makeRef<KLNRenderPipelineDescriptor>(), device.get(), 0, true,
        [&](Tarn::HAL300::ObjectProgramVariant* v, Tarn::ReflectionKey, uint64_t, const std::optional<std::string>&) {
            tessellation = v;
        });
    ASSERT_TRUE(passthrough);
    ASSERT_TRUE(tessellation);
    EXPECT_TRUE(passthrough->passthrough);
    EXPECT_FALSE(tessellation->passthrough);
    EXPECT_EQ(tessellation->name, "ms_tessellation_object");
    EXPECT_FALSE(passthrough->retainedDevice);
    EXPECT_FALSE(tessellation->retainedDevice);
    EXPECT_EQ(device->retainCount(), before);
}

}  // namespace

namespace {

// ---- The object variant made from a reply

namespace SB = TKCMetadata::SpecialBinding;
namespace OLS = TKCMetadata::ObjectLoadStage;
namespace BS = TKCMetadata::BackendStage;
namespace ML = TKCMetadata::ModuleLink;
using Tarn::HAL300::ObjectProgramVariant;

// `position` is the index of the first 32-bit word the binding writes in the driver list.
TKCTableFields specialBinding(uint8_t kind, int32_t value, uint32_t position)
{
    return TKCTableFields{.u8 = {{SB::kKind, kind}}, .i32 = {{SB::kValue, value}}, .u32 = {{SB::kPosition, position}}};
}

class ObjectVariantTest : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        device = createDevice();
        ASSERT_TRUE(device);
    }
    void TearDown() override
    {
        // The variants were constructed from the device's implementation, so they are destroyed
        // before the device reference is dropped.
        variants.clear();
        device = nullptr;
        DeviceTest::TearDown();
    }
    ObjectProgramVariant* make(TKCCannedProgram p, bool indirectCommandBuffers = false, bool passthrough = false)
    {
        if (p.code.empty()) p.code.assign(64, 0);
        // The bytes stay in the fixture for the whole test. When `images` grows, the inner vectors
        // are moved and their buffers stay where they are, so pointers into an earlier image
        // remain valid.
        images.push_back(TarnCompilerCoreService::buildReplyImage(p, "obj", {}, {}));
        TKCDeserializedReply reply;
        // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
        // returning void.
        EXPECT_TRUE(reply.deserialize(images.back().data(), images.back().size()));
        const Tarn::ProgramBindingRemap remap(reply, 7, false, false, nullptr, 0);
        variants.push_back(std::make_unique<ObjectProgramVariant>(*device->_impl, reply, "obj", remap, nullptr,
                                                                  indirectCommandBuffers, passthrough, nullptr));
        return variants.back().get();
    }
    ObjectProgramVariant* make(const TKCTableFields& binding, bool indirectCommandBuffers = false)
    {
        TKCCannedProgram p;
        p.moduleProgram = binding;
        return make(p, indirectCommandBuffers);
    }

    Ref<TarnSorrelFamilyDevice> device;
    std::vector<std::vector<uint8_t>> images;
    // Held by unique_ptr so that the raw pointers `make` returns stay valid when a later call
    // grows the vector.
    std::vector<std::unique_ptr<ObjectProgramVariant>> variants;
};

// Stage table field 2 in 32-bit words: the state-load programs' threadgroup memory in bytes, rounded
// up to 64 in the configuration word, and the reserved words rounded up to 4.
TEST_F(ObjectVariantTest, ConfigurationWordForStageWords)
{
    struct Case {
        uint32_t stageWords;
        uint32_t bytes;
        uint16_t enable, localMemorySize;
        uint32_t reservedWords;
    };
    // For 17 words: 17 * 4 = 68 bytes, which rounds up to 128 in the configuration word, and 17
    // rounds up to 20 reserved words. The 16-word row sits exactly on both boundaries and stays at
    // 64 and 16; with 0 words the enable bit is off too.
    const Case cases[] = {{0, 0, 0, 0, 0}, {1, 4, 1, 64, 4}, {16, 64, 1, 64, 16}, {17, 68, 1, 128, 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stageWords);
        TKCCannedProgram p;
        p.backendStage = TKCTableFields{.u32 = {{BS::kThreadgroupMemoryWords, c.stageWords}}};
        ObjectProgramVariant* v = make(p, true);
        ASSERT_TRUE(v->esl->executeIndirect.programAllocation);
        EXPECT_EQ(v->stage_memory_bytes, c.bytes);
        EXPECT_EQ(v->reserved_threadgroup_words, c.reservedWords);
        for (const Tarn::ESLStateLoadEncoderGen2* e : {&v->esl->encoder, v->esl->executeIndirect.encoder.get()}) {
            EXPECT_EQ(e->loadShader.speclm.localMemoryEnable, c.enable);
            EXPECT_EQ(e->loadShader.speclm.localMemorySize, c.localMemorySize);
        }
    }
}

// Launch words {R, U << 3, 0, flag 10 << 16} of both programs: binding table field 37 = 20 gives R = 6,
// field 31 = 18 gives U = 5.
TEST_F(ObjectVariantTest, LaunchWordsOfBothPrograms)
{
    TKCCannedProgram p;
    p.moduleProgram.u32[P::kThreadInvariantSpills] = 18;
    p.moduleProgram.u32[P::kBindingValue37] = 20;
    p.backendStage = TKCTableFields{.flags = {{BS::kFlag10, true}}};
    const ObjectProgramVariant* v = make(p, true);
    ASSERT_TRUE(v->finalized);
    // The second word is 5 << 3 = 0x28, and flag 10 gives 1 << 16 = 0x10000 in the fourth. Both
    // programs must carry the same words.
    EXPECT_EQ(v->main_load_shader_words, (std::array<uint32_t, 4>{6, 0x28, 0, 0x10000}));
    EXPECT_EQ(v->execute_indirect_load_shader_words, (std::array<uint32_t, 4>{6, 0x28, 0, 0x10000}));
    EXPECT_EQ(v->esl->executeIndirect.encoder->ldshdrForm, Tarn::LoadShaderEmitShort);
    // The code address is 2^36 above the allocation here. The plain variant below, with neither
    // the stage table nor indirect command buffers, uses the allocation's address as it is.
    EXPECT_EQ(v->code_address, v->code.allocation.gpuAddress + (uint64_t{1} << 36));
    // Without indirect command buffers: no execute-indirect copy and its words stay 0.
    p.backendStage.reset();
    const ObjectProgramVariant* plain = make(p);
    EXPECT_FALSE(plain->esl->executeIndirect.programAllocation);
    EXPECT_EQ(plain->main_load_shader_words, (std::array<uint32_t, 4>{6, 0x28, 0, 0}));
    EXPECT_EQ(plain->execute_indirect_load_shader_words, (std::array<uint32_t, 4>{}));
    EXPECT_EQ(plain->code_address, plain->code.allocation.gpuAddress);
}

TEST_F(ObjectVariantTest, LoadStageFigures)
{
    TKCCannedProgram p;
    p.objectLoadStage = TKCTableFields{.u32 = {{OLS::kPayloadLength, 256}, {OLS::kMaxTotalThreadsPerThreadgroup, 512}},
                                       .flags = {{OLS::kFlag5, true}}};
    p.objectLoadStageTables[OLS::kThreadgroupSize] = TKCTableFields{.u32 = {{0, 8}, {1, 4}, {2, 2}}};
    // Field 1 is left out on purpose: an absent field reads as 0, giving {16, 0, 1}.
    p.objectLoadStageTables[OLS::kRequiredThreadsPerThreadgroup] = TKCTableFields{.u32 = {{0, 16}, {2, 1}}};
    // Comes out as 32, so the length is rounded up and not passed through.
    p.moduleProgram.u32[P::kStaticThreadgroupMemoryBytes] = 17;
    const ObjectProgramVariant* v = make(p);
    EXPECT_EQ(v->threadgroup_size, (std::array<uint32_t, 3>{8, 4, 2}));
    EXPECT_EQ(v->required_threads_per_threadgroup, (std::array<uint32_t, 3>{16, 0, 1}));
    EXPECT_EQ(v->payload_length, 256u);
    EXPECT_EQ(v->declared_max_total_threads_per_threadgroup, 512u);
    EXPECT_EQ(v->max_total_threads_per_threadgroup, 512u);
    EXPECT_EQ(v->static_threadgroup_memory_length, 32u);
    EXPECT_TRUE(v->load_stage_flag_5);
    // Without a load stage table: zeros, and 1024 threads.
    const ObjectProgramVariant* bare = make(TKCCannedProgram{});
    EXPECT_EQ(bare->threadgroup_size, (std::array<uint32_t, 3>{}));
    EXPECT_EQ(bare->payload_length, 0u);
    EXPECT_EQ(bare->declared_max_total_threads_per_threadgroup, 0u);
    // The declared limit stays 0 while the effective one falls back to 1024; with 512 declared, as
    // above, both are 512.
    EXPECT_EQ(bare->max_total_threads_per_threadgroup, 1024u);
}

TEST_F(ObjectVariantTest, KindTables)
{
    struct Case {
        uint8_t kind;
        uint32_t value;
        std::vector<uint32_t> words;           // argument-table words (section in bits 29-31)
        std::vector<uint32_t> executeIndirect;  // driver execute-indirect offsets
    };
    // In 0x40000024 the top three bits are section 2 and the rest is offset 36. The
    // execute-indirect offset is the same word without its section bits in every row but kind 43:
    // there value 2 gives word 166 + 2 = 168 in one list and 0x80000002 in the other. Kinds 120
    // and 72 write nothing. The two kind-93 rows differ only in the upper half of the value, which
    // decides the word.
    const Case cases[] = {
        {11, 1, {0x40000024, 0x40000025, 0x40000026, 0x40000027}, {36, 37, 38, 39}},
        {12, 1, {0x40000020, 0x40000021, 0x40000022, 0x40000023}, {32, 33, 34, 35}},
        {13, 5, {0x400000A8}, {0xA8}}, {17, 0, {0x4000000A}, {10}}, {62, 0, {0x4000000B}, {11}},
        {43, 2, {168}, {0x80000002}},
        {64, 0, {4, 5}, {4, 5}}, {84, 0, {237}, {237}}, {111, 0, {236}, {236}},
        {93, 0x00400005, {0}, {0}}, {93, 0x00300005, {0x400000AC}, {0xAC}},
        {97, 0, {0x4000000E, 0x4000000F}, {14, 15}}, {98, 1, {0x60000008, 0x60000009}, {8, 9}}, {113, 1, {0x60000008}, {8}},
        {109, 3, {0xC0000006}, {6}}, {110, 3, {0xC0000007}, {7}}, {131, 3, {0x80000003}, {3}},
        {118, 0, {6, 7}, {6, 7}}, {119, 0, {8, 9}, {8, 9}},
        {120, 0, {}, {}}, {72, 0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.kind));
        std::array<Tarn::DriverArgumentOffset, 4> out{};
        Tarn::ThreadgroupMemoryIndexList indices;
        ASSERT_TRUE(ObjectProgramVariant::offsetForConstantType(out, c.kind, c.value, indices));
        std::vector<uint32_t> written;
        for (size_t i = 0; i < c.words.size(); ++i) written.push_back(out[i].word);
        EXPECT_EQ(written, c.words);
        // Kind 43 alone records its value in the index list; for the other kinds the list must
        // stay empty.
        EXPECT_EQ(indices.list(), c.kind == 43 ? std::vector<uint32_t>{c.value} : std::vector<uint32_t>{});
        const Tarn::DriverEIOffsetWords ei =
            ObjectProgramVariant::executeIndirectOffsetForConstantType(c.kind, static_cast<int32_t>(c.value));
        EXPECT_EQ(std::vector<uint32_t>(ei.words.begin(), ei.words.begin() + ei.count), c.executeIndirect);
    }
}

// Through the reply: a kind-13 binding with value -1 writes no word in either list; kind 43 with value 2
// writes driver word 168 and lists argument 2.
TEST_F(ObjectVariantTest, SpecialBindingsOfTheReply)
{
    TKCTableFields f;
    // 12 bytes make a list of three words. Kind 13 sits at position 0, and the two words of kind
    // 64 at position 1 fill the rest exactly, so nothing runs past the end.
    f.u32[P::kDriverArgumentAreaSize] = 12;
    f.tableVectors[P::kSpecialBindings] = {specialBinding(13, -1, 0), specialBinding(43, 2, 1), specialBinding(64, 0, 1)};
    // Kind 64's two words at position 1 overwrite kind 43's word in the list.
    const ObjectProgramVariant* v = make(f, true);
    ASSERT_TRUE(v->finalized);
    ASSERT_FALSE(v->gather.malformed);
    EXPECT_EQ(gatheredEntryWords(v->gather.driver_gatherer), (std::vector<uint32_t>{0, 4, 5}));
    // Argument 2 is still listed although its word in the driver list was overwritten: the index
    // list is filled separately.
    EXPECT_EQ(v->globalBindings.threadgroup_memory_indices.list(), std::vector<uint32_t>{2});
    TKCCannedProgram p{.code = std::vector<uint8_t>(64, 0)};
    p.moduleProgram = f;
    images.push_back(TarnCompilerCoreService::buildReplyImage(p, "obj", {}, {}));
    TKCDeserializedReply reply;
    ASSERT_TRUE(reply.deserialize(images.back().data(), images.back().size()));
    const auto list = ObjectProgramVariant::driverEIOffsets(reply);
    ASSERT_TRUE(list);
    // The unwritten first word shows as 0x3FFFFFFF in this list, where the gatherer above shows 0.
    EXPECT_EQ(*list, (std::vector<uint32_t>{0x3FFFFFFF, 4, 5}));
    EXPECT_TRUE(ObjectProgramVariant::replyFits(reply, true));
}

// A pass-through variant is not prepared for linking nor relocated, but has its visible functions and is
// finalized like the others.
TEST_F(ObjectVariantTest, PassThroughWithoutLinkInformation)
{
    TKCCannedProgram p;
    p.link.moduleLink.strings[ML::kLinkName] = "obj_entry";
    p.link.visibleFunctions = {"helper"};
    p.link.visibleFunctionOffsets = {16};
    // The same reply is used for both passes, so the differences in link name and relocation come
    // from the flag alone.
    for (const bool passthrough : {true, false}) {
        SCOPED_TRACE(passthrough);
        const ObjectProgramVariant* v = make(p, false, passthrough);
        EXPECT_EQ(v->passthrough, passthrough);
        EXPECT_EQ(v->linkInfo.name, passthrough ? "" : "obj_entry");
        EXPECT_EQ(v->internalRelocationsApplied, !passthrough);
        EXPECT_EQ(v->visibleFunctions.getVisibleFunctionOffset("helper"), v->code_address + 16);
        EXPECT_TRUE(v->finalized);
    }
}

// A shader that binds buffer bind point 59 or 60 waits for pipeline creation to finalize it.
TEST_F(ObjectVariantTest, ShadersBindingLinkedBuffersWaitForPipelineCreation)
{
    struct Case {
        int32_t bindPoint;
        bool deferred;
    };
    // The neighbours 58 and 61 are included to show that only 59 and 60 defer finalizing.
    for (const Case c : {Case{59, true}, Case{60, true}, Case{58, false}, Case{61, false}}) {
        SCOPED_TRACE(c.bindPoint);
        TKCTableFields f;
        f.u32[P::kBindingValue37] = 4;  // R = 1 + 1
        addDirectBuffer(f, c.bindPoint);
        ObjectProgramVariant* v = make(f);
        EXPECT_EQ(v->needsRuntimeState(), c.deferred);
        EXPECT_EQ(v->finalized, !c.deferred);
        if (!c.deferred) continue;
        Tarn::DynamicLoader::RuntimeState s;
        // Bit 3 stands for threadgroup argument 3, which must turn up in the index list after
        // finalizing.
        s.global_binding_table_layout.global_binding_tgbuffers = 1u << 3;
        ASSERT_TRUE(v->updateWithRuntimeState(s));
        EXPECT_TRUE(v->binding_remap);
        // The update alone writes no launch words and keeps the binding remap, because finalize()
        // still needs it. finalize() then fills the words and lets the remap go.
        EXPECT_EQ(v->main_load_shader_words, (std::array<uint32_t, 4>{}));
        v->finalize();
        EXPECT_TRUE(v->finalized);
        EXPECT_FALSE(v->binding_remap);
        EXPECT_EQ(v->main_load_shader_words[0], 2u);
        EXPECT_EQ(v->globalBindings.threadgroup_memory_indices.list(), std::vector<uint32_t>{3});
    }
}

// Linked code binding threadgroup argument 35 or above is refused and merges nothing.
TEST_F(ObjectVariantTest, LinkedThreadgroupArgumentsPast34AreRefused)
{
    ObjectProgramVariant* v = make(TKCTableFields{});
    Tarn::DynamicLoader::RuntimeState s;
    // Set along with the refused argument so that a partial merge would show: after the refusal
    // this figure must still be 0, as must the mask.
    s.total_ipr_buffer_bytes = 40;
    s.global_binding_table_layout.global_binding_tgbuffers = uint64_t{1} << 40;
    EXPECT_FALSE(v->updateWithRuntimeState(s));
    EXPECT_EQ(v->globalBindings.masks[4], 0u);
    EXPECT_EQ(v->loadShaderFigures.iprBufferBytes, 0u);
    // Bit 34 is the highest accepted. The same variant takes it after the refusal, so a refused
    // update does not spoil later ones.
    s.global_binding_table_layout.global_binding_tgbuffers = uint64_t{1} << 34;
    EXPECT_TRUE(v->updateWithRuntimeState(s));
    // Repeating the update with the same state must succeed and add nothing: the lists below hold
    // argument 34 once.
    EXPECT_TRUE(v->updateWithRuntimeState(s));
    EXPECT_EQ(gatheredEntryWords(v->globalBindings.gatherer), std::vector<uint32_t>{200});  // 166 + 34
    EXPECT_EQ(v->globalBindings.threadgroup_memory_indices.list(), std::vector<uint32_t>{34});
}

}  // namespace
