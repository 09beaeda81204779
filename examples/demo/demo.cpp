// Plays the API framework: loads the driver bundle, publishes a stand-in GPU kernel service, creates
// a device through the class the bundle registered, and reports what it found.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <set>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "blit/blit_cpu_model.h"
#include "blit/tarna_blit_context.h"
#include "compute/compute_encoder_klnnext.h"
#include "compute/tarn_compute_pipeline.h"
#include "programs/variants/compute_program_variant.h"
#include "device/tarna_device_template.h"
#include "indirect/tarna_argument_table.h"
#include "indirect/tarna_indirect_command_buffer.h"
#include "indirect/tarna_indirect_render_command.h"
#include "submission/tarna_command_buffer_klnnext.h"
#include "submission/tarna_command_queue.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/compiler_service/metadata_schema.h"
#include "platform/dockyard/command_records.h"
#include "platform/dockyard/dockyard.h"
#include "platform/dockyard/kick_decoder.h"
#include "platform/gantry/acceleration_structure.h"
#include "platform/gantry/buffer.h"
#include "platform/gantry/gpu_memory.h"
#include "platform/kiln/acceleration_structure_descriptor.h"
#include "platform/kiln/command_queue.h"
#include "platform/kiln/compute_pipeline_descriptor.h"
#include "platform/kiln/compute_pipeline_state.h"
#include "platform/kiln/device.h"
#include "platform/kiln/error.h"
#include "platform/kiln/function.h"
#include "platform/kiln/indirect_command_buffer_descriptor.h"
#include "platform/kiln/registry.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "platform/kiln/render_pipeline_state.h"
#include "platform/kiln/shared_event.h"
#include "platform/kiln/texture_descriptor.h"

namespace {

// Names of the option bits the gathering can set.
const char* const kOptionNames[26] = {
    "kernelOption0", "noOutOfBoundsFault", "compatBufferBounds", nullptr, "compatTrackedHeap",
    "forceConsistentTileSize", "computeSplitDispatch", "flatVaryingAnalysis", "compatInvariant", "enableFMAFold",
    "compatDiscard", "enableZLSStall", "compatConcurrentDispatch", "compatDepthSnapshot", "compatSIMDBarrier",
    "disableConservativeDepth", "compatLoadAction", nullptr, nullptr, "storeActionDontCareAsStore",
    "compatStoreAction", "computeCompileCompat", "vertexKeyCompat", "fragmentBufferBindCompat",
    "relaxCDMContextStoreTimeout", "disableCompressedWrites"};

// Prints every record of a kernel command stream with its fields decoded by name.
void printCommandStream(const DockyardSubmission& submission)
{
    std::printf("submission %" PRIu64 ": %zu bytes, %zu records, %zu allocations\n", submission.id,
                submission.stream.size(), submission.records.size(), submission.kernelIds.size());
    for (const DockyardCommandRecord& r : submission.records) {
        std::span<const uint8_t> bytes = submission.recordBytes(r);
        std::printf("  record at %zu: type 0x%x (%.*s), %u bytes\n", r.offset, r.type,
                    static_cast<int>(DockyardCommandRecordTypeName(r.type).size()),
                    DockyardCommandRecordTypeName(r.type).data(), r.size);
        if (r.type == kDockyardRecordDriverCommand) {
            std::string_view label = DockyardDriverCommandLabel(bytes);
            std::printf("    %-24s \"%.*s\"\n", "label", static_cast<int>(label.size()), label.data());
        }
        for (const SysRecordFieldValue& f : sysRecordDecode(bytes, DockyardCommandRecordFields(bytes)))
            std::printf("    %-24s 0x%" PRIx64 "\n", f.name, f.value);
    }
    // What each kick points at: its control stream's tokens and the state blocks they name, by field.
    for (const DockyardSubmittedKick& kick : DockyardDecodeKicks(submission)) {
        std::printf("  kick \"%s\" (record at %zu), control stream at 0x%" PRIx64 ":\n", kick.label.c_str(),
                    kick.recordOffset, kick.dump.streamAddress);
        const std::string text = kick.dump.text();
        for (size_t start = 0; start < text.size();) {
            const size_t end = text.find('\n', start);
            std::printf("    %.*s\n", static_cast<int>((end == std::string::npos ? text.size() : end) - start),
                        text.c_str() + start);
            start = end == std::string::npos ? text.size() : end + 1;
        }
    }
}

// The depth store word of the render kick labelled `label`, decoded: the base address it holds (address
// bits 7-47) beside the depth attachment's own GPU address, and the store enable of the ZLS control word.
void printDepthStoreWord(const DockyardSubmission& submission, std::string_view label, const GantryKilnResource* depth)
{
    using R = DockyardRenderCommandLayout;
    using A = DockyardZlsAddressLayout;
    for (const DockyardCommandRecord& r : submission.records) {
        std::span<const uint8_t> bytes = submission.recordBytes(r);
        if (r.type != kDockyardRecordDriverCommand || DockyardDriverCommandLabel(bytes) != label) continue;
        const uint64_t word = sysRecordGet(bytes, R::zlsDepthStoreAddress).value_or(0);
        const uint64_t address = sysWordGet(word, A::address128) << A::kShift;
        const uint64_t control = sysRecordGet(bytes, R::zlsControl).value_or(0);
        const uint64_t attachment = depth ? depth->_res.gpuVirtualAddress : 0;
        std::printf("depth:         pass \"%.*s\" stores depth through word 0x%" PRIx64 ": address 0x%" PRIx64
                    " (%s the depth attachment's), store enable %" PRIu64 "\n",
                    static_cast<int>(label.size()), label.data(), word, address,
                    address == attachment ? "is" : "is not",
                    sysWordGet(control, DockyardZlsControlLayout::depthStoreEnable));
    }
}

// The argument block the last launch of a newer compute encoder gathered, from GPU memory: its 64-bit
// user words (each from the section and entry of the argument table its gather names), then its 32-bit
// driver words.
void printArgumentBlock(TarnSorrelFamilyComputeContext_klnnext& encoder)
{
    const Tarn::HAL300::EncoderComputeServiceB& core = encoder._impl->core;
    const Tarn::ComputeProgramVariant* variant = core.pipeline ? core.pipeline->getComputeVariant() : nullptr;
    if (!variant) return;
    const Tarn::VariantGatherState& g = variant->gather;
    const uint64_t n64 = g.user_gatherer.entry_count, n32 = g.driver_gatherer.entry_count;
    // The gather leaves the address of its driver words, plus 8, in the driver table.
    const uint64_t driverWords = core.driverArgs->word64(Tarn::ComputeDriverArgumentTable::kDriverWordsAddressWord);
    const uint64_t block = driverWords - 8 - 8 * n64;
    const auto* at = static_cast<const uint8_t*>(GantryGPUMemoryTranslate(block));
    if (!driverWords || !at) {
        std::printf("  argument block: none\n");
        return;
    }
    static const char* const kSections[8] = {"driver word", "buffer",     "texture word", "sampler word",
                                             "stride",      "(none)",     "(none)",       "buffer"};
    std::printf("  argument block at 0x%" PRIx64 " (%" PRIu64 " user words, %" PRIu64 " driver words):\n", block, n64, n32);
    // A buffer word is checked against the bound table's slot it came from.
    const Tarn::HAL300::ConfigurableLayoutUserArgumentTable* table = core.argumentTable;
    uint64_t n = 0;
    for (const auto& segment : g.user_gatherer.segments)
        for (const uint32_t entry : segment.offsets) {
            uint64_t word = 0;
            std::memcpy(&word, at + 8 * n, 8);
            const char* check = "";
            if ((segment.section & 7) == 1 || (segment.section & 7) == 7) {
                uint64_t slot = 0;
                if (table && entry < table->bufferCount) std::memcpy(&slot, table->bufferSlot(entry), 8);
                check = table && entry < table->bufferCount && slot == word ? " (matches the table)" : " (differs from the table)";
            }
            std::printf("    word %" PRIu64 ": 0x%016" PRIx64 "  %s %u of the argument table%s\n", n, word,
                        kSections[segment.section & 7], entry, check);
            ++n;
        }
    for (uint64_t i = 0; i < n32; ++i) {
        uint32_t word = 0;
        std::memcpy(&word, at + 8 * n64 + 4 * i, 4);
        std::printf("    driver word %" PRIu64 ": 0x%08x\n", i, word);
    }
}

// The compiler's key-stream token of kernel programs.
constexpr uint8_t kKernelProgramToken = 6;
// The pixel format of the render pass's colour attachment (four 8-bit channels) and the primitive type
// of triangle lists.
constexpr uint64_t kDemoColorFormat = 70;
// The depth attachment's pixel format (32-bit float depth).
constexpr uint64_t kDemoDepthFormat = 252;
constexpr uint64_t kDemoPrimitiveTriangle = 3;

// Compiles the demo kernel: the stand-in compiler is given the program it answers kernel requests
// with (a kernel that reads buffer 0 directly), then the device makes the pipeline through the API.
Ref<KLNObject> newDemoKernelPipeline(KLNDevice* device)
{
    TKCCannedProgram program;
    program.code = std::vector<uint8_t>(64, 0xA5);
    TKCTableFields buffer0;
    buffer0.i32[TKCMetadata::Binding::kBindPoint] = 0;
    buffer0.u32[TKCMetadata::Binding::kIndex] = 0;
    program.moduleProgram.u32[TKCMetadata::Program::kBufferAreaSize] = 8;
    program.moduleProgram.tableVectors[TKCMetadata::Program::kBufferBindings] = {buffer0};
    TarnCompilerCoreService::shared()->registerProgram(kKernelProgramToken, program);

    auto function = makeRef<KLNFunction>();
    function->setName("demo_kernel");
    function->setFunctionType(KLNFunctionTypeKernel);
    auto descriptor = makeRef<KLNComputePipelineDescriptor>();
    descriptor->setLabel("demo kernel");
    descriptor->setComputeFunction(function);
    Ref<KLNError> error;
    Ref<KLNObject> pipeline = device->newComputePipelineStateWithDescriptor_error(descriptor.get(), &error);
    if (!pipeline && error)
        std::fprintf(stderr, "compute pipeline: %s\n", error->localizedDescription().c_str());
    return pipeline;
}

// The compiler's key-stream tokens of vertex and fragment programs.
constexpr uint8_t kVertexProgramToken = 3, kFragmentProgramToken = 4;

// Compiles the demo's render pipeline: a vertex and a fragment function drawing into one colour
// attachment of pixel format 70.
Ref<KLNObject> newDemoRenderPipeline(KLNDevice* device)
{
    TKCCannedProgram program;
    program.code = std::vector<uint8_t>(64, 0x5A);
    TarnCompilerCoreService::shared()->registerProgram(kVertexProgramToken, program);
    TarnCompilerCoreService::shared()->registerProgram(kFragmentProgramToken, program);
    auto vertex = makeRef<KLNFunction>();
    vertex->setName("demo_vertex");
    vertex->setFunctionType(KLNFunctionTypeVertex);
    auto fragment = makeRef<KLNFunction>();
    fragment->setName("demo_fragment");
    fragment->setFunctionType(KLNFunctionTypeFragment);
    auto descriptor = makeRef<KLNRenderPipelineDescriptor>();
    descriptor->setLabel("demo render pipeline");
    descriptor->setVertexFunction(vertex);
    descriptor->setFragmentFunction(fragment);
    descriptor->colorAttachments()->objectAtIndexedSubscript(0)->setPixelFormat(kDemoColorFormat);
    Ref<KLNError> error;
    Ref<KLNObject> pipeline = device->newRenderPipelineStateWithDescriptor_error(descriptor.get(), &error);
    if (!pipeline && error)
        std::fprintf(stderr, "render pipeline: %s\n", error->localizedDescription().c_str());
    return pipeline;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* variant = argc > 1 ? argv[1] : "TarnAspenDevice";
    std::string error;
    void* bundle = KLNLoadBundle(TARN_BUNDLE_PATH, &error);
    if (!bundle) {
        std::fprintf(stderr, "could not load the driver bundle: %s\n", error.c_str());
        return 1;
    }
    std::printf("bundle:        %s\n", TARN_BUNDLE_PATH);
    std::printf("classes:      ");
    for (const std::string& c : KLNRegisteredClassNames()) std::printf(" %s", c.c_str());
    std::printf("\n");

    Ref<DockyardKernelService> kernel = DockyardKernelService::create();
    DockyardPort port = DockyardPublishService(kernel.get());

    KLNClassAllocator alloc = KLNLookupClass(variant);
    if (!alloc) {
        std::fprintf(stderr, "the bundle registered no class %s\n", variant);
        return 1;
    }
    KLNObject* object = alloc();
    auto* fresh = dynamic_cast<KLNDevice*>(object);
    if (!fresh) {
        if (object) object->release();
        std::fprintf(stderr, "the bundle's class %s is no device class\n", variant);
        return 1;
    }
    Ref<KLNDevice> device = Ref<KLNDevice>::adopt(fresh->initWithAcceleratorPort(port));
    if (!device) {
        std::fprintf(stderr, "device creation failed\n");
        return 1;
    }

    // The device set-up record the kernel handed over, read through its field description.
    DockyardDeviceConfigRecord config;
    const std::vector<uint8_t> reply = kernel->structReply(kDockyardSelectorDeviceConfig);
    std::memcpy(config.bytes, reply.data(), std::min(reply.size(), sizeof config.bytes));
    std::printf("device:        %s (%s)\n", device->name().c_str(), device->vendorName().c_str());
    std::printf("chip variant:  %s\n", device->familyName().c_str());
    std::printf("revision:      %s\n", device->gpuRevisionName().value_or("(none)").c_str());
    std::printf("shader cores:  %u\n", device->gpuCoreCount());
    std::printf("dies:          %u (%u cores each)\n", static_cast<unsigned>(config.get(DockyardDeviceConfigLayout::dieCount)),
                static_cast<unsigned>(config.get(DockyardDeviceConfigLayout::coresPerDie)));
    uint64_t options = device->deviceCreationFlags();
    std::printf("options:       0x%016" PRIx64 "\n", options);
    for (int bit = 0; bit < 26; ++bit)
        if ((options >> bit & 1) && kOptionNames[bit]) std::printf("               %s\n", kOptionNames[bit]);
    std::printf("kernel calls: ");
    for (const auto& call : kernel->calls()) std::printf(" %u", call.selector);
    std::printf("\n");

    // One command buffer with one encoder, committed; the stand-in kernel keeps what it received.
    Ref<KLNCommandQueue> queue = device->newCommandQueue();
    if (!queue) {
        std::fprintf(stderr, "the device made no command queue\n");
        return 1;
    }

    // The first queue finished the device's set-up, which compiled its driver programs through its
    // compiler; those the driver precompiles went with the pipeline cache it opened from the bundle's
    // driver-shader file.
    size_t driverCompiles = 0, cachedCompiles = 0;
    Ref<KLNPipelineCache> driverShaders;
    for (const TarnCompilerCoreService::ReceivedRequest& r : TarnCompilerCoreService::shared()->receivedRequests()) {
        if (r.kind != TarnCompilerCoreService::RequestKind::Driver &&
            r.kind != TarnCompilerCoreService::RequestKind::DriverWithArchives)
            continue;
        ++driverCompiles;
        if (r.pipelineCache) {
            ++cachedCompiles;
            driverShaders = r.pipelineCache;
        }
    }
    if (driverCompiles)
        std::printf("compiler:      ready, %zu driver programs compiled at set-up (%zu through the pipeline cache)\n",
                    driverCompiles, cachedCompiles);
    else
        std::printf("compiler:      none, no driver programs compiled\n");
    if (driverShaders)
        std::printf("driver shaders: %s holds %zu driver programs\n", driverShaders->path().c_str(),
                    driverShaders->programCount());
    driverShaders = nullptr;
    Ref<KLNCommandBuffer> commandBuffer = queue->commandBuffer();
    Ref<KLNBlitCommandEncoder> blit = commandBuffer ? commandBuffer->blitCommandEncoder() : nullptr;
    if (!blit) {
        std::fprintf(stderr, "the command buffer made no encoder\n");
        return 1;
    }
    // The blit pass clears the buffer the kernel below reads and writes.
    Ref<KLNResource> buffer = device->newBufferWithLength_options(4096, KLNResourceOptions{});
    if (!buffer) {
        std::fprintf(stderr, "the device made no buffer\n");
        return 1;
    }
    Ref<KLNResource> source = device->newBufferWithLength_options(4096, KLNResourceOptions{});
    if (!source) {
        std::fprintf(stderr, "the device made no buffer\n");
        return 1;
    }
    blit->setLabel("demo blit pass");
    // A checking tool beside the client's frame: the driver logs the blits' dispatches and the CPU model
    // of the tests runs them over the buffers' memory (nothing executes on the stand-in GPU), to show
    // the result equals the same fills and copy done on the host.
    std::vector<Tarn::BlitComputeDispatchLogEntry> dispatchLog;
    auto* driverBlit = dynamic_cast<TarnSorrelFamilyBlitContext*>(blit.get());
    if (driverBlit && driverBlit->dispatchContext()) driverBlit->dispatchContext()->computeBlitLog = &dispatchLog;
    auto* sourceBytes = static_cast<uint8_t*>(dynamic_cast<GantryKilnBuffer*>(source.get())->contents());
    auto* bufferBytes = static_cast<uint8_t*>(dynamic_cast<GantryKilnBuffer*>(buffer.get())->contents());
    for (uint32_t i = 0; i < 4096; ++i) {
        sourceBytes[i] = static_cast<uint8_t>(i * 7 + 1);
        bufferBytes[i] = 0xEE;
    }
    std::vector<uint8_t> expected(4096, 0);
    for (uint32_t i = 0; i < 64; ++i) expected[3 + i] = static_cast<uint8_t>(1 + i % 4);
    std::memmove(expected.data() + 0x205, sourceBytes + 3, 100);
    // Each buffer blit launches the device's blit compute programs in the pass: a fill of aligned
    // 16-byte elements, a fill whose 4-byte pattern starts at its first byte, and a copy between
    // addresses 2 bytes apart modulo 4 (a byte head, 2-byte elements, a byte tail).
    blit->fillBuffer_range_value(buffer.get(), 0, 4096, 0);
    std::printf("blit:          fill of 4096 bytes with 0 (256 elements of 16 bytes)\n");
    blit->fillBuffer_range_pattern4(buffer.get(), 3, 64, 0x04030201);
    std::printf("blit:          fill of 64 bytes at 3 with the pattern 01 02 03 04 (13-byte head, 3 elements, 3-byte tail)\n");
    blit->copyFromBuffer_sourceOffset_toBuffer_destinationOffset_size(source.get(), 3, buffer.get(), 0x205, 100);
    std::printf("blit:          copy of 100 bytes from offset 3 to offset 0x205 (1-byte head, 49 elements of 2 bytes, 1-byte tail)\n");
    blit->endEncoding();
    if (driverBlit) {
        const Tarn::BlitCPUModelReport run = Tarn::runBlitBufferDispatches(dispatchLog);
        const bool equal = std::memcmp(bufferBytes, expected.data(), expected.size()) == 0;
        std::printf("check:         the CPU model ran %" PRIu64 " blit dispatches (%" PRIu64 " dependent without a barrier, %" PRIu64
                    " refused): the buffer %s the host's fill, pattern fill and memmove\n",
                    run.dispatches, run.dependentWithoutBarrier, run.refused, equal ? "equals" : "differs from");
    }
    source = nullptr;
    // A compute pass as an application encodes one: a kernel compiled into a pipeline, a grid of
    // 4 x 2 x 1 threadgroups of 32 x 1 x 1 threads, an indirect dispatch whose grid the GPU reads from a
    // buffer, then a fence update. Its kick carries both launches (the instance words with the grid, and
    // with the address of the grid's counts), the fence token and the end of the control stream, all
    // printed by field below. The kernel takes the buffer at slot 0.
    Ref<KLNObject> pipelineObject = newDemoKernelPipeline(device.get());
    auto* pipeline = dynamic_cast<_KLNComputePipelineState*>(pipelineObject.get());
    if (!pipeline) {
        std::fprintf(stderr, "the device made no compute pipeline of the demo kernel\n");
        return 1;
    }
    std::printf("compute:       pipeline \"%s\"\n", pipeline->label().c_str());
    Ref<KLNComputeCommandEncoder> compute = commandBuffer->computeCommandEncoder();
    if (!compute) {
        std::fprintf(stderr, "the command buffer made no compute encoder\n");
        return 1;
    }
    compute->setLabel("demo compute pass");
    compute->setComputePipelineState(pipeline);
    compute->setBuffer_offset_atIndex(buffer.get(), 0, 0);
    const uint32_t threadgroups[3] = {4, 2, 1}, threadsPerThreadgroup[3] = {32, 1, 1};
    compute->dispatchThreadgroups_threadsPerThreadgroup(threadgroups, threadsPerThreadgroup);
    std::printf("dispatch:      %u x %u x %u threadgroups of %u x %u x %u threads\n", threadgroups[0], threadgroups[1],
                threadgroups[2], threadsPerThreadgroup[0], threadsPerThreadgroup[1], threadsPerThreadgroup[2]);
    // An indirect dispatch: the application leaves the grid's three threadgroup counts in a buffer,
    // which the launch reads when the kernel runs.
    Ref<KLNResource> arguments = device->newBufferWithLength_options(256, KLNResourceOptions{});
    auto* argumentBuffer = dynamic_cast<GantryKilnBuffer*>(arguments.get());
    if (!argumentBuffer || !argumentBuffer->contents()) {
        std::fprintf(stderr, "the device made no argument buffer\n");
        return 1;
    }
    const uint32_t indirectGrid[3] = {8, 1, 1};
    std::memcpy(static_cast<uint8_t*>(argumentBuffer->contents()) + 16, indirectGrid, sizeof indirectGrid);
    compute->dispatchThreadgroupsWithIndirectBuffer_indirectBufferOffset_threadsPerThreadgroup(arguments.get(), 16,
                                                                                             threadsPerThreadgroup);
    std::printf("dispatch:      indirect, threadgroup counts (%u, %u, %u) read from offset 16 of a buffer when the kernel runs, "
                "threadgroups of %u x %u x %u threads\n",
                indirectGrid[0], indirectGrid[1], indirectGrid[2], threadsPerThreadgroup[0], threadsPerThreadgroup[1],
                threadsPerThreadgroup[2]);
    Ref<KLNFence> fence = KLNFence::create();
    compute->updateFence(fence.get());
    compute->endEncoding();
    compute = nullptr;
    arguments = nullptr;
    // A render pass as an application encodes one: a 64 x 32 colour attachment cleared and stored, a
    // depth attachment cleared and stored, a render pipeline of a vertex and a fragment function, three
    // vertices in a buffer at slot 0, one triangle. The pass's end is parked until the command buffer commits; its kick carries the pass's
    // prologue, the state the draw changed and the draw record, printed by field below.
    Ref<KLNObject> renderPipelineObject = newDemoRenderPipeline(device.get());
    auto* renderPipeline = dynamic_cast<_KLNRenderPipelineState*>(renderPipelineObject.get());
    if (!renderPipeline) {
        std::fprintf(stderr, "the device made no render pipeline of the demo functions\n");
        return 1;
    }
    std::printf("render:        pipeline \"%s\"\n", renderPipeline->label().c_str());
    KLNTextureDescriptor colorDescriptor;
    colorDescriptor.pixelFormat = static_cast<KLNPixelFormat>(kDemoColorFormat);
    colorDescriptor.width = 64;
    colorDescriptor.height = 32;
    colorDescriptor.usage = KLNTextureUsageRenderTarget;
    colorDescriptor.storageMode = KLNStorageModePrivate;
    Ref<KLNResource> color = device->newTextureWithDescriptor(colorDescriptor);
    KLNTextureDescriptor depthDescriptor = colorDescriptor;
    depthDescriptor.pixelFormat = static_cast<KLNPixelFormat>(kDemoDepthFormat);
    Ref<KLNResource> depth = device->newTextureWithDescriptor(depthDescriptor);
    Ref<KLNResource> vertices = device->newBufferWithLength_options(256, KLNResourceOptions{});
    if (!color || !depth || !vertices) {
        std::fprintf(stderr, "the device made no colour or depth attachment or vertex buffer\n");
        return 1;
    }
    const float triangle[3][4] = {{-1, -1, 0, 1}, {1, -1, 0, 1}, {0, 1, 0, 1}};
    std::memcpy(dynamic_cast<GantryKilnBuffer*>(vertices.get())->contents(), triangle, sizeof triangle);
    KLNRenderPassDescriptor pass;
    KLNRenderPassAttachmentDescriptorPrivate& attachment =
        *pass._descriptorPrivate()->attachments.objectAtIndexedSubscript(0)->_descriptorPrivate();
    attachment.texture = color.get();
    attachment.loadAction = KLNLoadActionClear;
    attachment.storeAction = KLNStoreActionStore;
    attachment.clearColor = {0.0, 0.0, 0.0, 1.0};
    KLNRenderPassAttachmentDescriptorPrivate& depthAttachment =
        *pass._descriptorPrivate()->attachments.objectAtIndexedSubscript(8)->_descriptorPrivate();
    depthAttachment.texture = depth.get();
    depthAttachment.loadAction = KLNLoadActionClear;
    depthAttachment.storeAction = KLNStoreActionStore;
    // An indirect command buffer of draws that inherit the pass's pipeline and buffers, its command 0
    // encoded on the CPU: the same triangle drawn twice (two instances). The device protocol of the
    // framework stand-in names no indirect-command-buffer selectors, so the demo calls them on the
    // class the bundle registered.
    auto* driverDevice = dynamic_cast<TarnSorrelFamilyDevice*>(device.get());
    if (!driverDevice) {
        std::fprintf(stderr, "the bundle's device class makes no indirect command buffers\n");
        return 1;
    }
    KLNIndirectCommandBufferDescriptor icbDescriptor;
    icbDescriptor.commandTypes = KLNIndirectCommandTypeDraw;
    icbDescriptor.inheritPipelineState = true;
    icbDescriptor.inheritBuffers = true;
    Ref<TarnSorrelFamilyIndirectCommandBuffer> icb =
        driverDevice->newIndirectCommandBufferWithDescriptor_maxCommandCount_options(icbDescriptor, 4, 0);
    Ref<TarnSorrelFamilyIndirectRenderCommand> icbDraw = icb ? icb->indirectRenderCommandAtIndex(0) : nullptr;
    if (!icbDraw) {
        std::fprintf(stderr, "the device made no indirect command buffer of draws\n");
        return 1;
    }
    icbDraw->drawPrimitives_vertexStart_vertexCount_instanceCount_baseInstance(kDemoPrimitiveTriangle, 0, 3, 2, 0);
    icbDraw = nullptr;
    std::printf("indirect:      command 0 of an indirect command buffer of 4 draws: 3 vertices from 0, 2 instances\n");
    Ref<KLNRenderCommandEncoder> render = commandBuffer->renderCommandEncoderWithDescriptor(&pass);
    if (!render) {
        std::fprintf(stderr, "the command buffer made no render encoder\n");
        return 1;
    }
    render->setLabel("demo render pass");
    render->setRenderPipelineState(renderPipeline);
    render->setVertexBuffer_offset_atIndex(vertices.get(), 0, 0);
    render->drawPrimitives_vertexStart_vertexCount(kDemoPrimitiveTriangle, 0, 3);
    std::printf("draw:          3 vertices from 0 as one triangle into a 64 x 32 colour attachment (format %" PRIu64 ")\n",
                kDemoColorFormat);
    render->endEncoding();
    render = nullptr;
    // A second pass over the same attachment, loaded, runs command 0 of the indirect command buffer (a
    // range of one command) under the pass's pipeline and vertex buffer: its kick gets the patch-up
    // draw and the call into the commands' words.
    attachment.loadAction = KLNLoadActionLoad;
    depthAttachment.loadAction = KLNLoadActionLoad;
    Ref<KLNRenderCommandEncoder> indirectRender = commandBuffer->renderCommandEncoderWithDescriptor(&pass);
    if (!indirectRender) {
        std::fprintf(stderr, "the command buffer made no second render encoder\n");
        return 1;
    }
    indirectRender->setLabel("demo indirect render pass");
    indirectRender->setRenderPipelineState(renderPipeline);
    indirectRender->setVertexBuffer_offset_atIndex(vertices.get(), 0, 0);
    indirectRender->executeCommandsInBuffer_withRange(icb.get(), KLNRange{0, 1});
    std::printf("indirect:      executed commands [0, 1) of the indirect command buffer in a second render pass\n");
    indirectRender->endEncoding();
    indirectRender = nullptr;
    commandBuffer->commit();
    // The stand-in kernel prints what it received and completes it, once per submission.
    std::set<uint64_t> printed;
    const auto printAndComplete = [&] {
        for (const DockyardSubmission& s : kernel->submissions()) {
            if (!printed.insert(s.id).second) continue;
            printCommandStream(s);
            kernel->completeSubmission(s.id);
        }
    };
    for (const DockyardSubmission& s : kernel->submissions())
        printDepthStoreWord(s, "demo render pass", dynamic_cast<GantryKilnResource*>(depth.get()));
    printAndComplete();
    commandBuffer->waitUntilCompleted();
    std::printf("command buffer: %s\n",
                commandBuffer->status() == KLNCommandBufferStatus::Completed ? "completed" : "failed");

    // The newer generation as its client drives it: a queue of its own, a command allocator whose memory
    // the command buffer takes when it begins, a compute encoder, then the commit of an array of command
    // buffers. Its command buffers have no completion wait of their own: the client asks the queue to
    // signal a shared event behind the work it committed and waits on the event. The device protocol of
    // the framework stand-in names none of these selectors, so the demo calls them on the bundle's class.
    Ref<GantryKiln4CommandQueue> queue4 = driverDevice->newKLN4CommandQueue();
    auto* driverQueue4 = dynamic_cast<TarnSorrelFamilyCommandQueue_klnnext*>(queue4.get());
    Ref<TarnSorrelFamilyCommandAllocator_klnnext> allocator4 = driverDevice->newCommandAllocator();
    Ref<TarnSorrelFamilyCommandBuffer_klnnext> commandBuffer4 = driverDevice->newCommandBuffer();
    if (!driverQueue4 || !allocator4 || !commandBuffer4 ||
        !commandBuffer4->beginCommandBufferWithAllocator_options(allocator4.get(), nullptr)) {
        std::fprintf(stderr, "the device made no newer queue, allocator or begun command buffer\n");
        return 1;
    }
    Ref<KLNComputeCommandEncoder> compute4 = commandBuffer4->computeCommandEncoder();
    if (!compute4) {
        std::fprintf(stderr, "the newer command buffer made no compute encoder\n");
        return 1;
    }
    compute4->setLabel("demo newer compute pass");
    compute4->setComputePipelineState(pipeline);
    // The newer generation binds the kernel's buffer through an argument table: buffer 0 of the table is
    // the buffer's GPU address, which the dispatch gathers into the kernel's argument block.
    auto* driverCompute4 = dynamic_cast<TarnSorrelFamilyComputeContext_klnnext*>(compute4.get());
    KLN4ArgumentTableDescriptor argumentTableDescriptor;
    argumentTableDescriptor.maxBufferBindCount = 1;
    Ref<TarnSorrelFamilyArgumentTable_klnnext> argumentTable =
        driverDevice->newArgumentTableWithDescriptor_error(argumentTableDescriptor, nullptr);
    auto* kernelBuffer = dynamic_cast<GantryKilnBuffer*>(buffer.get());
    if (!driverCompute4 || !argumentTable || !kernelBuffer) {
        std::fprintf(stderr, "the device made no newer compute encoder, argument table or kernel buffer\n");
        return 1;
    }
    argumentTable->setAddress_atIndex(kernelBuffer->gpuAddress(), 0);
    driverCompute4->setArgumentTable(argumentTable.get());
    const uint32_t threadgroups4[3] = {2, 3, 1}, threadsPerThreadgroup4[3] = {64, 1, 1};
    compute4->dispatchThreadgroups_threadsPerThreadgroup(threadgroups4, threadsPerThreadgroup4);
    std::printf("newer:         dispatch of %u x %u x %u threadgroups of %u x %u x %u threads, buffer 0 of its argument table at "
                "0x%" PRIx64 "\n",
                threadgroups4[0], threadgroups4[1], threadgroups4[2], threadsPerThreadgroup4[0], threadsPerThreadgroup4[1],
                threadsPerThreadgroup4[2], kernelBuffer->gpuAddress());
    printArgumentBlock(*driverCompute4);
    // A build of an acceleration structure over one triangle, in a structure and scratch memory of the
    // sizes the device gives for the descriptor. The builder queues it and launches its kernels when the
    // encoder ends.
    auto* vertexBuffer = dynamic_cast<GantryKilnBuffer*>(vertices.get());
    auto triangleGeometry = makeRef<KLN4AccelerationStructureTriangleGeometryDescriptor>();
    triangleGeometry->triangleCount = 1;
    triangleGeometry->setVertexBuffer(KLN4BufferRange{vertexBuffer ? vertexBuffer->gpuAddress() : 0, sizeof triangle});
    triangleGeometry->setVertexStride(16);
    KLN4PrimitiveAccelerationStructureDescriptor structureDescriptor;
    structureDescriptor.geometryDescriptors.push_back(triangleGeometry);
    const KLNAccelerationStructureSizes structureSizes = driverDevice->accelerationStructureSizesWithDescriptor(structureDescriptor);
    Ref<GantryKilnAccelerationStructure> structure =
        driverDevice->newAccelerationStructureWithSize(structureSizes.accelerationStructureSize);
    Ref<KLNResource> scratch = device->newBufferWithLength_options(structureSizes.buildScratchBufferSize, KLNResourceOptions{});
    auto* scratchBuffer = dynamic_cast<GantryKilnBuffer*>(scratch.get());
    if (!structure || !scratchBuffer) {
        std::fprintf(stderr, "the device made no acceleration structure, scratch buffer or builder encoder\n");
        return 1;
    }
    driverCompute4->buildAccelerationStructure_descriptor_scratchBuffer(
        structure.get(), &structureDescriptor, KLN4BufferRange{scratchBuffer->gpuAddress(), structureSizes.buildScratchBufferSize});
    std::printf("newer:         build of an acceleration structure over 1 triangle (%" PRIu64 "-byte structure, %" PRIu64
                "-byte scratch)\n",
                structureSizes.accelerationStructureSize, structureSizes.buildScratchBufferSize);
    compute4->endEncoding();
    compute4 = nullptr;
    commandBuffer4->endCommandBuffer();
    GantryKilnCommandBuffer* committed4[] = {commandBuffer4.get()};
    driverQueue4->commit_count(committed4, 1);
    Ref<KLNSharedEvent> done4 = driverDevice->newSharedEvent();
    queue4->signalEvent_value(done4.get(), 1);
    printAndComplete();
    std::printf("newer command buffer: %s\n",
                done4 && done4->waitUntilSignaledValue_timeoutMS(1, 10000) ? "completed (event signalled)" : "not completed");
    commandBuffer4 = nullptr;
    argumentTable = nullptr;
    allocator4 = nullptr;
    queue4 = nullptr;
    done4 = nullptr;
    structure = nullptr;
    scratch = nullptr;
    blit = nullptr;
    commandBuffer = nullptr;
    queue = nullptr;
    pipelineObject = nullptr;
    renderPipelineObject = nullptr;
    buffer = nullptr;
    color = nullptr;
    vertices = nullptr;
    icb = nullptr;

    device = nullptr;
    DockyardUnpublishService(port);
    KLNUnloadBundle(bundle);
    return 0;
}
