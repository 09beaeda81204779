/*
 * Turns a render blit's description into the words the hardware and the blit fragment program
 * read. Most functions here are plain conversions that keep no state and write only into the
 * record, span or word given to them. Two of them also take space from a data-buffer pool, one for
 * a fill value and one for the rectangle's primitive block. The block is built first and then
 * emitted with its varyings, selectors and positions, so both steps must agree on whether texture
 * coordinates are present.
 */
#include "blit/tarna_blit_render_blits.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "blit/blit_program_keys.h"
#include "blit/blit_region.h"
#include "device/tarn_sampler.h"
#include "platform/system/log.h"
#include "render/end_of_tile_emitter.h"
#include "submission/tarna_context_template.h"

namespace Tarn {

namespace {

using F = DockyardFastRenderBlitLayout;

// The primitive block's fixed words.
constexpr uint32_t kBlockFlagsKept = 0xE2600000, kBlockFlagsSet = 0x40200;
constexpr uint32_t kEdgeWord = 0x07200F00, kDepthWord = kDockyardPPPDefaultFaceStencil;
constexpr uint32_t kSecondPrecomputedKept = 0x1FFFF;
constexpr uint32_t kLayoutWithCoordinates = 0x00600014, kLayoutDepthOnly = 0x00200004;
constexpr uint32_t kVertexCountWord = 0x4388, kMultisampleVertexCountBit = 0x10000;
constexpr uint32_t kTriangles = 2;
// Equals renderBlitVarying(1.0f): the bits 0x3F800000 rotated left by one.
constexpr uint32_t kVaryingOne = 0x7F000000;
constexpr uint8_t kHeaderSelectors[6] = {0x40, 0x41, 0x42, 0x43, 0x42, 0x41};

}  // namespace

void writeBlit3DDriverWords(const Blit3DConfig& c, std::span<uint64_t> driverTable)
{
    using L = Blit3DDriverWordsLayout;
    SysRecord<L> r;
    // Both texture coordinates share one 32-bit word, so each is cut to 16 bits: 0x12345 is stored
    // as 0x2345.
    r.set(L::textureX, c.textureX & 0xFFFF);
    r.set(L::textureY, c.textureY & 0xFFFF);
    r.set(L::regionWidth, c.regionWidth);
    r.set(L::regionHeight, c.regionHeight);
    r.set(L::rowLengthPerSample, c.rowLengthPerSample);
    r.set(L::bufferRowTexels, c.bufferRowTexels);
    r.set(L::extraWord, c.extraWord);
    // The seven fields cover all 24 bytes of the record. A shorter table gets only the leading
    // ones: two slots take 16 bytes, which ends after rowLengthPerSample.
    std::memcpy(driverTable.data(), r.bytes, std::min(L::kSize, driverTable.size_bytes()));
}

uint32_t renderTextureBlitWord(bool source3D, uint32_t framebufferSampleCount)
{
    BlitFragmentWord w;
    w.set(BlitFragmentWord::source3D, source3D);
    // The key has room for the low four bits only, so the mask keeps a larger count out of
    // neighbouring fields.
    w.set(BlitFragmentWord::sampleCount, framebufferSampleCount & 0xF);
    return w.key;
}

uint32_t render3DBlitWord(const Blit3DConfig& c)
{
    BlitFragmentWord w;
    w.set(BlitFragmentWord::blitType3D, c.type & 0xF);
    w.set(BlitFragmentWord::sampleCount, c.sampleCount & 0xF);
    // Only bit 0 of a flag byte counts; a flag of 2 reads as clear.
    w.set(BlitFragmentWord::config3DFourthFlag, c.fourthFlag & 1);
    w.set(BlitFragmentWord::config3DFirstFlag, c.firstFlag & 1);
    w.set(BlitFragmentWord::config3DSecondFlag, c.secondFlag & 1);
    w.set(BlitFragmentWord::config3DThirdFlag, c.thirdFlag & 1);
    w.set(BlitFragmentWord::formatCode, c.formatCode & 0x1F);
    return w.key;
}

uint64_t renderBlitSamplerWord(bool filtered)
{
    // Mip filtering is requested in both cases; `filtered` adds only the linear minification and
    // magnification bits.
    const uint16_t linear = filtered ? SamplerDescriptor::kFlagMinLinear | SamplerDescriptor::kFlagMagLinear : 0;
    return SamplerStateEncoderGen5::driverSamplerWord(SamplerDescriptor::kFlagMipFiltering | linear, true, filtered);
}

ISPPFEncoderGen2::PrimitiveBlock renderBlitPrimitiveBlock(const std::array<uint32_t, 5>& s, uint32_t precomputedWord0,
                                                          uint32_t precomputedWord1, bool withTextureCoordinates,
                                                          uint32_t framebufferSampleCount)
{
    // The block's nineteen words in the order of its description's members.
    ISPPFEncoderGen2::PrimitiveBlock b;
    for (size_t i = 0; i < 4; ++i) b.stateWords[i] = s[i];
    b.stateWord4 = s[4];
    // The kept and the set bits do not overlap, so the variant's word cannot disturb the fixed
    // ones: 0xFFFFFFFF gives 0xE2640200.
    b.blockFlags = (precomputedWord0 & kBlockFlagsKept) | kBlockFlagsSet;
    b.stateWord6 = kEdgeWord;
    b.optionalB = kEdgeWord;
    b.optionalA = kDepthWord;
    b.optionalC = kDepthWord;
    for (uint32_t& w : b.optionalD) w = 0;
    // Only the low 17 bits of the second precomputed word are passed on.
    b.optionalE = precomputedWord1 & kSecondPrecomputedKept;
    // This choice fixes the vertex size that the varyings are later written with. A block built
    // without coordinates must not be emitted with them, as the varying writer refuses a stride
    // below five words.
    b.vertexLayout = withTextureCoordinates ? kLayoutWithCoordinates : kLayoutDepthOnly;
    b.stateWord16 = ISPPFEncoderGen2::PrimitiveBlock::kFillWord;
    // Counts of 0 and 1 both mean single-sampled and give 0x4388; a count of 4 gives 0x14388.
    b.vertexCountWord = kVertexCountWord | (framebufferSampleCount >= 2 ? kMultisampleVertexCountBit : 0);
    b.triangleCount = kTriangles;
    return b;
}

// Pixel 10 becomes 0x200000 + 0xA00 = 0x200A00. From pixel 57344 (0xE000) on, the biased value no
// longer fits 24 bits and starts again at 0.
uint32_t renderBlitCoordinate(uint32_t t)
{
    // 24 bits: the hardware wraps coordinates past the range the same way.
    return (t * 256u + RenderBlitVertexLayout::kBias) & 0xFFFFFFu;
}

bool writeRenderBlitPositions(std::span<uint8_t> out, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1)
{
    using V = RenderBlitVertexLayout;
    if (out.size() < 4 * V::kSize) return false;
    // Bit 1 of the vertex index picks x and bit 0 picks y. The varyings use the same order, so
    // changing one without the other would attach texture coordinates to the wrong corners.
    const uint32_t xs[4] = {x0, x0, x1, x1}, ys[4] = {y0, y1, y0, y1};
    for (size_t i = 0; i < 4; ++i) {
        std::span<uint8_t> v = out.subspan(i * V::kSize, V::kSize);
        sysRecordSet(v, V::x, renderBlitCoordinate(xs[i]));
        sysRecordSet(v, V::y, renderBlitCoordinate(ys[i]));
        // The buffer is not cleared here, so the four trailing bytes are written explicitly.
        sysRecordSet(v, V::reserved, 0);
    }
    return true;
}

uint32_t renderBlitVarying(float value)
{
    // Works on the bit pattern, not the value: -1.0 is 0xBF800000 and becomes 0x7F000001, its sign
    // now in bit 0.
    return std::rotl(std::bit_cast<uint32_t>(value), 1);
}

bool writeRenderBlitVaryings(std::span<uint32_t> area, uint32_t stride, const RenderBlitTextureCoordinates* t)
{
    const uint64_t perVertex = t ? 5 : 1;
    // The last vertex needs only its own words, not a full stride: with coordinates and a stride
    // of 8, 3 * 8 + 5 = 29 words are enough. The product is taken in 64 bits so that a huge stride
    // cannot wrap and pass the test.
    if (stride < perVertex || area.size() < 3 * uint64_t{stride} + perVertex) return false;
    for (uint32_t i = 0; i < 4; ++i) {
        uint32_t* v = area.data() + uint64_t{i} * stride;
        v[0] = kVaryingOne;
        if (!t) continue;
        const bool second = i >= 2, odd = i & 1;
        v[1] = renderBlitVarying(second ? t->uB : t->uA);
        v[2] = renderBlitVarying(odd ? t->vB : t->vA);
        v[3] = renderBlitVarying(t->w);
        v[4] = kVaryingOne;
    }
    return true;
}

uint64_t renderBlitHeaderWord(uint64_t header)
{
    using H = RenderBlitHeaderWordLayout;
    static constexpr SysRecordField kSelectors[6] = {H::selector0, H::selector1, H::selector2,
                                                     H::selector3, H::selector4, H::selector5};
    // Each field is seven bits wide, so bit 7 of a byte survives: a first byte of 0x80 becomes
    // 0xC0.
    for (size_t i = 0; i < 6; ++i) sysWordSet(header, kSelectors[i], kHeaderSelectors[i]);
    return header;
}

void writeRenderBlitFields(TarnStreamHardwareCommandRec* rec, const RenderBlitFramebufferFields& f,
                           const RenderBlitRectangle* rectangle)
{
    if (!rec) return;
    static constexpr uint32_t kStoreControlSet = 0x300, kStoreControlClear = 0x100;
    // Any one of the three conditions is enough to select the set value.
    const bool stores = f.revisionCheck || f.storeControl[0] || f.storeControl[1];
    rec->set(F::blitFramebufferWord, f.framebufferWord);
    rec->set(F::blitStoreControl, stores ? kStoreControlSet : kStoreControlClear);
    rec->set(F::blitFramebufferFlag, f.framebufferFlagWord != 0);
    // The whole framebuffer is the default rectangle; a given rectangle overwrites these four
    // fields at the end, while the sample count and tile size stay those of the framebuffer.
    rec->set(F::blitRectangleX, 0);
    rec->set(F::blitRectangleY, 0);
    rec->set(F::blitWidth, f.width);
    rec->set(F::blitHeight, f.height);
    rec->set(F::blitSampleCount, f.sampleCount);
    static constexpr SysRecordField kPositions[8][2] = {
        {F::blitSamplePosition0X, F::blitSamplePosition0Y}, {F::blitSamplePosition1X, F::blitSamplePosition1Y},
        {F::blitSamplePosition2X, F::blitSamplePosition2Y}, {F::blitSamplePosition3X, F::blitSamplePosition3Y},
        {F::blitSamplePosition4X, F::blitSamplePosition4Y}, {F::blitSamplePosition5X, F::blitSamplePosition5Y},
        {F::blitSamplePosition6X, F::blitSamplePosition6Y}, {F::blitSamplePosition7X, F::blitSamplePosition7Y}};
    // Positions are signed; the cast hands over their two's complement bits, so -1 goes in as
    // 0xFFFFFFFF.
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 2; ++j) rec->set(kPositions[i][j], static_cast<uint32_t>(f.samplePositions[i][j]));
    rec->set(F::blitGeometryWord, f.geometryWord);
    rec->set(F::blitTileWidth, f.tileWidth);
    rec->set(F::blitTileHeight, f.tileHeight);
    if (rectangle) {
        rec->set(F::blitRectangleX, rectangle->x);
        rec->set(F::blitRectangleY, rectangle->y);
        rec->set(F::blitWidth, rectangle->width);
        rec->set(F::blitHeight, rectangle->height);
    }
}

void writeRenderBlitFlagBytes(TarnStreamHardwareCommandRec* rec, uint32_t blitFlags)
{
    if (!rec) return;
    // Either of two flags asks for the flush. Both bytes are written as 0 or 1 on each call, so an
    // earlier value does not remain.
    rec->set(F::blitFlushCaches, (blitFlags & (eTarnBlitFlagFlushCaches | eTarnBlitFlagExtraControlWord)) ? 1 : 0);
    rec->set(F::blitInvalidateCaches, (blitFlags & eTarnBlitFlagInvalidateCaches) ? 1 : 0);
}

std::optional<uint64_t> placeRenderBlitFillValue(HAL300::DataBufferAllocator& allocator, const void* value, uint64_t size)
{
    // Rounding the write position up to a multiple of the size can skip size - 1 bytes, hence the
    // reservation of 2 * size - 1: a 16-byte value may need 15 + 16 = 31. The upper limit of 4 GiB
    // keeps that sum far from overflowing.
    if (!value || size == 0 || !std::has_single_bit(size) || size > (uint64_t{1} << 32)) return std::nullopt;
    // A pool that cannot grow at all takes the path of a grow that falls short: nothing is written past it.
    if (reserveGrowOrAbort(allocator, kRenderBlitFillPool, 2 * size - 1) != ReserveResult::Reserved)
        SysCrashWithMessage("render blit: the fill value does not fit into its data-buffer pool");
    uint64_t gpu = 0;
    uint8_t* at = allocator.take(kRenderBlitFillPool, size, size, &gpu);
    if (!at) SysCrashWithMessage("render blit: the fill value does not fit into its data-buffer pool");
    std::memcpy(at, value, size);
    return gpu;
}

bool writeRenderBlitArguments(std::span<uint64_t> arguments, const std::array<uint64_t, 4>* descriptor,
                              std::optional<uint64_t> sampler, uint64_t sourceAddress)
{
    using S = RenderBlitArgumentSlots;
    if (arguments.size() < S::kCleared) return false;
    // Clearing comes before the writes, so a slot without a descriptor or sampler reads as zero
    // instead of an earlier blit's value. Slots from 12 on are left alone.
    std::fill_n(arguments.begin(), S::kCleared, 0);
    if (descriptor) std::copy(descriptor->begin(), descriptor->end(), arguments.begin() + S::kDescriptor);
    if (sampler) arguments[S::kSampler] = *sampler;
    arguments[S::kSourceAddress] = sourceAddress;
    return true;
}

std::optional<uint64_t> emitRenderBlitPrimitiveBlock(HAL300::DataBufferAllocator& allocator,
                                                     const ISPPFEncoderGen2::PrimitiveBlock& block,
                                                     const RenderBlitRectangleCorners& c,
                                                     const RenderBlitTextureCoordinates* coordinates)
{
    const uint64_t blockBytes = block.byteSize();
    const uint64_t bytes = blockBytes + kRenderBlitPositionBytes;
    if (reserveGrowOrAbort(allocator, kRenderBlitPrimitivePool, bytes) != ReserveResult::Reserved)
        SysCrashWithMessage("render blit: the primitive block does not fit into its data-buffer pool");
    uint64_t gpu = 0;
    // An alignment of 1 places the block directly at the write position, so no padding is needed
    // beyond the reserved bytes.
    uint8_t* at = allocator.take(kRenderBlitPrimitivePool, bytes, 1, &gpu);
    if (!at) SysCrashWithMessage("render blit: the primitive block does not fit into its data-buffer pool");
    // The block's own bytes first, so that a refused block leaves zeros rather than what the pool held.
    std::memset(at, 0, bytes);
    ISPPFEncoderGen2::PrimitiveBlock::VertexEncoder encoder;
    const auto entry = block.emit(reinterpret_cast<unsigned*>(at), gpu, &encoder);
    // The selector word is handled as 64 bits, so the index area must hold two entries. Refusals
    // from here on do not hand the taken bytes back to the pool.
    if (!entry || !encoder.indexArea || encoder.indexAreaEnd - encoder.indexArea < 2) return std::nullopt;
    // The area's size is in bytes, while the span and the stride count 32-bit words.
    const uint64_t vertexWords = block.vertexAreaBytes() / 4;
    if (!writeRenderBlitVaryings({encoder.vertexArea, vertexWords}, encoder.vertexSizeWords, coordinates)) return std::nullopt;
    uint64_t indexWord;
    // Copied through memcpy because a block placed without alignment may not start at a multiple
    // of eight.
    std::memcpy(&indexWord, encoder.indexArea, sizeof indexWord);
    indexWord = renderBlitHeaderWord(indexWord);
    std::memcpy(encoder.indexArea, &indexWord, sizeof indexWord);
    auto* positions = reinterpret_cast<uint8_t*>(encoder.indexAreaEnd);
    // The positions must end exactly where the taken bytes end. If the emitted block and
    // byteSize() disagreed, the next write would land on the block itself or beyond the
    // reservation.
    if (positions + kRenderBlitPositionBytes != at + bytes) return std::nullopt;
    // The result can be ignored: the span is exactly the 40 bytes that four 10-byte vertices need.
    writeRenderBlitPositions({positions, kRenderBlitPositionBytes}, c.x0, c.y0, c.x1, c.y1);
    return entry->first;
}

}  // namespace Tarn
