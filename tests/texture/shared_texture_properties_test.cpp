// Texture layouts made by the device and the shared-surface properties derived from them: a surface
// created with those properties carries a texture that shares the compressed layout.
#include <gtest/gtest.h>

#include "platform/kiln/mutable_dictionary.h"
#include "platform/plinth/plinth.h"
#include "texture/texture_layout.h"
#include "texture_object_fixture.h"

namespace TarnTest {
namespace {

// Adds nothing to its base; it gives these tests a suite name of their own.
class SharedTexturePropertiesTest : public TextureObjectTest {};

TEST_F(SharedTexturePropertiesTest, TheLayoutFactoryMakesALayoutOfTheDescriptor)
{
    const KLNTextureDescriptor d = desc2D(70, 64, 64);
    Ref<Tarn::TarnTextureLayout> layout = device->newTextureLayoutWithDescriptor_isHeapOrBufferBacked(d, true);
    ASSERT_TRUE(layout);
    // 64 x 64 texels of 4 bytes at least.
    EXPECT_GE(layout->size(), 16384u);
    // The descriptor's dimensions must reach the implementation object, not just its total size.
    EXPECT_EQ(layout->impl()->width, 64u);
    KLNTextureDescriptor invalid = d;
    // Pixel format 0 has no table entry, so no layout may be returned.
    invalid.pixelFormat = 0;
    EXPECT_FALSE(device->newTextureLayoutWithDescriptor_isHeapOrBufferBacked(invalid, true));
}

TEST_F(SharedTexturePropertiesTest, ASurfaceMadeWithThePropertiesSharesTheTexturesLayout)
{
    KLNTextureDescriptor d = desc2D(70, 64, 64);
    d.compressionMode = 2;
    Ref<KLNMutableDictionary> properties = device->copyPlinthSharedTextureProperties(d);
    ASSERT_TRUE(properties);
    // Order is compared too: the allocation size comes first, the compression mode second, and no
    // further key is allowed.
    ASSERT_EQ(properties->keysInInsertionOrder(), (std::vector<std::string>{kPlinthAllocSize, "kTarnCompressionMode"}));
    const KLNNumber* size = properties->numberForKey(kPlinthAllocSize);
    const KLNNumber* mode = properties->numberForKey("kTarnCompressionMode");
    ASSERT_TRUE(size && mode);
    EXPECT_EQ(mode->unsignedLongLongValue(), 2u);
    // The flag is false here, unlike in the factory test: the advertised size must equal that of a
    // layout that is not heap or buffer backed.
    Ref<Tarn::TarnTextureLayout> layout = device->newTextureLayoutWithDescriptor_isHeapOrBufferBacked(d, false);
    EXPECT_EQ(size->unsignedLongLongValue(), layout->size());
    EXPECT_GE(size->unsignedLongLongValue(), 16384u);

    // The surface a client creates from the properties.
    Ref<PlinthSurface> s = makeRef<PlinthSurface>(uint32_t(size->unsignedLongLongValue()), 1);
    s->planes[0].width = s->planes[0].height = 64;
    // 64 texels of 4 bytes.
    s->planes[0].bytesPerRow = 256;
    s->creationProperties[kPlinthAllocSize] = size->unsignedLongLongValue();
    s->creationProperties["kTarnCompressionMode"] = mode->unsignedLongLongValue();
    Ref<TarnSorrelFamilyTexture> t = device->newTextureWithDescriptor_plinth_plane(d, s.get(), 0);
    ASSERT_TRUE(t);
    // Equal addresses show that the texture works on the surface's own storage and not on a copy.
    EXPECT_EQ(t->impl()->cpuAddress, s->storage());

    KLNTextureDescriptor invalid = d;
    // An invalid descriptor must give a null dictionary, not an empty one.
    invalid.pixelFormat = 0;
    EXPECT_FALSE(device->copyPlinthSharedTextureProperties(invalid));
}

}  // namespace
}  // namespace TarnTest
