// Fragment keys as the factory derives them, read back from the serialised key stream: words 2-19 are
// the fragment context state, words 22-31 the draw-buffer state.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/kiln/dictionary.h"
#include "platform/kiln/mesh_render_pipeline_descriptor.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "programs/user_program_key_factory.h"
#include "tests/device/device_fixture.h"
#include "tests/programs/key_test_support.h"

namespace {

using namespace Tarn;
using TarnTest::streamOf;

constexpr KLNPixelFormat kRGBA8 = 70;
// Word indices in the case tables count from here: context word 17 is stream word 2 + 17 = 19.
constexpr size_t kCS = 2;   // first word of the context state
constexpr size_t kDS = 22;  // first word of the draw-buffer state
// Context-state word indices.
constexpr size_t kFragmentState = 0, kMaskLow = 2, kMaskHigh = 3, kMutableLow = 4, kMutableHigh = 5, kBlend0 = 6,
                 kPcf = 14, kCommon = 15, kRemap = 16, kFlags = 17;
// Words 0-7 hold one word for each draw buffer; the shared state follows at 8, which is stream
// word 22 + 8 = 30.
constexpr size_t kDsState = 8;

// Bit 30 (soft-fault optimisation off) is set on every device created with out-of-bounds faults.
constexpr uint32_t kCommonDefault = 0x40000000;

// Takes the render descriptor type, so a mesh descriptor has to go to the factory directly. The
// key is made with empty framework data and a null varyings pointer.
std::vector<uint32_t> keyStream(const KLNRenderPipelineDescriptor& d, FragmentKeyDeviceState device = {},
                                uint64_t options = 0)
{
    return streamOf(UserProgramKeyFactory::CreateFragmentProgramKey(d, device, options, {}, {}, nullptr));
}

// Setting a pixel format is what makes an attachment count: one without a format gets no blend or
// mask bits. The reference is to the descriptor's own attachment, so later setters still change
// the key made from d.
KLNRenderPipelineColorAttachmentDescriptor& attachment(KLNRenderPipelineDescriptor& d, size_t n,
                                                       KLNPixelFormat format = kRGBA8)
{
    auto* a = d.colorAttachments()->objectAtIndexedSubscript(n);
    a->setPixelFormat(format);
    return *a;
}

// setUp edits a fresh descriptor, device state and option word in place. Words that a case does
// not list are not compared, so an empty map says nothing about that record.
struct Case {
    std::string name;
    std::function<void(KLNRenderPipelineDescriptor&, FragmentKeyDeviceState&, uint64_t&)> setUp;
    std::map<size_t, uint32_t> cs;  // context-state words that must hold these values
    std::map<size_t, uint32_t> ds;  // draw-buffer words
};

TEST(FragmentKeyFactory, KeyWordsFromDescriptorsAndDevices)
{
    const std::vector<Case> cases = {
        {"no attachments",
         [](auto&, auto&, auto&) {},
         {{kFragmentState, 0}, {kMaskLow, 0}, {kMaskHigh, 0}, {kBlend0, 0}, {kBlend0 + 7, 0}, {kCommon, kCommonDefault},
          {kRemap, 0x76543210}, {kFlags, 0}},
         // Nothing placed: minimum image block of 8 bytes, spilling known to be off.
         {{0, 0}, {kDsState, 0x00408000}}},
        {"one blended RGBA8 attachment",
         [](auto& d, auto&, auto&) {
             // The mask word has a byte for each channel and, in it, a bit for each attachment:
             // attachment 0 with four channels is 0x01010101. The low byte 0x83 of draw-buffer
             // word 0 is class 3 plus 4 components shifted left by 5.
             auto& a = attachment(d, 0);
             a.setBlendingEnabled(true);
             a.setSourceRGBBlendFactor(KLNBlendFactorSourceAlpha);
             a.setDestinationRGBBlendFactor(KLNBlendFactorOneMinusSourceAlpha);
         },
         {{kMaskLow, 0x01010101}, {kMaskHigh, 0}, {kBlend0, 0x0361118B}},
         // Class 3, 4 components at offset 0, known on the image block; one enabled buffer, 8 bytes.
         {{0, 0x00100083}, {1, 0}, {kDsState, 0x00408001}}},
        {"stateless override 1 defers blending and masks",
         [](auto& d, auto& dev, auto&) {
             // Attachment 1 has no format, so its blend word stays 0 while attachment 0 gets the
             // deferred word. The open mask is bit 0 of the high mask word, with the channel bits
             // clear. The override value sits from bit 14 of the flags: 1 << 14 is 0x4000. The low
             // byte 0x17 of the draw-buffer words is format 23.
             attachment(d, 0);
             dev.statelessPSOOverride = 1;
         },
         {{kMaskLow, 0}, {kMaskHigh, 0x1}, {kBlend0, 0x08000001}, {kBlend0 + 1, 0}, {kFlags, 0x4000}},
         // All eight formats unknown, 16 bytes each; offsets undetermined after the first.
         {{0, 0x00100017}, {1, 0x001FF017}, {7, 0x001FF017}, {kDsState, 0x005FF0FF}}},
        {"stateless override 2 defers blending and keeps masks",
         [](auto& d, auto& dev, auto&) {
             // Red is the lowest byte of the mask word, so attachment 0 with red alone gives
             // 0x00000001. The override puts 2 << 14 = 0x8000 in the flags.
             attachment(d, 0).setWriteMask(KLNColorWriteMaskRed);
             dev.statelessPSOOverride = 2;
         },
         {{kMaskLow, 0x00000001}, {kMaskHigh, 0}, {kBlend0, 0x08000001}, {kFlags, 0x8000}},
         {}},
        {"late-bound render-target override",
         [](auto& d, auto& dev, auto&) {
             attachment(d, 0);
             dev.lateBoundRenderTargetOverride = 3;
         },
         // Only bit 0 of the override reaches the key; 3 is not 1, so formats stay bound.
         {{kFlags, 0x10000}},
         {{0, 0x00100083}}},
        {"late-bound render-target override 1 makes offsets undetermined",
         [](auto& d, auto& dev, auto&) {
             attachment(d, 0);
             // The flags match those of override 3; the draw-buffer words tell the two apart.
             // Against 0x00100083 the offset field in bits 12-19 is all ones, and so are bits
             // 12-20 of the state word, where a bound layout has 8.
             dev.lateBoundRenderTargetOverride = 1;
         },
         {{kFlags, 0x10000}},
         {{0, 0x001FF083}, {kDsState, 0x005FF001}}},
        {"sample coverage 0.5",
         [](auto& d, auto&, auto&) { d.setSampleCoverage(0.5f); },
         {{kFragmentState, 0x4}},
         {}},
        {"sample coverage 0.5 in OpenGL mode",
         [](auto& d, auto&, auto&) {
             d.setOpenGLModeEnabled(true);
             d.setSampleCoverage(0.5f);
         },
         {{kFragmentState, 0x4}, {kFlags, 0x2}},
         {}},
        {"inverted coverage 0 in OpenGL mode",
         [](auto& d, auto&, auto&) {
             // The result is 0x8 alone: the invert bit is set, and the 0x4 of the 0.5 cases stays
             // clear, since an inverted 0.0 counts as full coverage.
             d.setOpenGLModeEnabled(true);
             d.setSampleCoverageInvert(true);
             d.setSampleCoverage(0.0f);
         },
         {{kFragmentState, 0x8}},
         {}},
        {"inverted coverage outside OpenGL mode",
         [](auto& d, auto&, auto&) {
             d.setSampleCoverageInvert(true);
             d.setSampleCoverage(0.0f);
         },
         // The invert bit is OpenGL-only, and 0.0 differs from full coverage.
         {{kFragmentState, 0x4}},
         {}},
        {"NaN coverage",
         [](auto& d, auto&, auto&) { d.setSampleCoverage(std::nanf("")); },
         {{kFragmentState, 0x4}},
         {}},
        {"partial sample mask",
         [](auto& d, auto&, auto&) { d.setSampleMask(0x7); },
         {{kFragmentState, 0x4}},
         {}},
        {"alpha to coverage and one, point smoothing",
         [](auto& d, auto&, auto&) {
             // Three switches set four bits (0, 1, 16 and 18), so at least one of them is recorded
             // in more than one place.
             d.setAlphaToCoverageEnabled(true);
             d.setAlphaToOneEnabled(true);
             d.setPointSmoothEnabled(true);
         },
         {{kFragmentState, 0x00050003}},
         {}},
        {"maxNumRegisters 70000 keeps its low 16 bits",
         [](auto& d, auto&, auto&) {
             // 70000 - 65536 = 4464, which is stored from bit 10. The excess is dropped without an
             // error, so 70000 and 4464 give the same common word.
             d.setDriverCompilerOptions(makeRef<KLNDictionary>(KLNDictionary::Entries{{"maxNumRegisters", 70000}}));
         },
         {{kCommon, kCommonDefault | 4464u << 10}},
         {}},
        {"fragment buffers 0 and 30 mutable",
         [](auto& d, auto&, auto&) {
             d.fragmentBuffers()->objectAtIndexedSubscript(0)->setMutability(KLNMutabilityMutable);
             d.fragmentBuffers()->objectAtIndexedSubscript(30)->setMutability(KLNMutabilityMutable);
             // Buffer 31 leaves no trace: bit 31 of the low word and the whole high word stay
             // clear, while buffers 0 and 30 set bits 0 and 30.
             d.fragmentBuffers()->objectAtIndexedSubscript(31)->setMutability(KLNMutabilityMutable);
         },
         {{kMutableLow, 0x40000001}, {kMutableHigh, 0}},
         {}},
        {"device, options and descriptor switches",
         [](auto& d, auto& dev, auto& options) {
             // Bit 30 of the common word, present in kCommonDefault, is clear in the expected
             // 0x04000209: this combination of switches turns it off.
             dev.shaderDebugInfoCaching = true;
             dev.deviceCreationFlags = 0x2 | 0x400;
             options = 0x40000 | 0x200000 | 0x1000000;
             d.setNeedsCustomBorderColorSamplers(true);
             d.setTextureWriteRoundingMode(2);
             d.setSupportAddingFragmentBinaryFunctions(true);
             // A render descriptor with a mesh function carries the mesh flag too: it is the 0x100
             // in the expected 0x1EC.
             d.setMeshFunction(makeRef<KLNFunction>());
             d.setFragmentDepthCompareClampMask(0x80000005);
         },
         {{kCommon, 0x04000209}, {kFlags, 0x1EC}, {kPcf, 0x80000005}},
         {}},
        {"texture-write rounding mode 3 is not passed on",
         [](auto& d, auto&, auto&) { d.setTextureWriteRoundingMode(3); },
         {{kFlags, 0}},
         {}},
        {"colour attachment mapping state 1 leaves targets to the shader",
         [](auto& d, auto&, auto&) { d.setColorAttachmentMappingState(1); },
         {{kRemap, 0xFFFFFFFF}},
         {}},
        {"colour attachment mapping state 4",
         [](auto& d, auto&, auto&) { d.setColorAttachmentMappingState(4); },
         {{kRemap, 0xFFFFFFFF}},
         {}},
        {"colour attachment mapping state 2 keeps the identity",
         [](auto& d, auto&, auto&) { d.setColorAttachmentMappingState(2); },
         {{kRemap, 0x76543210}},
         {}},
        {"4x multisampling with a logical-translator strategy",
         [](auto& d, auto& dev, auto&) {
             attachment(d, 0);
             d.setSampleCount(4);
             // Strategy 7 does not survive multisampling with an enabled target: it becomes 1, and
             // 1 << 20 is 0x00100000. Four samples put their power of two, 2, in both 2-bit sample
             // fields: 0x00408001 | 0xA00 = 0x00408A01.
             dev.pridAllocationStrategy = 7;
         },
         // Conservative acquire (1) in bits 20-22.
         {{kFragmentState, 0x00100000}},
         {{kDsState, 0x00408A01}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = makeRef<KLNRenderPipelineDescriptor>();
        FragmentKeyDeviceState device;
        uint64_t options = 0;
        c.setUp(*d, device, options);
        const std::vector<uint32_t> s = keyStream(*d, device, options);
        // The highest word read below is 22 + 8 = 30, so this bound of 32 keeps the indexing in
        // range. A failure ends the test, and the remaining cases do not run.
        ASSERT_GE(s.size(), kDS + 10);
        // The two headers are compared first because the table indices mean something only if both
        // records start where kCS and kDS say.
        EXPECT_EQ(s[1], (21u << 8) | _TKCFragmentContextStateSorrel::recordToken) << "context-state record";
        EXPECT_EQ(s[21], (33u << 8) | _TKCDrawBufferState::recordToken) << "draw-buffer record";
        for (const auto& [word, value] : c.cs) EXPECT_EQ(s[kCS + word], value) << "context word " << word;
        for (const auto& [word, value] : c.ds) EXPECT_EQ(s[kDS + word], value) << "draw-buffer word " << word;
    }
}

TEST(FragmentKeyFactory, FrameworkDataVaryingsAndOptionsOutsideTheStream)
{
    auto d = makeRef<KLNRenderPipelineDescriptor>();
    d->setSupportIndirectCommandBuffers(true);
    const std::vector<uint8_t> data = {1, 2, 3};
    const VertexProgramVaryings vv{"sem", "ty"};
    FragmentProgramKey plain =
        UserProgramKeyFactory::CreateFragmentProgramKey(*d, FragmentKeyDeviceState{}, 0xFFFFFFFFFFFFFFFFull, {}, data, &vv);
    EXPECT_TRUE(plain.fragment_buffer_desc.empty()) << "framework data is kept only in OpenGL mode";
    // All 64 option bits go in, and bits 18, 30 and 31 are what the key keeps.
    EXPECT_EQ(plain.non_reflection_pipeline_options, 0xC0040000u);
    EXPECT_TRUE(plain.supportIndirectCommandBuffers);
    EXPECT_EQ(plain.vv, vv);

    d->setOpenGLModeEnabled(true);
    FragmentProgramKey gl = UserProgramKeyFactory::CreateFragmentProgramKey(*d, FragmentKeyDeviceState{}, 0, {}, data, nullptr);
    EXPECT_EQ(gl.fragment_buffer_desc, std::string("\x01\x02\x03", 3));
    EXPECT_TRUE(gl.vv.varying_semantics.empty());
}

TEST(FragmentKeyFactory, MeshDescriptorsGiveTheSameWords)
{
    auto mesh = makeRef<KLNMeshRenderPipelineDescriptor>();
    auto render = makeRef<KLNRenderPipelineDescriptor>();
    // Both descriptors are set up through their common base, so a difference in the words can come
    // only from how the factory treats the two types.
    for (KLNRenderPipelineDescriptorCommon* d : {static_cast<KLNRenderPipelineDescriptorCommon*>(mesh.get()),
                                                 static_cast<KLNRenderPipelineDescriptorCommon*>(render.get())}) {
        d->colorAttachments()->objectAtIndexedSubscript(1)->setPixelFormat(kRGBA8);
        d->setMeshFunction(makeRef<KLNFunction>());
        d->setRasterSampleCount(2);
        d->setColorSampleCount(2);
    }
    const auto fromMesh =
        streamOf(UserProgramKeyFactory::CreateFragmentProgramKey(*mesh, FragmentKeyDeviceState{}, 0, {}, {}, nullptr));
    const auto fromRender = keyStream(*render);
    EXPECT_EQ(fromMesh, fromRender);
    // Attachment 1 only, two samples; the mesh shader flag.
    EXPECT_EQ(fromMesh[kDS + 1], 0x00100083u);
    // Attachment 1 is enabled bit 1, and two samples store 1 in both sample fields: 0x00408000 |
    // 0x500 | 0x02.
    EXPECT_EQ(fromMesh[kDS + kDsState], 0x00408502u);
    EXPECT_EQ(fromMesh[kCS + kFlags], 0x100u);
}

TEST(FragmentKeyFactory, OverrideWindowsFromTheEnvironment)
{
    TarnTest::ScopedEnv env{{"TKC_MIN_STATELESS_PSO_OVERRIDE", "5"},
                            {"TKC_MAX_LBRT_OVERRIDE", "2"},
                            {"TKC_MIN_PRID_STRATEGY_OVERRIDE", "not a number"},
                            {"TKC_MAX_PRID_STRATEGY_OVERRIDE", nullptr}};
    // Reads the environment at this call, whereas fragmentKeyOverrideWindows() holds the values
    // fixed for the process.
    const FragmentKeyOverrideWindows w = FragmentKeyOverrideWindows::fromEnvironment();
    EXPECT_EQ(w.minStateless, 5u);
    EXPECT_EQ(w.maxStateless, ~0ull);
    EXPECT_EQ(w.maxLBRT, 2u);
    EXPECT_EQ(w.minPridOverride, 0u) << "an unreadable bound keeps its default";
    const FragmentKeyDeviceState device{2, 1, 7, false, 0};
    struct Row {
        uint64_t request;
        uint32_t stateless, lbrt, prid;
    };
    // The lower bound is inclusive and the upper exclusive: the stateless override with minimum 5
    // is off at request 4 and on at 5, the late-bound one with maximum 2 is on at 1 and off at 2.
    // The last request, ~0 - 1, still lies below the default maximum ~0.
    for (const Row& r : {Row{0, 0, 1, 7}, Row{1, 0, 1, 7}, Row{2, 0, 0, 7}, Row{4, 0, 0, 7}, Row{5, 2, 0, 7},
                         Row{~0ull - 1, 2, 0, 7}}) {
        const FragmentKeyDeviceState e = w.effective(r.request, device);
        EXPECT_EQ(e.statelessPSOOverride, r.stateless) << r.request;
        EXPECT_EQ(e.lateBoundRenderTargetOverride, r.lbrt) << r.request;
        EXPECT_EQ(e.pridAllocationStrategy, r.prid) << r.request;
    }
}

// The process-wide windows are read before the first key: the first five keys of this process (a test
// runs in its own process) carry no stateless override, later ones the device's.
TEST(FragmentKeyFactory, FirstFiveKeysOfTheProcessIgnoreTheStatelessOverride)
{
    TarnTest::ScopedEnv env{{"TKC_MIN_STATELESS_PSO_OVERRIDE", "5"}};
    // This call fixes the windows if nothing has read them yet, so the variable must be set before
    // it. The loop below counts on key numbers starting at 0, which holds only when no key was
    // made earlier.
    if (fragmentKeyOverrideWindows().minStateless != 5) GTEST_SKIP() << "keys were made earlier in this process";
    auto d = makeRef<KLNRenderPipelineDescriptor>();
    FragmentKeyDeviceState device;
    device.statelessPSOOverride = 2;
    for (unsigned i = 0; i < 7; ++i)
        EXPECT_EQ(keyStream(*d, device)[kCS + kFlags], i < 5 ? 0u : 0x8000u) << "key " << i;
}

TEST(FragmentKeyFactory, ConcurrentRequestsGetDistinctNumbers)
{
    constexpr unsigned kThreads = 4, kPerThread = 200;
    // Sized before the threads start: each thread appends to its own inner vector, so no lock is
    // needed as long as the outer one does not grow.
    std::vector<std::vector<uint64_t>> seen(kThreads);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (unsigned i = 0; i < kPerThread; ++i) seen[t].push_back(nextFragmentKeyRequest());
        });
    for (auto& th : threads) th.join();
    std::vector<uint64_t> all;
    for (auto& s : seen) all.insert(all.end(), s.begin(), s.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    // 800 distinct numbers that span 799 leave no gap, as 7 to 806 would. This needs nothing else
    // to draw numbers while the threads run.
    EXPECT_EQ(all.back() - all.front(), kThreads * kPerThread - 1);
}

class FragmentKeyDevice : public TarnTest::DeviceTest {};

// The device's debug settings become the key's stateless, late-bound and primitive-ID overrides.
TEST_F(FragmentKeyDevice, DeviceSettingsMapToTheThreeOverrides)
{
    TarnTest::ScopedEnv env{{"TKC_STATELESS_PSO_PROTOTYPE", "partialcall"}, {"TKC_RTV", "translator"}};
    Ref<TarnSorrelFamilyDevice> device = createDevice();
    ASSERT_TRUE(device);
    device->setShaderDebugInfoCaching(true);
    // The result is a snapshot, so the caching switch has to be set on the device before this
    // call.
    const FragmentKeyDeviceState s = fragmentKeyDeviceState(*device);
    EXPECT_EQ(s.statelessPSOOverride, 2u);
    EXPECT_EQ(s.lateBoundRenderTargetOverride, 1u);
    EXPECT_EQ(s.pridAllocationStrategy, 2u);
    EXPECT_TRUE(s.shaderDebugInfoCaching);
    EXPECT_EQ(s.deviceCreationFlags, device->deviceCreationFlags());
}

}  // namespace
