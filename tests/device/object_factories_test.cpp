// The device's forwarding factories for argument encoders and rasterization-rate maps: each makes its class
// over what it was given, and refuses what the class cannot hold.
#include <gtest/gtest.h>

#include "device_fixture.h"
#include "platform/kiln/function_reflection.h"
#include "programs/indirect_argument_encoder.h"
#include "render/rasterization_rate_map.h"

namespace TarnTest {
namespace {

class ObjectFactoryTest : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        device = createDevice();
        ASSERT_TRUE(device);
    }
    Ref<TarnSorrelFamilyDevice> device;
};

TEST_F(ObjectFactoryTest, AnArgumentEncoderWritesBuffersOfItsLayout)
{
    auto type = Ref<KLNStructType>::adopt(new KLNStructType);
    // Two 8-byte resource slots at 0 and 16: a buffer of 24 bytes, 8-byte aligned.
    type->setMembers({{0, 0, 58}, {1, 16, 59}});
    Ref<TarnSorrelFamilyIndirectArgumentBufferLayout> layout = device->newIndirectArgumentBufferLayoutWithStructType(type.get());
    ASSERT_TRUE(layout);
    Ref<TarnSorrelFamilyIndirectArgumentEncoder> encoder = device->newArgumentEncoderWithLayout(layout.get());
    ASSERT_TRUE(encoder);
    EXPECT_EQ(encoder->layout(), layout.get());
    EXPECT_EQ(encoder->device(), device.get());
    EXPECT_EQ(encoder->encodedLength(), 24u);
    EXPECT_EQ(encoder->alignment(), 8u);

    // A layout whose core was handed away, or none, makes no encoder.
    EXPECT_FALSE(device->newArgumentEncoderWithLayout(nullptr));
    layout->takeImpl();
    EXPECT_FALSE(device->newArgumentEncoderWithLayout(layout.get()));
}

TEST_F(ObjectFactoryTest, ARasterizationRateMapKeepsItsScreenAndLayers)
{
    KLNRasterizationRateMapDescriptor d;
    d.screenSize = {1920, 1080, 1};
    d.layers.resize(2);
    d.layers[0].horizontalSampleStorage = {1.0f, 0.5f};
    d.layers[0].verticalSampleStorage = {1.0f};
    d.mutability = 1;
    Ref<TarnSorrelFamilyRasterizationRateMap> map = device->newRasterizationRateMapWithDescriptor(&d);
    ASSERT_TRUE(map);
    EXPECT_EQ(map->device(), device.get());
    EXPECT_EQ(map->layerCount(), 2u);
    EXPECT_EQ(map->screenSize().width, 1920u);
    EXPECT_EQ(map->screenSize().height, 1080u);
    EXPECT_EQ(map->screenSize().depth, 1u);
    EXPECT_TRUE(map->isMutable());
    EXPECT_EQ(TarnSorrelFamilyRasterizationRateMap::parameterBufferSizeAndAlign().size, 49200u);
    EXPECT_EQ(TarnSorrelFamilyRasterizationRateMap::parameterBufferSizeAndAlign().align, 4u);
    EXPECT_EQ(TarnSorrelFamilyRasterizationRateMap::physicalGranularity().width, 32u);

    // No layer, more layers than the device supports, or no descriptor: no map.
    d.layers.resize(3);
    EXPECT_FALSE(device->newRasterizationRateMapWithDescriptor(&d));
    d.layers.clear();
    EXPECT_FALSE(device->newRasterizationRateMapWithDescriptor(&d));
    EXPECT_FALSE(device->newRasterizationRateMapWithDescriptor(nullptr));
}

}  // namespace
}  // namespace TarnTest
