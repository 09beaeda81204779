// Device factories of this folder's objects and the command allocator that shares the device's pools.
#include <gtest/gtest.h>

#include "device/tarna_telemetry.h"
#include "indirect/tarna_argument_table.h"
#include "programs/indirect_argument_encoder.h"
#include "platform/kiln/error.h"
#include "submission/tarna_command_buffer_klnnext.h"
#include "compute/compute_encoder_klnnext.h"
#include "render/tarna_render_context_klnnext.h"
#include "tests/device/device_fixture.h"

namespace {

using TarnTest::DeviceTest;

TEST_F(DeviceTest, ArgumentTableFactoryLeavesTheErrorAlone)
{
    Ref<TarnSorrelFamilyDevice> device = createDevice();
    ASSERT_TRUE(device);
    KLN4ArgumentTableDescriptor d;
    d.maxBufferBindCount = 1;
    d.label = "table";
    Ref<KLNError> error;
    Ref<TarnSorrelFamilyArgumentTable_klnnext> t = device->newArgumentTableWithDescriptor_error(d, &error);
    ASSERT_TRUE(t);
    EXPECT_FALSE(error);
    EXPECT_EQ(t->label(), "table");
    // The table keeps its device alive.
    EXPECT_EQ(t->_KLN4ArgumentTable::device(), device.get());
}

TEST_F(DeviceTest, PoolAliasedAllocatorSharesTheDevicePoolsWithoutDeferredSetUp)
{
    Ref<TarnSorrelFamilyDevice> device = createDevice();
    ASSERT_TRUE(device);
    Ref<TarnSorrelFamilyCommandAllocator_klnnext> aliased = device->newDevicePoolAliasedCommandAllocator();
    ASSERT_TRUE(aliased);
    EXPECT_TRUE(aliased->aliasesDevicePools());
    EXPECT_FALSE(aliased->commandBufferActivity);
    ASSERT_NE(aliased->_impl, nullptr);
    EXPECT_FALSE(device->_impl->_untrackedBuffer);  // the deferred set-up did not run
    Ref<TarnSorrelFamilyCommandAllocator_klnnext> own = device->newCommandAllocator();
    ASSERT_TRUE(own);
    EXPECT_FALSE(own->aliasesDevicePools());
    EXPECT_TRUE(device->_impl->_untrackedBuffer);  // this one ran it
    EXPECT_EQ(aliased->apiDevice(), device.get());
}

}  // namespace

namespace {

TEST_F(DeviceTest, ArgumentEncodersMarkTheirUsageOnlyWhenMade)
{
    Ref<TarnSorrelFamilyDevice> device = createDevice();
    ASSERT_TRUE(device);
    std::atomic<uint64_t>& usage = device->_impl->_telemetry->usage[1];
    EXPECT_FALSE(device->newArgumentEncoderWithLayout(nullptr));
    EXPECT_EQ(usage.load() & 0x200000, 0u);
    auto type = Ref<KLNStructType>::adopt(new KLNStructType);
    type->setMembers({{0, 0, 58}});
    Ref<TarnSorrelFamilyIndirectArgumentBufferLayout> layout = device->newIndirectArgumentBufferLayoutWithStructType(type.get());
    ASSERT_TRUE(device->newArgumentEncoderWithLayout(layout.get()));
    EXPECT_EQ(usage.load() & 0x200000, 0x200000u);
}

}  // namespace
