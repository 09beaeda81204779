// One device and queue on the stand-in kernel, shared by the benchmarks of one run.
#pragma once

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/dockyard/dockyard.h"
#include "submission/tarna_command_buffer.h"
#include "submission/tarna_command_queue.h"
#include "texture/tarna_texture.h"

namespace TarnBench {

struct BenchQueue {
    BenchQueue()
    {
        kernel = DockyardKernelService::create();
        port = DockyardPublishService(kernel.get());
        auto* d = static_cast<TarnSorrelFamilyDevice*>(TarnAspenDevice::alloc())->initWithAcceleratorPort(port);
        device = Ref<TarnSorrelFamilyDevice>::adopt(static_cast<TarnSorrelFamilyDevice*>(d));
        queue = Ref<TarnSorrelFamilyCommandQueue>::adopt(
            TarnSorrelFamilyCommandQueue::alloc()->initWithDevice_descriptor(device.get(), nullptr));
    }
    Ref<TarnSorrelFamilyCommandBuffer> commandBuffer()
    {
        return Ref<TarnSorrelFamilyCommandBuffer>::adopt(static_cast<TarnSorrelFamilyCommandBuffer*>(queue->commandBuffer().leak()));
    }
    // Completes what the kernel holds, so that command buffers give their storage back.
    void finish()
    {
        for (const DockyardSubmission& s : kernel->submissions())
            if (s.state == DockyardSubmission::State::Pending) kernel->completeSubmission(s.id);
        queue->completionQueue()->sync([] {});
        kernel->clearSubmissions();
    }
    // A small shader-read RGBA8 texture for the benchmarks that bind textures.
    Ref<TarnSorrelFamilyTexture> sampledTexture()
    {
        KLNTextureDescriptor d;
        d.pixelFormat = 70;  // 8-bit RGBA
        d.width = d.height = 16;
        d.usage = KLNTextureUsageShaderRead;
        return device->newTextureWithDescriptor(d);
    }
    Ref<DockyardKernelService> kernel;
    DockyardPort port = 0;
    Ref<TarnSorrelFamilyDevice> device;
    Ref<TarnSorrelFamilyCommandQueue> queue;
};

inline BenchQueue& benchQueue()
{
    static auto* q = new BenchQueue;  // lives for the run
    return *q;
}

}  // namespace TarnBench
