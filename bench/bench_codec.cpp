// The framebuffer-compression codec against memcpy, LZ4 and zstd level 1 on the same pixels: encode
// and decode speed in bytes of pixels per second, and the compression ratio (payload plus metadata
// over raw) per content class, whole image and per 256-sample block. Every format's rows follow from
// its declared instance list. The codec's benchmarks also report their speed against LZ4 on the
// very image they coded cut in 1 KiB blocks (the codec's unit of random access is smaller still):
// vs_lz4_1k_decode and vs_lz4_1k_compress, measured in the same run, beside what LZ4 makes of those
// pixels (lz4_1k_ratio, and lz4_1k_decode_vs_memcpy: near 1 where it stores them as literals).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "compression/brennic_decode_wide.h"
#include "compression/brennic_packed16.h"
#include "compression/brennic_r16.h"
#include "compression/brennic_r10x6.h"
#include "compression/brennic_r32.h"
#include "compression/brennic_r8.h"
#include "compression/brennic_rg10x6.h"
#include "compression/brennic_rg11b10.h"
#include "compression/brennic_rg16.h"
#include "compression/brennic_rg32.h"
#include "compression/brennic_rg8.h"
#include "compression/brennic_rgb10a2.h"
#include "compression/brennic_rgb9e5.h"
#include "compression/brennic_rgba10x6.h"
#include "compression/brennic_rgba16.h"
#include "compression/brennic_rgba32.h"
#include "compression/brennic_rgba8.h"

#ifdef TARN_BENCH_HAVE_LZ4_ZSTD
#include <lz4.h>
#include <zstd.h>
#endif

namespace {

using namespace Tarn::BrennicCompressionGen2;

constexpr unsigned kImageWidth = 512, kImageHeight = 512;
enum Content { kFlat, kGradient, kEdge, kNoise };
const char* const kContentNames[] = {"flat", "gradient", "edge", "noise"};

// An image of pixels of n bytes, made of lanes of laneBytes (1, 2 or 4): the classes in 8-bit lanes, in
// 16-bit values, or in 32-bit words (a gradient of 3 a pixel, edges between two words, unrelated words),
// little-endian.
std::vector<uint8_t> makeImage(int content, unsigned n, unsigned laneBytes = 1)
{
    std::vector<uint8_t> img(static_cast<size_t>(kImageWidth) * kImageHeight * n);
    std::mt19937 rng(42);
    if (laneBytes == 2) {
        for (unsigned y = 0; y < kImageHeight; ++y)
            for (unsigned x = 0; x < kImageWidth; ++x)
                for (unsigned s = 0; s < n / 2; ++s) {
                    uint16_t v = 0;
                    switch (content) {
                    case kFlat: v = 0x5A3C; break;
                    case kGradient: v = static_cast<uint16_t>(37 * x + 101 * y + 1000 * s); break;
                    case kEdge: v = ((x / 24 + y / 24) & 1) ? 0xE6A0 : 0x1422; break;
                    default: v = static_cast<uint16_t>(rng()); break;
                    }
                    const size_t at = (static_cast<size_t>(y) * kImageWidth + x) * n + 2 * s;
                    img[at] = static_cast<uint8_t>(v);
                    img[at + 1] = static_cast<uint8_t>(v >> 8);
                }
        return img;
    }
    for (unsigned y = 0; y < kImageHeight; ++y)
        for (unsigned x = 0; x < kImageWidth; ++x)
            for (unsigned s = 0; s < n / laneBytes; ++s) {
                uint32_t v = 0;
                if (laneBytes == 1) {
                    switch (content) {
                    case kFlat: v = 0x5A; break;
                    case kGradient: v = (x + 2 * y) / 4 + s; break;
                    case kEdge: v = ((x / 24 + y / 24) & 1) ? 230 : 20; break;
                    default: v = static_cast<uint8_t>(rng()); break;
                    }
                } else {
                    switch (content) {
                    case kFlat: v = 0x3F80005A; break;
                    case kGradient: v = 0x40000000 + 3 * (x + 2 * y) + 7 * s; break;
                    case kEdge: v = ((x / 24 + y / 24) & 1) ? 0x3F800000 : 0x00001234; break;
                    default: v = static_cast<uint32_t>(rng()); break;
                    }
                }
                for (unsigned b = 0; b < laneBytes; ++b) img[(static_cast<size_t>(y) * kImageWidth + x) * n + s * laneBytes + b] = static_cast<uint8_t>(v >> (8 * b));
            }
    return img;
}

// The image the codec of format PF codes: bytes of the content class, one per byte of a texel; for a
// format whose texels pack their channels, each channel of the class at its own width (the class
// value on a 10-bit scale, the gradient offset by sample and channel), packed.
template <PixelFormat PF, class C>
std::vector<uint8_t> imageFor(int content)
{
    if constexpr (!C::Forms::kPacked) {
        return makeImage(content, C::kPixelBytes, sizeof(typename C::Pixel::Lane));
    } else {
        using Traits = PixelFormatTraits<PF>;
        constexpr unsigned n = C::kPixelBytes / C::kSampleBytes;
        std::vector<uint8_t> img(static_cast<size_t>(kImageWidth) * kImageHeight * C::kPixelBytes);
        std::mt19937 rng(42);
        for (unsigned y = 0; y < kImageHeight; ++y)
            for (unsigned x = 0; x < kImageWidth; ++x)
                for (unsigned s = 0; s < n; ++s) {
                    typename C::Pixel p;
                    for (unsigned c = 0; c < C::kChannels; ++c) {
                        const unsigned bits = Traits::compBits[c];
                        uint64_t v = 0;  // on a 10-bit scale
                        switch (content) {
                        case kFlat: v = 0x5A << 2; break;
                        case kGradient: v = x + 2 * y + 4 * s + 160 * c; break;
                        case kEdge: v = ((x / 24 + y / 24) & 1) ? 230 << 2 : 20 << 2; break;
                        default: v = 0; break;
                        }
                        const uint32_t value = content == kNoise ? static_cast<uint32_t>(rng()) : static_cast<uint32_t>(v << bits >> 10);
                        p.c[c] = static_cast<typename C::Pixel::Lane>(value & lowMask(bits));
                    }
                    C::Forms::pack(p, &img[((static_cast<size_t>(y) * kImageWidth + x) * n + s) * C::kSampleBytes]);
                }
        return img;
    }
}

// A level stored as the texture stores it: every macroblock's payload (every tile's, in subblock
// order 2) in an area of its own, coded and decoded by the walk over its subblocks (what the
// whole-macroblock operations do, and what the callers of a format without them do).
template <class C>
struct CompressedLevel {
    static constexpr unsigned kAcross = kImageWidth / C::kMacroblockWidth, kDown = kImageHeight / C::kMacroblockHeight;
    std::vector<uint8_t> payload = std::vector<uint8_t>(static_cast<size_t>(kAcross) * kDown * C::kMacroblockAreaBytes);
    std::vector<uint8_t> meta = std::vector<uint8_t>(static_cast<size_t>(kAcross) * kDown * C::kSubblocks);
    size_t payloadBytes = 0;

    void encode(const uint8_t* img, size_t pitch)
    {
        payloadBytes = 0;
        for (unsigned my = 0; my < kDown; ++my)
            for (unsigned mx = 0; mx < kAcross; ++mx) {
                const size_t i = static_cast<size_t>(my) * kAcross + mx;
                payloadBytes += C::compressMacroblockSubblocks(img + my * C::kMacroblockHeight * pitch + mx * C::kDensePitch, pitch,
                                                      payload.data() + i * C::kMacroblockAreaBytes, meta.data() + C::kSubblocks * i, 255, 255);
            }
    }
    void decode(uint8_t* img, size_t pitch) const
    {
        for (unsigned my = 0; my < kDown; ++my)
            for (unsigned mx = 0; mx < kAcross; ++mx) {
                const size_t i = static_cast<size_t>(my) * kAcross + mx;
                C::decompressMacroblockInArea(img + my * C::kMacroblockHeight * pitch + mx * C::kDensePitch, pitch,
                                              payload.data() + i * C::kMacroblockAreaBytes, C::kMacroblockAreaBytes, meta.data() + C::kSubblocks * i);
            }
    }
};

// Bytes per second of `step`, which moves `bytes` each time, run over and over for 100 ms: the
// baselines the codec's benchmarks are set against, timed in the same run.
template <class Step>
double timedBytesPerSecond(size_t bytes, Step step)
{
    const auto start = std::chrono::steady_clock::now();
    unsigned reps = 0;
    do {
        step();
        ++reps;
    } while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(100));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(bytes) * reps / seconds;
}

#ifdef TARN_BENCH_HAVE_LZ4_ZSTD
// Bytes per second of LZ4 on the image cut in blocks of `block` bytes (0: the whole image), in one
// direction, timed here so that the codec's benchmarks can report their speed against it from the
// same run.
double lz4BytesPerSecond(const std::vector<uint8_t>& img, size_t block, bool decode)
{
    if (block == 0) block = img.size();
    const size_t blocks = img.size() / block, bound = static_cast<size_t>(LZ4_compressBound(static_cast<int>(block)));
    std::vector<char> packed(blocks * bound);
    std::vector<int> sizes(blocks);
    auto compressAll = [&] {
        for (size_t b = 0; b < blocks; ++b)
            sizes[b] = LZ4_compress_default(reinterpret_cast<const char*>(img.data()) + b * block, packed.data() + b * bound, static_cast<int>(block),
                                            static_cast<int>(bound));
    };
    compressAll();
    std::vector<char> out(img.size());
    return timedBytesPerSecond(img.size(), [&] {
        if (decode) {
            for (size_t b = 0; b < blocks; ++b)
                benchmark::DoNotOptimize(LZ4_decompress_safe(packed.data() + b * bound, out.data() + b * block, sizes[b], static_cast<int>(block)));
        } else {
            compressAll();
            benchmark::DoNotOptimize(sizes.data());
        }
    });
}
double lz4DecodeBytesPerSecond(const std::vector<uint8_t>& img) { return lz4BytesPerSecond(img, 0, true); }

// Compressed size over raw size of LZ4 on the image cut in 1 KiB blocks.
double lz4BlockRatio(const std::vector<uint8_t>& img)
{
    constexpr int kBlock = 1024;
    std::vector<char> packed(static_cast<size_t>(LZ4_compressBound(kBlock)));
    size_t total = 0;
    for (size_t at = 0; at + kBlock <= img.size(); at += kBlock)
        total += static_cast<size_t>(LZ4_compress_default(reinterpret_cast<const char*>(img.data()) + at, packed.data(), kBlock, static_cast<int>(packed.size())));
    return static_cast<double>(total) / static_cast<double>(img.size());
}

// Bytes per second of memcpy of the image, timed here: how close LZ4's decode of these pixels
// comes to a plain copy (it does on pixels it stores as literals or as long matches).
double memcpyBytesPerSecond(const std::vector<uint8_t>& img)
{
    std::vector<uint8_t> out(img.size());
    return timedBytesPerSecond(img.size(), [&] {
        std::memcpy(out.data(), img.data(), img.size());
        benchmark::DoNotOptimize(out.data());
    });
}

// Compressed size over raw size of the whole image, for LZ4 and for zstd level 1.
double lz4Ratio(const std::vector<uint8_t>& img)
{
    std::vector<char> packed(LZ4_compressBound(static_cast<int>(img.size())));
    const int n = LZ4_compress_default(reinterpret_cast<const char*>(img.data()), packed.data(), static_cast<int>(img.size()), static_cast<int>(packed.size()));
    return static_cast<double>(n) / static_cast<double>(img.size());
}
double zstd1Ratio(const std::vector<uint8_t>& img)
{
    std::vector<uint8_t> packed(ZSTD_compressBound(img.size()));
    const size_t n = ZSTD_compress(packed.data(), packed.size(), img.data(), img.size(), 1);
    return static_cast<double>(n) / static_cast<double>(img.size());
}
#endif

template <PixelFormat PF, class C>
void BM_CodecEncode(benchmark::State& state)
{
    constexpr unsigned n = C::kPixelBytes;
    const auto img = imageFor<PF, C>(static_cast<int>(state.range(0)));
    CompressedLevel<C> level;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        level.encode(img.data(), static_cast<size_t>(kImageWidth) * n);
        benchmark::DoNotOptimize(level.payload.data());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * img.size()));
    const double ratio = static_cast<double>(level.payloadBytes + level.meta.size()) / static_cast<double>(img.size());
    state.counters["ratio"] = ratio;
#ifdef TARN_BENCH_HAVE_LZ4_ZSTD
    // The general-purpose compressors on the same pixels; below 1 the codec's output is smaller.
    const double lz4 = lz4Ratio(img), zstd1 = zstd1Ratio(img);
    state.counters["lz4_ratio"] = lz4;
    state.counters["zstd1_ratio"] = zstd1;
    state.counters["ratio_vs_lz4"] = ratio / lz4;
    state.counters["ratio_vs_zstd1"] = ratio / zstd1;
    state.counters["lz4_1k_ratio"] = lz4BlockRatio(img);
    // Above 1 the codec codes faster than LZ4 compresses the same pixels in 1 KiB blocks.
    state.counters["vs_lz4_1k_compress"] = static_cast<double>(img.size()) * static_cast<double>(state.iterations()) / seconds /
                                           lz4BytesPerSecond(img, 1024, false);
#else
    (void)seconds;
#endif
    state.SetLabel(kContentNames[state.range(0)]);
}

// Bytes per second of decoding the level on the baseline instruction set, timed here.
template <class C>
double baselineIsaDecodeBytesPerSecond(const CompressedLevel<C>& level, uint8_t* out, size_t pitch, size_t bytes)
{
    const bool was = codecSetWideDecode(false);
    const double bytesPerSecond = timedBytesPerSecond(bytes, [&] {
        level.decode(out, pitch);
        benchmark::DoNotOptimize(out);
    });
    codecSetWideDecode(was);
    return bytesPerSecond;
}

template <PixelFormat PF, class C>
void BM_CodecDecode(benchmark::State& state)
{
    constexpr unsigned n = C::kPixelBytes;
    const auto img = imageFor<PF, C>(static_cast<int>(state.range(0)));
    const size_t pitch = static_cast<size_t>(kImageWidth) * n;
    CompressedLevel<C> level;
    level.encode(img.data(), pitch);
    std::vector<uint8_t> out(img.size());
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        level.decode(out.data(), pitch);
        benchmark::DoNotOptimize(out.data());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * img.size()));
    state.counters["ratio"] = static_cast<double>(level.payloadBytes + level.meta.size()) / static_cast<double>(img.size());
    // Above 1 the decode with the processor's wide compilation beats the same decode on the
    // baseline instruction set (about 1 where the processor has none).
    state.counters["vs_baseline_isa_decode"] = static_cast<double>(img.size()) * static_cast<double>(state.iterations()) / seconds /
                                               baselineIsaDecodeBytesPerSecond(level, out.data(), pitch, img.size());
#ifdef TARN_BENCH_HAVE_LZ4_ZSTD
    // Above 1 the codec decodes faster than LZ4 decompresses the same pixels, whole and in 1 KiB
    // blocks.
    const double bytesPerSecond = static_cast<double>(img.size()) * static_cast<double>(state.iterations()) / seconds;
    state.counters["vs_lz4_decode"] = bytesPerSecond / lz4DecodeBytesPerSecond(img);
    const double lz4Blocks = lz4BytesPerSecond(img, 1024, true);
    state.counters["vs_lz4_1k_decode"] = bytesPerSecond / lz4Blocks;
    // What the LZ4 baseline does with these pixels: its size in 1 KiB blocks over raw, and its
    // decode speed over memcpy of the same bytes.
    state.counters["lz4_1k_ratio"] = lz4BlockRatio(img);
    state.counters["lz4_1k_decode_vs_memcpy"] = lz4Blocks / memcpyBytesPerSecond(img);
#else
    (void)seconds;
#endif
    state.SetLabel(kContentNames[state.range(0)]);
}

// The rows of a format: its declared coding instances at one sample at every footprint (subblock
// order 2 where the format has no other), and at four samples in subblock order 0 at the lossless
// footprint.
template <PixelFormat PF>
constexpr bool hasOneSampleRowsBesidesOrder2()
{
    for (const InstanceParams& i : PixelFormatTraits<PF>::kInstances)
        if (i.n == 1 && i.flag == 0 && i.so != 2) return true;
    return false;
}
template <PixelFormat PF, unsigned I>
void registerRow(const char* format)
{
    constexpr InstanceParams p = PixelFormatTraits<PF>::kInstances[I];
    constexpr bool orderShown = p.so != 2 || !hasOneSampleRowsBesidesOrder2<PF>();
    if constexpr (p.flag == 0 && orderShown && (p.n == 1 || (p.n == 4 && p.so == 0 && p.fp == 0))) {
        using C = Compressor<PF, p.n, p.flag, p.so, p.fp>;
        const std::string name = std::string(format) + "N" + std::to_string(p.n) + "_SO" + std::to_string(p.so) + "_FP" + std::to_string(p.fp);
        benchmark::RegisterBenchmark(("BM_CodecEncode<" + name + ">").c_str(), BM_CodecEncode<PF, C>)->DenseRange(kFlat, kNoise);
        benchmark::RegisterBenchmark(("BM_CodecDecode<" + name + ">").c_str(), BM_CodecDecode<PF, C>)->DenseRange(kFlat, kNoise);
    }
}
template <PixelFormat PF>
bool registerRows(const char* format)
{
    [&]<size_t... I>(std::index_sequence<I...>) { (registerRow<PF, I>(format), ...); }(std::make_index_sequence<std::size(PixelFormatTraits<PF>::kInstances)>{});
    return true;
}
const bool kRegistered = registerRows<kPixelFormatR8>("R8") && registerRows<kPixelFormatRGBA8>("RGBA8") && registerRows<kPixelFormatRG8>("RG8") &&
                         registerRows<kPixelFormat565>("565") && registerRows<kPixelFormat4444>("4444") && registerRows<kPixelFormat5551>("5551") &&
                         registerRows<kPixelFormat1555>("1555") && registerRows<kPixelFormatR16>("R16") &&
                         registerRows<kPixelFormatRG16>("RG16") && registerRows<kPixelFormatRGBA16>("RGBA16") &&
                         registerRows<kPixelFormatR32>("R32") && registerRows<kPixelFormatRG32>("RG32") && registerRows<kPixelFormatRGBA32>("RGBA32") &&
                         registerRows<kPixelFormatRG11B10>("RG11B10") && registerRows<kPixelFormatRGB9E5>("RGB9E5") &&
                         registerRows<kPixelFormatRGBA10X6>("RGBA10X6") &&
                         registerRows<kPixelFormatRGB10A2>("RGB10A2") && registerRows<kPixelFormatRG10X6>("RG10X6") &&
                         registerRows<kPixelFormatRG12X4>("RG12X4");

const bool kRegisteredContainerChannel = registerRows<kPixelFormatR10X6>("R10X6") && registerRows<kPixelFormatR12X4>("R12X4");

// Physical baseline: copying the same pixels.
void BM_CodecMemcpy(benchmark::State& state)
{
    const auto img = makeImage(static_cast<int>(state.range(0)), static_cast<unsigned>(state.range(1)));
    std::vector<uint8_t> out(img.size());
    for (auto _ : state) {
        std::memcpy(out.data(), img.data(), img.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * img.size()));
}
BENCHMARK(BM_CodecMemcpy)->Args({kNoise, 1})->Args({kNoise, 2})->Args({kNoise, 4});

#ifdef TARN_BENCH_HAVE_LZ4_ZSTD
// General-purpose compressors on the same pixels, range(1) the samples per pixel and range(2) the
// block: 0 for the whole image, 256 for independent blocks of 256 bytes (one macroblock of the
// one-channel format), 256 * range(1) for one macroblock of 256 pixels of range(1) bytes, 1024 for
// the 1 KiB blocks the codec's ratios are taken against.
enum Direction { kCompress, kDecompress };

// Runs one direction of a block compressor over the image cut into blocks of range(2) bytes (the
// whole image for 0); `compress(dst, bound, src, n)` and `decompress(dst, n, src, packedSize)`.
template <Direction D, class Compress, class Decompress>
void runBlockCompressor(benchmark::State& state, size_t (*boundOf)(size_t), Compress compress, Decompress decompress)
{
    const auto img = makeImage(static_cast<int>(state.range(0)), static_cast<unsigned>(state.range(1)));
    const size_t block = state.range(2) ? static_cast<size_t>(state.range(2)) : img.size();
    const size_t bound = boundOf(block);
    std::vector<uint8_t> packed(img.size() / block * bound), out(img.size());
    std::vector<size_t> sizes(img.size() / block);
    auto compressAll = [&] {
        size_t total = 0;
        for (size_t b = 0; b < sizes.size(); ++b) total += sizes[b] = compress(packed.data() + b * bound, bound, img.data() + b * block, block);
        return total;
    };
    const size_t total = compressAll();
    for (auto _ : state) {
        if constexpr (D == kCompress) {
            benchmark::DoNotOptimize(compressAll());
        } else {
            for (size_t b = 0; b < sizes.size(); ++b) benchmark::DoNotOptimize(decompress(out.data() + b * block, block, packed.data() + b * bound, sizes[b]));
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * img.size()));
    state.counters["ratio"] = static_cast<double>(total) / static_cast<double>(img.size());
    state.SetLabel(kContentNames[state.range(0)]);
}

template <Direction D>
void BM_Lz4(benchmark::State& state)
{
    runBlockCompressor<D>(
        state, [](size_t n) { return static_cast<size_t>(LZ4_compressBound(static_cast<int>(n))); },
        [](uint8_t* dst, size_t bound, const uint8_t* src, size_t n) {
            return static_cast<size_t>(LZ4_compress_default(reinterpret_cast<const char*>(src), reinterpret_cast<char*>(dst), static_cast<int>(n),
                                                            static_cast<int>(bound)));
        },
        [](uint8_t* dst, size_t n, const uint8_t* src, size_t packed) {
            return LZ4_decompress_safe(reinterpret_cast<const char*>(src), reinterpret_cast<char*>(dst), static_cast<int>(packed), static_cast<int>(n));
        });
}

template <Direction D>
void BM_Zstd1(benchmark::State& state)
{
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    runBlockCompressor<D>(
        state, [](size_t n) { return ZSTD_compressBound(n); },
        [cctx](uint8_t* dst, size_t bound, const uint8_t* src, size_t n) { return ZSTD_compressCCtx(cctx, dst, bound, src, n, 1); },
        [dctx](uint8_t* dst, size_t n, const uint8_t* src, size_t packed) { return ZSTD_decompressDCtx(dctx, dst, n, src, packed); });
    ZSTD_freeCCtx(cctx);
    ZSTD_freeDCtx(dctx);
}

void generalPurposeArgs(benchmark::internal::Benchmark* b)
{
    for (int n : {1, 2, 4})
        for (int block : {0, 256, 256 * n, 1024})
            if ((block != 256 * n || n > 1) && (block != 1024 || n != 4))
                for (int content = kFlat; content <= kNoise; ++content) b->Args({content, n, block});
}
BENCHMARK_TEMPLATE(BM_Lz4, kCompress)->Apply(generalPurposeArgs);
BENCHMARK_TEMPLATE(BM_Lz4, kDecompress)->Apply(generalPurposeArgs);
BENCHMARK_TEMPLATE(BM_Zstd1, kCompress)->Apply(generalPurposeArgs);
BENCHMARK_TEMPLATE(BM_Zstd1, kDecompress)->Apply(generalPurposeArgs);
#endif

} // namespace
