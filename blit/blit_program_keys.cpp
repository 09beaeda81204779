/*
 * Packs blit parameters into the integer words that key driver programs, and derives the
 * draw-buffer block for a blit's destination format. The functions keep no state between calls.
 * Buffer edges reuse the main buffer word at one-byte elements, and the render-blit block is the
 * plain block with its tile-storage size written in.
 */
#include "blit/blit_program_keys.h"

#include "render/framebuffer_compiler_config.h"

namespace Tarn {

uint32_t BlitVertexWord::textureToBufferOperation(uint64_t textureType)
{
    switch (textureType) {
    case 2:
    case 4:
        return 2;
    case 3:
    case 7:
        return 3;
    default:
        return 0;
    }
}

uint32_t BlitComputeOperationWord::bufferFormatCode(uint32_t elementBytes)
{
    switch (elementBytes) {
    case 1: return 1;
    case 2: return 2;
    case 4: return 3;
    case 8: return 8;
    case 16: return 15;
    default: return 0;
    }
}

uint32_t BlitComputeOperationWord::bufferBlit(uint32_t elementBytes, bool fill)
{
    const uint32_t code = bufferFormatCode(elementBytes);
    // Every valid word has destinationLinear set, so 0 can only mean an unsupported size. A 4-byte
    // copy gives 1 | 1 << 2 | 3 << 8 = 0x305.
    if (!code) return 0;
    BlitComputeOperationWord w;
    w.set(sourceKind, fill ? kSourceNone : kSourceLinear);
    w.set(destinationLinear, 1);
    w.set(formatCode, code);
    return w.key;
}

uint32_t BlitComputeOperationWord::bufferEdge(bool fill, bool longPattern)
{
    BlitComputeOperationWord w;
    w.key = bufferBlit(1, fill);
    // A copy ignores longPattern; a long-pattern fill gives 0x106 | 1 << 23 = 0x800106.
    w.set(patternFill, fill && longPattern);
    return w.key;
}

uint32_t BlitFastClearWord::colourPass(uint32_t texelBytes)
{
    BlitFastClearWord w;
    w.set(pass, 2);
    w.set(texelSize, texelBytes);
    return w.key;
}

uint32_t blitCeilLog2(uint32_t n)
{
    // For n = 5 the loop stops at 3, since 8 is the first power not below 5; n above 2^31 gives
    // 32.
    uint32_t log = 0;
    while (log < 32 && (uint64_t{1} << log) < n) ++log;
    return log;
}

uint32_t blitDeviceWord(uint32_t deviceIndex)
{
    static constexpr uint32_t kTable[8] = {0, 0, 0, 0, 4, 5, 6, 6};
    return deviceIndex < 8 ? kTable[deviceIndex] : 0;
}

BlitDrawBufferBlock blitDrawBufferBlock(const TextureFormat* format, uint32_t sampleCount)
{
    BlitDrawBufferBlock out;
    if (!format) return out;
    FramebufferCompilerConfigGen3 config;
    config.attachmentFormats[0] = format;
    config.presentMask = 1;
    config.specialisedFormatMask = 0xFF;
    config.sampleCount = static_cast<uint8_t>(sampleCount);
    config.colorSampleCount = static_cast<uint8_t>(sampleCount);
    config.buildDrawBufferState(0, false);
    out.block = config.drawBufferState;
    // Must follow buildDrawBufferState, which computes the length.
    out.tileStorageSize = config.imageblockSampleLength;
    return out;
}

_TKCDrawBufferState renderBlitDrawBufferBlock(const TextureFormat* format, uint32_t sampleCount)
{
    BlitDrawBufferBlock b = blitDrawBufferBlock(format, sampleCount);
    // Skipped for a null format, so that block stays all zero.
    if (format) b.block.state.set(_TKCDrawBufferStateInternal::outputPartitionSize, b.tileStorageSize);
    return b.block;
}

}  // namespace Tarn
