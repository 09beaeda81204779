// Descriptors and a device fixture shared by the indirect command buffer and argument table tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/kiln/failure.h"
#include "platform/kiln/indirect_command_buffer_descriptor.h"
#include "tests/device/device_fixture.h"

namespace TarnTest {

// Little-endian reads of command-buffer memory at byte offset `at`.
inline uint16_t u16(const uint8_t* m, uint64_t at)
{
    uint16_t v;
    std::memcpy(&v, m + at, 2);
    return v;
}
inline uint32_t u32(const uint8_t* m, uint64_t at)
{
    uint32_t v;
    std::memcpy(&v, m + at, 4);
    return v;
}
inline uint64_t u64(const uint8_t* m, uint64_t at)
{
    uint64_t v;
    std::memcpy(&v, m + at, 8);
    return v;
}

// Dispatches with their own pipeline and buffers.
inline KLNIndirectCommandBufferDescriptor icbComputeDescriptor(uint64_t kernelBuffers, bool inheritPipeline = false,
                                                               bool inheritBuffers = false, bool dynamicStrides = false)
{
    KLNIndirectCommandBufferDescriptor d;
    d.commandTypes = KLNIndirectCommandTypeConcurrentDispatch;
    d.inheritPipelineState = inheritPipeline;
    d.inheritBuffers = inheritBuffers;
    d.supportDynamicAttributeStride = dynamicStrides;
    d.maxKernelBufferBindCount = kernelBuffers;
    return d;
}

// Every render command kind, nothing inherited, dynamic strides, 16 scissors and viewports, 31 buffers
// per stage.
inline KLNIndirectCommandBufferDescriptor icbRenderEverything()
{
    KLNIndirectCommandBufferDescriptor d;
    d.commandTypes = 1 | 2 | 4 | 8 | 128 | 256;
    d.inheritPipelineState = false;
    d.inheritBuffers = false;
    d.inheritDepthStencilState = d.inheritDepthBias = d.inheritDepthTestBounds = d.inheritDepthClipMode = false;
    d.inheritCullMode = d.inheritStencilReferenceValues = d.inheritFrontFacingWinding = false;
    d.inheritTriangleFillMode = d.inheritBlendColor = d.inheritScissorRects = d.inheritViewports = false;
    d.supportDynamicAttributeStride = true;
    d.maxScissorRectCount = d.maxViewportCount = 16;
    d.maxVertexBufferBindCount = d.maxFragmentBufferBindCount = d.maxObjectBufferBindCount = d.maxMeshBufferBindCount = 31;
    return d;
}

// One device per test, failure reports cleared.
class IndirectDeviceTest : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        device = createDevice();
        ASSERT_TRUE(device);
        KLNClearReportedFailures();
    }
    void TearDown() override
    {
        device = nullptr;
        DeviceTest::TearDown();
    }
    static std::vector<std::string> failures()
    {
        std::vector<std::string> out;
        for (const KLNFailureRecord& r : KLNReportedFailures()) out.push_back(r.message);
        return out;
    }

    Ref<TarnSorrelFamilyDevice> device;
};

}  // namespace TarnTest
