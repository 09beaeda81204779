// User object keys as the factory derives them, read back from the serialised stream (context state at
// words 2-9: mutable buffers, pcf, common, flags, thread limit, payload length).
#include <gtest/gtest.h>

#include "platform/kiln/dictionary.h"
#include "platform/kiln/mesh_render_pipeline_descriptor.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "programs/user_program_key_factory.h"
#include "tests/programs/key_test_support.h"

namespace {

using namespace Tarn;
using TarnTest::streamOf;

TEST(ObjectKeyFactory, KeyWordsFromAMeshDescriptor)
{
    auto d = makeRef<KLNMeshRenderPipelineDescriptor>();
    d->objectBuffers()->objectAtIndexedSubscript(2)->setMutability(KLNMutabilityMutable);
    d->setMaxTotalThreadsPerObjectThreadgroup(64);
    d->setPayloadMemoryLength(1024);
    d->setMaxVertexAmplificationCount(2);
    d->setNeedsCustomBorderColorSamplers(true);
    d->setSupportAddingObjectBinaryFunctions(true);
    d->setSupportIndirectCommandBuffers(true);
    d->setDriverCompilerOptions(makeRef<KLNDictionary>(KLNDictionary::Entries{{"maxNumRegisters", 3}}));
    FragmentKeyDeviceState device;
    device.shaderDebugInfoCaching = true;
    const ObjectProgramKey key = UserProgramKeyFactory::CreateObjectProgramKey(*d, device, 0xFFFFFFFFull | 0x40000 | 0x1000000,
                                                                               {}, {}, true, false);
    const auto s = streamOf(key);
    ASSERT_GE(s.size(), 10u);
    EXPECT_EQ(s[2], 0x4u);  // buffer 2 mutable
    EXPECT_EQ(s[3], 0u);
    EXPECT_EQ(s[4], 0u);    // pcf
    // Statistics, instrumentation, binary functions, 3 registers, debug info, soft-fault optimisation off.
    EXPECT_EQ(s[5], 0x44000E09u);
    // Custom border colour, thread-group counts needed, amplification 2.
    EXPECT_EQ(s[6], 0x13u);
    EXPECT_EQ(s[7], 64u);
    EXPECT_EQ(s[8], 1024u);
    EXPECT_EQ(key.non_reflection_pipeline_options, 0xC00C0000u);
    EXPECT_TRUE(key.getSupportIndirectCommandBuffers());
}

// Two pipelines that differ only in custom border colours must not share an object variant.
TEST(ObjectKeyFactory, CustomBorderColoursSeparateKeys)
{
    auto plain = makeRef<KLNRenderPipelineDescriptor>();
    auto custom = makeRef<KLNRenderPipelineDescriptor>();
    custom->setNeedsCustomBorderColorSamplers(true);
    const ObjectProgramKey a = UserProgramKeyFactory::CreateObjectProgramKey(*plain, {}, 0, {}, {}, false, true);
    const ObjectProgramKey b = UserProgramKeyFactory::CreateObjectProgramKey(*custom, {}, 0, {}, {}, false, true);
    EXPECT_FALSE(a == b);
    EXPECT_EQ(streamOf(a)[6], 0xCu);  // grid position needed, amplification 1
    EXPECT_EQ(streamOf(b)[6], 0xDu);
    EXPECT_EQ(streamOf(a)[8], 0u) << "a render descriptor records no payload";
}

}  // namespace
