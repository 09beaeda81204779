// IO command queues and buffers over shared surfaces made by the device: the fast-resource-loading mark,
// every refusal of a queue descriptor with its message, and what a surface buffer maps and keeps.
#include <gtest/gtest.h>

#include <cstring>

#include "device_fixture.h"
#include "memory/tarna_buffer.h"
#include "platform/gantry/io_command_queue.h"
#include "platform/kiln/buffer_descriptor.h"
#include "platform/plinth/plinth.h"

namespace TarnTest {
namespace {

using Count = Tarn::TelemetryCount;

// Makes IO command queues and surface-backed buffers through a real device object and checks what
// they keep, what they refuse and what they leave in the telemetry. Setup creates the device and
// clears usage word 1, so that a test can compare the word exactly. Counters that may already hold
// a value, such as reference counts and the buffer count, are read before an action and compared
// afterwards. The tests then drop an object to see whether its references are given back.
class IOFactoriesTest : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        device = createDevice();
        ASSERT_TRUE(device);
        // A plain pointer into the device's implementation, valid as long as the device reference
        // below is held.
        telemetry = device->_impl->_telemetry.get();
        telemetry->usage[1].store(0);
    }
    Ref<TarnSorrelFamilyDevice> device;
    Tarn::TarnATelemetry* telemetry = nullptr;
};

TEST_F(IOFactoriesTest, IOCommandQueuesKeepTheirDescriptorsSettings)
{
    KLNIOCommandQueueDescriptor d;
    d.priority = KLNIOPriorityLow;
    d.type = KLNIOCommandQueueTypeSerial;
    d.maxCommandBufferCount = 3;
    d.maxCommandsInFlight = 16;
    Ref<KLNError> error;
    Ref<GantryKilnIOCommandQueue> queue = device->newIOCommandQueueWithDescriptor_error(d, &error);
    ASSERT_TRUE(queue);
    EXPECT_FALSE(error);
    EXPECT_EQ(queue->device(), device.get());
    // The low priority reads back as 2 and the serial type as 1, the highest values accepted for
    // each.
    EXPECT_EQ(queue->priority(), 2);
    EXPECT_EQ(queue->type(), 1);
    EXPECT_EQ(queue->maxCommandBufferCount(), 3u);
    EXPECT_EQ(queue->maxCommandsInFlight(), 16u);
    // Usage word 1, bit 24: fast resource loading.
    EXPECT_EQ(telemetry->usage[1].load(), 0x1000000u);
    // The queue keeps its device.
    const uint32_t before = device->retainCount();
    // The count was taken while the queue lived, so it includes the queue's reference and has to
    // fall by exactly one.
    queue = nullptr;
    EXPECT_EQ(device->retainCount(), before - 1);
}

TEST_F(IOFactoriesTest, RefusedIOQueueDescriptorsAreReportedAndStillMarkTheUsage)
{
    struct Case {
        const char* name;
        int64_t priority, type;
        uint64_t maxCommandBufferCount;
        const char* message;
    };
    // Each row has one wrong setting, so its message can come from one check. Priority 3 and type
    // 2 are the first values above the accepted ranges.
    const Case cases[] = {
        {"priority above low", 3, 0, 64, "Invalid IO command queue priority: 3"},
        {"negative priority", -1, 0, 64, "Invalid IO command queue priority: -1"},
        {"unknown type", 1, 2, 64, "Invalid IO command queue type: 2"},
        {"no command buffers", 0, 1, 0, "An IO command queue needs a maxCommandBufferCount of at least 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each row; otherwise the mark left by an earlier refusal would satisfy the
        // check below.
        telemetry->usage[1].store(0);
        KLNIOCommandQueueDescriptor d;
        d.priority = c.priority;
        d.type = c.type;
        d.maxCommandBufferCount = c.maxCommandBufferCount;
        Ref<KLNError> error;
        EXPECT_FALSE(device->newIOCommandQueueWithDescriptor_error(d, &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), "KLNIOErrorDomain");
        EXPECT_EQ(error->code(), 2);
        EXPECT_EQ(error->localizedDescription(), c.message);
        EXPECT_EQ(telemetry->usage[1].load(), 0x1000000u) << "marked before the base device answers";
        // Without an error slot the refusal is only the nil.
        EXPECT_FALSE(device->newIOCommandQueueWithDescriptor_error(d, nullptr));
    }
}

TEST_F(IOFactoriesTest, PlinthBuffersMapTheWholeSurfaceAndKeepIt)
{
    auto surface = makeRef<PlinthSurface>(32768, 1);
    // Taken before the buffer exists: the buffer adds one reference and returns it when it is
    // destroyed.
    const uint32_t surfaceRefs = surface->retainCount();
    const uint64_t kilnBuffers = telemetry->genericCounts[static_cast<uint32_t>(Count::KilnAllocatedBufferCount)].load();
    Ref<TarnSorrelFamilyBuffer> buffer = device->newBufferWithPlinth(surface.get());
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->length(), 32768u);
    EXPECT_EQ(buffer->contents(), surface->storage());
    EXPECT_NE(buffer->gpuAddress(), 0u);
    EXPECT_EQ(buffer->bufferResourceInfo(), 0x4u) << "bit 2: over a shared surface, nothing else";
    EXPECT_EQ(buffer->plinth(), surface.get());
    EXPECT_EQ(surface->retainCount(), surfaceRefs + 1);
    // Length word: the length, with bit 61 marking a buffer.
    EXPECT_EQ(buffer->_res.lengthWord, 0x2000000000008000ull);
    // The buffer writes the surface's own bytes.
    std::memset(buffer->contents(), 0x5A, 16);
    // Byte 15 is the last of the sixteen written through the buffer; reading it through the
    // surface shows that no copy lies between them.
    EXPECT_EQ(surface->storage()[15], 0x5A);
    EXPECT_EQ(telemetry->genericCounts[static_cast<uint32_t>(Count::KilnAllocatedBufferCount)].load(), kilnBuffers)
        << "surface buffers are not counted";
    buffer = nullptr;
    EXPECT_EQ(surface->retainCount(), surfaceRefs);
}

TEST_F(IOFactoriesTest, PlinthBufferRefusals)
{
    EXPECT_FALSE(device->newBufferWithPlinth(nullptr));
    // The surface object exists but has length 0, so this refusal is separate from the null check
    // above.
    auto empty = makeRef<PlinthSurface>(0, 1);
    EXPECT_FALSE(device->newBufferWithPlinth(empty.get())) << "a surface without storage";
}

TEST_F(IOFactoriesTest, BufferDescriptorsWithASurfaceTakeTheSurfaceRoad)
{
    auto surface = makeRef<PlinthSurface>(16384, 1);
    KLNBufferDescriptor d;
    // The 64 is ignored: the buffer reports the surface's 16384 bytes.
    d.length = 64;  // the surface decides the length
    d.plinth = surface.get();
    d.noCopy = true;  // the surface road comes before the no-copy road
    const uint64_t kilnBuffers = telemetry->genericCounts[static_cast<uint32_t>(Count::KilnAllocatedBufferCount)].load();
    Ref<TarnSorrelFamilyBuffer> buffer = device->newBufferWithDescriptor(d);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->length(), 16384u);
    EXPECT_EQ(buffer->contents(), surface->storage());
    EXPECT_EQ(buffer->bufferResourceInfo(), 0x4u);
    EXPECT_EQ(telemetry->genericCounts[static_cast<uint32_t>(Count::KilnAllocatedBufferCount)].load(), kilnBuffers);

    // A pinned address is asked of the mapping: a second surface cannot take the first one's address.
    auto other = makeRef<PlinthSurface>(16384, 1);
    d.plinth = other.get();
    // The first buffer has to stay alive through the next call, since it is what occupies the
    // address. The descriptor's other settings are unchanged, so the refusal comes from the
    // address.
    d.pinnedGPUAddress = buffer->gpuAddress();
    EXPECT_FALSE(device->newBufferWithDescriptor(d));
}

}  // namespace
}  // namespace TarnTest
