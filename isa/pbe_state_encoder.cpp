/*
 * Turns a texture description into the four 64-bit words of pixel back end state.
 * encodePBEWriteState copies the caller's inputs into Encoder::Inputs, and the StateFields
 * constructor does the work: small helpers map input values to hardware codes, the codes are
 * packed into one record, and the record is split into words. The dimension code is worked out
 * first because the address, extent and word 2 choices depend on it. Word 2 has several competing
 * forms, and the extension flag is set whenever one of them, or the YUV codes in word 3, is used.
 */
#include "isa/pbe_state_encoder.h"

#include <cstring>

#include "texture/texture_device.h"

namespace Tarn {
namespace {

using S = PBEStateLayout;
using L = PBETextureLayoutLayout;

// Sets a field to the low bits of `value` that it holds.
template <class Record>
void put(Record& r, const SysRecordField& f, uint64_t value)
{
    // Masking means an oversized value loses its high bits, and a "minus 1" of zero, which wraps
    // to all ones, fills the field with ones.
    r.set(f, value & f.maxValue());
}

template <class Layout>
uint64_t word(const SysRecord<Layout>& r)
{
    uint64_t w = 0;
    std::memcpy(&w, r.bytes, sizeof w);
    return w;
}

uint32_t dimensionCode(uint32_t dimension, bool array, bool multisample, bool image, uint32_t targetLayers)
{
    // A render target gets the layered code 3 only when more than one layer is targeted; image
    // writes ignore targetLayers.
    const uint32_t layered = targetLayers > 1 ? 3 : 2;
    // Dimension 4 has to be tested before the array flag, because its array form has a code of its
    // own, 7, for image writes.
    if (dimension == 4) return image ? (array ? 7 : 6) : layered;
    if (array) return multisample ? 8 : (image ? 3 : layered);
    switch (dimension) {
    case 1: return 2;
    case 2: return multisample ? 4 : 2;
    case 3: return 5;
    default: return 15;
    }
}

// Selectors 2, 3 and 4 become 0, 1 and 2; everything else, including 0 and 1, shares code 3.
uint32_t channelCode(uint32_t selector) { return selector >= 2 && selector <= 4 ? selector - 2 : 3; }

uint32_t rotationCode(uint32_t rotation)
{
    switch (rotation) {
    case 1:
    case 4: return 1;
    case 2: return 2;
    case 3: return 3;
    default: return 0;
    }
}

uint32_t pageCode(uint32_t pageSize)
{
    switch (pageSize) {
    case 0x40000: return 3;
    case 0x10000: return 2;
    case 0x4000: return 1;
    default: return 0;
    }
}

bool among(uint64_t v, std::initializer_list<uint64_t> values)
{
    for (uint64_t x : values)
        if (v == x) return true;
    return false;
}

uint32_t formatClassCode(uint64_t pf, bool planarYUV)
{
    // The two sets of formats are separate: with planarYUV the lists further down are not
    // consulted. Format 587 gives 1 here but 3 without the flag.
    if (planarYUV) {
        if ((pf >= 563 && pf <= 569) || (pf >= 573 && pf <= 575) || (pf >= 583 && pf <= 585)) return 3;
        if ((pf >= 607 && pf <= 613) || (pf >= 615 && pf <= 620)) return 2;
        return 1;
    }
    if (among(pf, {587, 604, 606, 626, 629, 636, 641})) return 3;
    if (among(pf, {621, 622, 623, 627, 635, 640})) return 2;
    return 1;
}

uint32_t conversionCode(uint32_t conversion)
{
    switch (conversion) {
    case 1: return 1;
    // Conversions 2 and 3 trade places in the hardware code, while 4 to 8 and 28 to 31 pass
    // through unchanged. Other values become 0.
    case 2: return 3;
    case 3: return 2;
    default: return (conversion >= 4 && conversion <= 8) || (conversion >= 28 && conversion <= 31) ? conversion : 0;
    }
}

uint32_t chromaCode(uint32_t location, uint32_t yuvType)
{
    // A yuvType of 1 fixes the code at 4 whatever the location; a yuvType of 2 folds all locations
    // onto codes 1 and 2.
    if (yuvType == 1) return 4;
    const bool subsampled422 = yuvType == 2;
    switch (location) {
    case 1: return subsampled422 ? 1 : 3;
    case 3: return 1;
    case 4: return 2;
    case 5: return subsampled422 ? 1 : 5;
    case 6: return subsampled422 ? 2 : 6;
    default: return subsampled422 ? 2 : 4;
    }
}

}  // namespace

PBEStateEncoderGen10::StateFields::StateFields(const Inputs& in)
{
    const uint64_t order = in.layout.get(L::memoryOrder);
    const uint64_t dimension = in.layout.get(L::dimension);
    const bool array = in.layout.get(L::isArray) != 0;
    const bool multisample = in.layout.get(L::isMultisample) != 0;
    const bool planarYUV = dimension == 2 && in.layout.get(L::isPlanarYUV) != 0;
    const bool defaultCodes = in.layout.get(L::defaultCodes) != 0;
    const uint64_t companionCode = in.layout.get(L::companionCode) & 7;
    const uint64_t planeCode = in.layout.get(L::planeCode) & 7;
    const bool image = in.writeType == WriteType::ImageWrite;
    const bool twiddled = order == 1 || order == 2;
    // Order 3 is neither twiddled nor linear here, so it takes its extent from the stride but gets
    // none of the linear address or array handling. Orders above 3 count as linear and are stored
    // as 0.
    const bool linearOrder = order == 0 || order > 3;

    PBEStateRecord r;
    const uint32_t d = dimensionCode(static_cast<uint32_t>(dimension), array, multisample, image, in.targetLayers);
    put(r, S::dimensionCode, d);
    put(r, S::memoryOrder, order < 4 ? order : 0);
    put(r, S::formatCode, in.formatCode);
    put(r, S::formatSubCode, in.formatSubCode);
    const SysRecordField* channels[] = {&S::channel0, &S::channel1, &S::channel2, &S::channel3};
    // Selectors start at bit 6, three bits each: 2, 3, 4, 5 from the lowest upwards give channel
    // codes 0, 1, 2, 3.
    for (uint32_t c = 0; c < 4; ++c) put(r, *channels[c], channelCode(in.swizzle >> (6 + 3 * c) & 7));
    put(r, S::widthMinus1, uint64_t{in.width} - 1);
    put(r, S::heightMinus1, uint64_t{in.height} - 1);
    put(r, S::extraBit, in.extraBit);
    put(r, S::linearFlag, order == 0 && in.linearFlag ? 1 : 0);
    put(r, S::rotation, rotationCode(in.rotation));
    // Sample counts 1 and 2 both give 0, 4 gives 1 and 8 gives 2.
    put(r, S::sampleCode, in.samples >> 2);
    const bool mip = in.mipLevel != 0 || in.levelCount != 1;
    put(r, S::mipFlag, mip);
    put(r, S::companionFlag, in.companionAddress != 0);
    const bool sparse = order == 1 && in.sparsePageSize != 0;
    put(r, S::sparseFlag, sparse);

    // One two-bit field serves two purposes. Sparse textures store their page size code in it;
    // linear ones with dimension code 2 store address bits 4 and 5, which the base address field
    // drops. Address 0x1010 is split into 1 here and 0x40 there. In other cases the base address
    // is kept only to 64 bytes.
    if (sparse)
        put(r, S::addressLowOrPageCode, pageCode(in.sparsePageSize));
    else if (d == 2 && linearOrder)
        put(r, S::addressLowOrPageCode, in.baseAddress >> 4);
    put(r, S::baseAddress, in.baseAddress >> 6);

    uint64_t extent;
    // The extent field holds the last layer, the last depth slice or the stride minus 1, depending
    // on the layout and dimension code.
    if (twiddled && (d == 3 || d == 7 || d == 8)) {
        if (image) {
            extent = uint64_t{in.arrayLength} - 1;
        } else {
            // Cubes count six faces each, and firstLayer is taken off the face total for arrays:
            // two cubes starting at layer 4 give 12 - 4 - 1 = 7.
            const uint64_t layers = dimension == 4 ? (array ? 6 * uint64_t{in.arrayLength} : 6)
                                    : dimension == 3 ? in.depth
                                                     : in.arrayLength;
            extent = layers - (array ? in.firstLayer : 0) - 1;
        }
    } else if (twiddled) {
        extent = uint64_t{in.depth} - in.depthSlice - 1;
    } else {
        extent = in.stride0 ? uint64_t{in.stride0} - 1 : 0;
    }
    put(r, S::extent, extent);

    if (order != 0 && !sparse && (array || dimension == 3 || dimension == 4)) {
        const bool layeredTexture = dimension == 3 || dimension == 4 || (array && (dimension == 1 || dimension == 2));
        // Since order 1 with a page size was excluded above, the page size test matters for the
        // remaining orders. Otherwise the flag needs a twiddled layered texture whose level zero
        // size is at least 16 KiB.
        put(r, S::sparseExtentFlag, in.sparsePageSize != 0 || (twiddled && layeredTexture && in.levelZeroSize > 0x3FFF));
    }
    if (in.gammaEncoding != 0) put(r, S::formatClassCode, formatClassCode(in.pixelFormat, planarYUV));

    // Word 2 and word 3, after the mip information.
    bool extension = mip;
    SysRecord<PBEMipWordLayout> mipWord;
    if (mip) {
        put(mipWord, PBEMipWordLayout::mipLevel, in.mipLevel);
        put(mipWord, PBEMipWordLayout::levelCountMinus1, uint64_t{in.levelCount} - 1);
    }
    uint64_t w2 = mip ? word(mipWord) : 0;
    // Linear arrays claim word 2 outright, so the plane, companion and YUV inputs are not looked
    // at for them.
    if (d == 3 && linearOrder) {
        extension = true;
        SysRecord<PBELinearArrayWordLayout> a;
        put(a, PBELinearArrayWordLayout::arrayLengthMinus1, uint64_t{in.arrayLength} - 1);
        // The product wraps at 32 bits before it is scaled.
        const uint32_t p = in.stride0 * in.height * 16;
        // Adding 0x7FFFFFFFF0 subtracts 16 modulo 2^39, and the mask drops the carry and the
        // remainder below 2048. A stride0 and height of 64 give p = 65536, then 1048560 bytes,
        // stored as 511 units.
        put(a, PBELinearArrayWordLayout::layerSizeUnits, ((uint64_t{p} * 16 + 0x7FFFFFFFF0ull) & 0x7FFFFFF800ull) >> 11);
        put(a, PBELinearArrayWordLayout::mipLevel, mipWord.get(PBEMipWordLayout::mipLevel));
        put(a, PBELinearArrayWordLayout::levelCountMinus1, mipWord.get(PBEMipWordLayout::levelCountMinus1));
        w2 = word(a);
    } else {
        if (planarYUV) {
            extension = true;
            put(r, S::conversionCode, conversionCode(in.colorSpaceConversion));
            put(r, S::chromaCode, chromaCode(in.chromaLocation, in.yuvType));
        }
        const uint64_t code = defaultCodes && companionCode == 0 ? 4 : companionCode;
        // A second plane takes precedence over the companion form. Its layout has no mip fields,
        // so the mip word is replaced; the companion address then appears only as a flag and
        // codes.
        if (in.plane1Address != 0) {
            extension = true;
            SysRecord<PBEPlaneWordLayout> p;
            put(p, PBEPlaneWordLayout::planeAddress, in.plane1Address >> 4);
            put(p, PBEPlaneWordLayout::stride1Minus1, in.stride1 ? uint64_t{in.stride1} - 1 : 0);
            if (in.companionAddress != 0) {
                put(p, PBEPlaneWordLayout::companionCode, code);
                put(r, S::planeCode, defaultCodes && planeCode == 0 ? 4 : planeCode);
            }
            w2 = word(p);
        } else if (in.companionAddress != 0) {
            extension = true;
            SysRecord<PBECompanionWordLayout> c;
            put(c, PBECompanionWordLayout::companionAddress, in.companionAddress >> 4);
            put(c, PBECompanionWordLayout::mipLevel, mipWord.get(PBEMipWordLayout::mipLevel));
            put(c, PBECompanionWordLayout::levelCountMinus1, mipWord.get(PBEMipWordLayout::levelCountMinus1));
            put(c, PBECompanionWordLayout::companionCode, code);
            w2 = word(c);
        }
    }
    put(r, S::word2, w2);
    put(r, S::extensionFlag, extension);

    std::memcpy(&word0, r.bytes, 8);
    std::memcpy(&word1, r.bytes + 8, 8);
    std::memcpy(&word2, r.bytes + 16, 8);
    std::memcpy(&word3, r.bytes + 24, 8);
}

// Rebuilds the packed record from the words, so that fields can be read by name again.
PBEStateRecord PBEStateEncoderGen10::StateFields::record() const
{
    PBEStateRecord r;
    std::memcpy(r.bytes, &word0, 8);
    std::memcpy(r.bytes + 8, &word1, 8);
    std::memcpy(r.bytes + 16, &word2, 8);
    std::memcpy(r.bytes + 24, &word3, 8);
    return r;
}

void encodePBEWriteState(const PBEWriteStateInputs& t, uint64_t out[4])
{
    using Encoder = PBEStateEncoderGen10;
    Encoder::Inputs in;
    // The encoder compares only against ImageWrite, so any value other than 1 follows the render
    // target path.
    in.writeType = static_cast<Encoder::WriteType>(t.writeType);
    // This is the format code of word 0. The separate formatClassCode in word 1 is derived from
    // pixelFormat, and only when gamma is nonzero.
    in.formatCode = t.formatClass;
    in.formatSubCode = t.componentType;
    in.rotation = t.rotation;
    in.swizzle = t.swizzle;
    in.layout.set(L::memoryOrder, t.layout.memoryOrder);
    in.layout.set(L::dimension, t.layout.dimension);
    // Fills the array, multisample and planar YUV bits in one go: an arrayKind of 3 means a
    // multisample array.
    in.layout.span()[2] = t.layout.arrayKind;
    const uint32_t pattern = t.writeAccessPattern;
    // Places the pattern over bytes 4 to 7, where the code fields are read. On a little-endian
    // host, 0x00020110 yields defaultCodes 1, companionCode 1 and planeCode 2.
    std::memcpy(in.layout.bytes + 4, &pattern, sizeof pattern);
    in.gammaEncoding = t.gamma;
    in.colorSpaceConversion = t.colorSpaceConversion;
    in.chromaLocation = t.chromaLocation;
    in.yuvType = t.yuvType;
    in.baseAddress = t.plane0Address;
    in.plane1Address = t.plane1Address;
    in.companionAddress = t.metadataAddress;
    in.stride0 = static_cast<uint32_t>(t.plane0Stride);
    in.stride1 = static_cast<uint32_t>(t.plane1Stride);
    in.width = t.width;
    in.height = t.height;
    in.depth = t.depth;
    in.depthSlice = t.constant0;
    in.samples = t.constant1;
    in.mipLevel = t.baseLevel;
    in.levelCount = t.mipmapLevelCount;
    in.firstLayer = t.zero0;
    in.arrayLength = t.sliceCount;
    in.levelZeroSize = t.layerSize;
    in.targetLayers = t.one;
    in.extraBit = static_cast<uint8_t>(t.zero1);
    in.sparsePageSize = t.sparsePageSize;
    in.pixelFormat = t.pixelFormat;
    in.linearFlag = t.zero2 != 0;
    const Encoder::StateFields s(in);
    out[0] = s.word0;
    out[1] = s.word1;
    out[2] = s.word2;
    out[3] = s.word3;
}

}  // namespace Tarn
