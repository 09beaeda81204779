// A render pass as the hardware sees it, built once per pass from its driver configuration: the
// attachments' textures, resources and write ranges, sample positions, clear values, attachment
// transforms, action masks, the tile size and tile memory budget and the spill storage of colour
// attachments placed outside the image block. Layered without virtual functions: `Framebuffer` builds
// the attachments, the generation layers add tile memory, spill storage, resolves and the rate map.
//
// Owned by one encoder and used on its thread (the parallel render encoder shares one read-only among its
// sub-encoders). Construction touches device-wide state only through its owners' locks and atomics: the
// device's bounce buffer (spill storage) under its lock, the telemetry counters by atomic adds.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "memory/tarna_buffer.h"
#include "programs/tkc_context_state.h"
#include "render/framebuffer_driver_config.h"
#include "render/tile_program_argument_tables.h"
#include "submission/tarna_data_buffer_allocator.h"
#include "submission/tarna_render_command_rec.h"

class TarnSorrelFamilyDevice;
class TarnSorrelFamilyCommandAllocator_klnnext;
class KLNResource;
class KLNResourceList;
class GantryKilnResource;
struct GantryAllocationRecord;
struct GantryResourceList;

namespace Tarn {

struct CommandBuffer;
class ResourceGroupUsage;

namespace HAL300 {
// The command buffer's core record.
using CommandBuffer = ::Tarn::CommandBuffer;
using FramebufferDriverConfig = ::Tarn::FramebufferDriverConfig;
}  // namespace HAL300

class Framebuffer {
public:
    // Index spaces: arrays of 10 are colour 0-7, depth, stencil; of 18 colour 0-7, depth, stencil, colour
    // resolves 0-7. Write ranges are colour 0-7, colour resolves 0-7, depth, stencil.
    static constexpr unsigned kDepth = 8, kStencil = 9, kResolveBase = 10, kAttachmentSlots = 18;
    static constexpr unsigned kWriteRangeResolveBase = 8, kWriteRangeDepth = 16, kWriteRangeStencil = 17;
    // Pixel format whose clear depth is stored as an integer of 16 bits.
    static constexpr uint64_t kDepth16Format = 250;
    // Render-context dirty bits the pass sets.
    static constexpr unsigned kDirtyDefault = 0, kDirtyCustomSamplePositions = 84, kDirtyColorMemoryless = 62,
                              kDirtyDepthStencilMemoryless = 63, kDirtyImageblockLength = 90;

    struct AttachmentWriteRangeInfo {
        uint16_t level = 0;
        uint16_t slice = 0;
        uint16_t depthPlane = 0;
    };
    // Which depth/stencil loads, clears and stores the register blocks enable.
    struct DepthStencilEnables {
        uint32_t zlsPresent = 0;
        uint32_t zlsClearBits = 0;
        uint32_t zlsNoLoadBits = 0;
        uint32_t zlsDontCareBits = 0;
        // Set only by the resolve-store patches: loads and stores the render command adds, and the
        // enables of the separate resolve command.
        uint32_t zlsLoadBits = 0;
        uint32_t zlsStoreBits = 0;
        uint32_t zlsResolveCommandBits = 0;
    };
    // Where colour storage outside the image block goes, per tile in flight.
    using SpillInfo = TileSpillArguments;

    Framebuffer(TarnSorrelFamilyDevice* device, HAL300::CommandBuffer* commandBuffer,
                const HAL300::FramebufferDriverConfig& config, unsigned width, unsigned height, bool singlePass);
    // A framebuffer built without a command buffer gives back the live uber uses it counted.
    ~Framebuffer();
    Framebuffer(const Framebuffer&) = delete;
    Framebuffer& operator=(const Framebuffer&) = delete;

    // Bytes the depth attachment needs in the depth read/write bounce buffer (0 without a depth texture).
    uint64_t getDepthRWBounceBufferSize() const;

    // The transform from render-target to attachment coordinates of a texture with `rotation` (0-3 quarter
    // turns, 4 transposed) in a pass of `width` x `height`, optionally with y inverted.
    static void attachmentTransform(uint32_t rotation, bool yInvert, uint32_t width, uint32_t height, float out[6]);
    // Sample positions in 1/16 pixel of the built-in tables (`tarn` picks the second table).
    static void defaultSamplePositions(uint32_t sampleCount, bool tarn, int32_t out[8][2]);
    // The texture-unit state through which the load program reads colour attachment `level` of `texture`:
    // the texture's own read state with the view, sizes, base address, layers and level of the attachment.
    static void loadTextureState(const HAL300::Texture& texture, uint32_t level, uint64_t out[4]);
    // The device's compression revision check: its flag is not 1, or its revision value is above `bound`.
    static bool compressionRevisionAbove(const TarnSorrelFamilyDevice* device, uint32_t bound);
    static constexpr uint32_t kDepthCompressionRevision = 0xbffff, kUntouchedStencilRevision = 0xaffff;
    // Whether a texture is in the interchange order with compression metadata.
    static bool isInterchangeCompressed(const HAL300::Texture& texture);
    // Fixed codes of a packed draw buffer's PBE state, and the write swizzle of a format whose read swizzle
    // is the identity.
    static constexpr uint32_t kPackedFormatCode = 35, kPackedLayoutCode = 3, kPackedSwizzle = 0x2c680;
    static constexpr uint32_t kIdentityReadSwizzle = 0x10000, kIdentityWriteSwizzle = 0x12480;
    // Dimensionality code (1-3) of an API texture type and whether it is layered.
    static uint32_t dimensionCode(uint64_t textureType, bool* layered);

    TarnSorrelFamilyDevice* device = nullptr;
    _TKCDrawBufferState drawBufferState{};

    uint16_t deferredSlotMask = 0;
    bool needsResolveCommand = false;
    FramebufferResourceReference resourceRefs[kAttachmentSlots];
    HAL300::Texture* textures[kAttachmentSlots] = {};
    uint32_t width = 0, height = 0;
    uint32_t sampleCount = 0, colorSampleCount = 0;
    int32_t samplePositions[8][2] = {};

    // The argument tables of the tile programs.
    BackgroundObjectArgumentTable bgoTable;
    BackgroundObjectDriverArgumentTable bgoDriverTable;
    EndOfTileDriverArgumentTable eotDriverTable;
    uint32_t loadDimensionCodes = 0;  // 2 bits per colour attachment
    uint32_t loadLayeredMask = 0;
    // Per PBE slot: tile-storage offset inside the image block and slab.
    uint32_t slotStorageWords[16] = {};
    uint32_t slotSlabWords[16] = {};

    bool anyClear = false;
    bool depthStencilResolveCommand = false;
    bool storesLoaded = false;
    bool anyDeferredStore = false;
    bool ignoreClearsFlag = false;
    bool tarnSamplePositions = false;
    bool depthCompressionUsable = false;
    uint32_t renderTargetArrayLength = 0;
    KLNResource* visibilityResultBuffer = nullptr;
    uint32_t clearDepth = 0;
    bool clearDepthIsInteger = false;
    uint8_t clearStencil = 0;
    uint32_t tileWidth = 0, tileHeight = 0;
    uint32_t imageblockSampleLength = 0;
    uint32_t spilledStorageLength = 0;
    uint32_t colorPresentMask = 0;
    uint32_t colorResolvePresentMask = 0;
    bool needsTileMemoryCare = false;
    bool depthOnlyPass = false;
    bool compressedTileEdgeCase = false;
    bool pbeCompressionDisabled = false;
    uint32_t yInvertMask = 0;
    uint32_t descriptorFlagMask = 0;
    // The pass discards every store action it leaves open (the descriptor's flag, set by the render
    // encoder that builds the framebuffer).
    bool noStoreFlag = false;
    // The descriptor's alternate depth-range mode.
    bool alternateDepthRange = false;
    // Tile memory of the pass: the three region sizes in bytes and the two per-pixel tile-data sizes (in
    // 32-bit words). The project's choice until the tile memory layout says more: the first region is the
    // colour storage spilled outside the image block, the others are empty; the first per-pixel size is the
    // image block's sample length, the second 0.
    uint32_t tileMemorySizes[3] = {};
    uint32_t perPixelTileDataSizes[2] = {};

    // Depth and stencil attachments.
    uint64_t depthAddress = 0, stencilAddress = 0;
    uint32_t depthLevelWidth = 0, depthLevelHeight = 0;
    uint32_t depthLevel = 0;  // of the depth texture's levels, base level included
    DepthStencilEnables zlsEnables;

    uint32_t loadClearMask = 0, loadLoadMask = 0, storeStoreMask = 0, storeDontCareMask = 0, resolveMask = 0,
             storeDeferredMask = 0, packedDrawBufferMask = 0, memorylessMask = 0;
    uint32_t maxRegisterCounts[3] = {};
    AttachmentWriteRangeInfo writeRanges[kAttachmentSlots];
    uint64_t storeActions[10] = {};
    uint64_t dirtyBits[2] = {};  // 128 bits, bit n in word n / 64

    SpillInfo spill;

    // ---- Background-object and end-of-tile programs (framebuffer_programs.cpp)
    // The variants a caller asks for: the pass-start and reload (after a partial render) tile loads and the
    // device's default one; the pass-end and store-all (partial render) tile stores, the device's default
    // one and the third variant the device's end-of-tile population returns. Values 3 and 4 give null.
    enum BGOProgramVariantType : uint32_t { kBGOPassStart = 0, kBGOReload = 1, kBGODeviceDefault = 2 };
    enum EOTProgramVariantType : uint32_t {
        kEOTPassEnd = 0,
        kEOTStoreAll = 1,
        kEOTDeviceDefault = 2,
        kEOTPopulated = 5,
    };

    // The background-object key's load word.
    struct BackgroundObjectLoadWord : TKCBitWord<uint64_t, BackgroundObjectLoadWord> {
#define TARN_BGO_LOAD_WORD_FIELDS(F) \
    F(dimensions, 0, 16)             \
    F(layered, 16, 8)                \
    F(clearMask, 24, 8)              \
    F(loadMask, 32, 8)               \
    F(uber, 40, 1)                   \
    F(samplePattern, 41, 3)          \
    F(unused, 44, 20)
        TKC_DECLARE_BIT_FIELDS(uint64_t, TARN_BGO_LOAD_WORD_FIELDS)
#undef TARN_BGO_LOAD_WORD_FIELDS
    };
    // One end-of-tile slot word (slots 0-7 colour stores, 8-15 their resolves).
    struct EndOfTileSlotWord : TKCBitWord<uint32_t, EndOfTileSlotWord> {
#define TARN_EOT_SLOT_WORD_FIELDS(F)    \
    F(partitionBlock, 0, 8)             \
    F(pbeSourceFormat, 8, 5)            \
    F(unused0, 13, 3)                   \
    F(storeLayout, 16, 8)               \
    F(resolveGamma, 24, 1)              \
    F(interchangeCompressed, 25, 1)     \
    F(numWrittenComponents, 26, 3)      \
    F(softwareEndOfTile, 29, 1)         \
    F(unused1, 30, 2)
        TKC_DECLARE_BIT_FIELDS(uint32_t, TARN_EOT_SLOT_WORD_FIELDS)
#undef TARN_EOT_SLOT_WORD_FIELDS
    };
    // The low and high halves of the end-of-tile key's X: the store word and the sample word.
    struct EndOfTileStoreWord : TKCBitWord<uint32_t, EndOfTileStoreWord> {
#define TARN_EOT_STORE_WORD_FIELDS(F) F(storedSlots, 0, 16) F(deferredSlots, 16, 16)
        TKC_DECLARE_BIT_FIELDS(uint32_t, TARN_EOT_STORE_WORD_FIELDS)
#undef TARN_EOT_STORE_WORD_FIELDS
    };
    struct EndOfTileSampleWord : TKCBitWord<uint32_t, EndOfTileSampleWord> {
#define TARN_EOT_SAMPLE_WORD_FIELDS(F) \
    F(colorSampleCount, 0, 4)          \
    F(imageblockSampleLength, 4, 8)    \
    F(unused0, 12, 10)                 \
    F(marker, 22, 1)                   \
    F(software, 23, 1)                 \
    F(unused1, 24, 8)
        TKC_DECLARE_BIT_FIELDS(uint32_t, TARN_EOT_SAMPLE_WORD_FIELDS)
#undef TARN_EOT_SAMPLE_WORD_FIELDS
    };
    // The end-of-tile key's four unserialized values.
    enum EndOfTileKeyValue : unsigned { kEOTUsed = 0, kEOTNotStored = 1, kEOTDeferred = 2, kEOTClearedWritten = 3 };

    // The variant of a kind; the default kinds find or compile the device's all-zero key, blocking.
    HAL300::BackgroundObjectProgramVariant* getBGOProgramVariant(BGOProgramVariantType type) const;
    HAL300::EndOfTileProgramVariant* getEOTProgramVariant(EOTProgramVariantType type) const;

    // The load word's sample-pattern code of the device's sample-pattern setting.
    static uint32_t samplePatternCode(uint32_t setting);
    // The store layout code of a slot whose texture's hardware layout has layout kind `kind` (its second
    // byte) and flag byte `flags` (its third), in a layered pass or not.
    static uint32_t storeLayoutCode(uint32_t kind, uint32_t flags, bool layeredPass);
    // The uber background-object key standing in for a pass of draw-buffer state word `state`.
    static BackgroundObjectProgramKey backgroundObjectUberKey(_TKCDrawBufferStateInternal state);

    HAL300::BackgroundObjectProgramVariant* bgoVariant = nullptr;
    HAL300::BackgroundObjectProgramVariant* bgoReloadVariant = nullptr;  // null: the pass-start variant
    BackgroundObjectProgramKey bgoKey;
    BackgroundObjectProgramKey bgoReloadKey;
    EndOfTileProgramKey eotStoreAllKey;
    EndOfTileProgramKey eotKey;
    HAL300::EndOfTileProgramVariant* eotVariant = nullptr;
    HAL300::EndOfTileProgramVariant* eotStoreAllVariant = nullptr;
    HAL300::EndOfTileProgramVariant* eotPopulatedVariant = nullptr;
    // The software end-of-tile program of slots the end-of-tile stage cannot store (null without any).
    HAL300::SWEndOfTileProgramVariant* swEndOfTileVariant = nullptr;
    EndOfTileProgramKey swEndOfTileKey;
    // Whether the pass chose uber tile-load or tile-store variants (each counted once as a live use).
    bool bgoUsesUberVariant = false;
    bool eotUsesUberVariant = false;
    // The tile-store lookup counted a live use of the uber variants (the tile-load one counts exactly
    // when it uses one).
    bool eotCountedUberUse = false;

    // ---- end of programs

    // ---- Depth/stencil register blocks and store actions (framebuffer_registers.cpp)
    // Words of a depth/stencil load/store register block (their fields: DockyardZls*Layout).
    enum ZlsWord : unsigned {
        kZlsControl = 0, kZlsSparse = 1, kZlsExtent = 2,
        kZlsDepthLoadAddress = 3, kZlsDepthStoreAddress = 4, kZlsStencilLoadAddress = 5, kZlsStencilStoreAddress = 6,
        kZlsDepthLoadStride = 7, kZlsDepthStoreStride = 8, kZlsStencilLoadStride = 9, kZlsStencilStoreStride = 10,
        kZlsDepthLoadMetadata = 11, kZlsDepthStoreMetadata = 12, kZlsStencilLoadMetadata = 13,
        kZlsStencilStoreMetadata = 14,
        kZlsDepthLoadMetadataStride = 15, kZlsStencilLoadMetadataStride = 16, kZlsDepthStoreMetadataStride = 17,
        kZlsStencilStoreMetadataStride = 18,
        kZlsDefaults = 19,
        kZlsDepthLoadLevelOffset = 20, kZlsStencilLoadLevelOffset = 21, kZlsDepthStoreLevelOffset = 22,
        kZlsStencilStoreLevelOffset = 23,
        kZlsWords = 24
    };
    using ZlsBlock = std::array<uint64_t, kZlsWords>;
    // Enable bits (zls* words): depth load, depth store, stencil load, stencil store.
    static constexpr uint32_t kZlsDepthLoad = 1, kZlsDepthStore = 2, kZlsStencilLoad = 4, kZlsStencilStore = 8;
    // `zlsClearBits`: a cleared plane sits in its store bit.
    static constexpr uint32_t kZlsClearedDepth = kZlsDepthStore, kZlsClearedStencil = kZlsStencilStore;

    // A depth or stencil plane (or its resolve target) as the blocks address it.
    struct ZlsPlane {
        HAL300::Texture* texture = nullptr;
        uint64_t address = 0;      // of the level (of level 0 of the slice for sparse textures)
        uint64_t levelOffset = 0;  // sparse textures: offset of the level, rounded down to 128 bytes
        uint64_t layerSize = 0;
        uint64_t metadataAddress = 0;  // 0 without metadata for the level
        uint64_t metadataLayerSize = 0;
        uint32_t pageSize = 0;    // sparse page size, 0 when not sparse
        uint32_t filterCode = 0;  // resolve targets: filter + 1
    };

    // The render command's word (A) and the separate resolve command's (B).
    ZlsBlock zlsBlockA{}, zlsBlockB{};
    ZlsPlane zlsDepth, zlsStencil, zlsDepthResolve, zlsStencilResolve;

    // The render context's depth read/write workaround: in phases 2 and 3 the depth store goes to the
    // bounce buffer, in phase 3 the depth load comes from it too.
    struct DepthReadWriteWAState {
        TarnBuffer* bounceBuffer = nullptr;
        uint32_t phase = 0;
    };
    // Attachment groups of the GPU resource list.
    enum ResourceMask : uint32_t {
        kResourceColor = 1, kResourceColorResolve = 2, kResourceDepth = 4, kResourceDepthResolve = 8,
        kResourceStencil = 0x10, kResourceStencilResolve = 0x20, kResourceVisibility = 0x40,
    };

    // Layer bytes of a depth or stencil plane, and of its compression metadata, for the stride words.
    static uint64_t zlsLayerSize(const HAL300::Texture& texture, uint32_t plane);
    static uint64_t zlsMetadataLayerSize(const HAL300::Texture& texture, uint32_t plane);
    // The plane of `texture` at (slice, view level `level`, depth plane).
    static ZlsPlane zlsPlaneOf(HAL300::Texture* texture, uint32_t plane, uint32_t slice, uint32_t level,
                               uint32_t depthPlane);
    // Layer-stride words: of a layer (19 bits of units for stencil) and of a metadata layer.
    static uint64_t zlsStrideWord(uint64_t layerSize, bool stencil);
    static uint64_t zlsMetadataStrideWord(uint64_t metadataLayerSize);
    // Page-size code of the sparse word.
    static uint32_t zlsPageSizeCode(uint32_t pageSize);
    // Bytes of the depth level in the depth read/write bounce buffer, without its metadata.
    uint64_t depthRWLevelBytes() const;

    // ---- end of registers

    // The attachments and clear values of a pass that draws nothing and only clears, for the encoder to
    // replace by fast-clear blits.
    struct FastClearConfig {
        enum eAttachmentType : uint32_t { kAttachment = 0, kResolveTarget = 1 };
        struct AttachmentConfig {
            virtual ~AttachmentConfig() = default;
            // Writes the clear value into `out` (16 bytes are enough) and returns its byte count, 0 on failure.
            virtual size_t makeClearBytes(unsigned char* out) const = 0;
            virtual uint32_t getTexturePlane(eAttachmentType type) const { (void)type; return 0; }
            HAL300::Texture* texture = nullptr;
            uint32_t slice = 0, level = 0, depthPlane = 0;
            FramebufferResourceReference resourceRef;
            HAL300::Texture* resolveTexture = nullptr;
            uint32_t resolveSlice = 0, resolveLevel = 0, resolveDepthPlane = 0;
            FramebufferResourceReference resolveResourceRef;
        };
        struct ColorAttachmentConfig : AttachmentConfig {
            size_t makeClearBytes(unsigned char* out) const override;
            double clearColor[4] = {};  // R, G, B, A
        };
        struct DepthAttachmentConfig : AttachmentConfig {
            size_t makeClearBytes(unsigned char* out) const override;
            uint32_t clearDepth = 0;
        };
        struct StencilAttachmentConfig : AttachmentConfig {
            size_t makeClearBytes(unsigned char* out) const override;
            uint32_t getTexturePlane(eAttachmentType type) const override;
            uint32_t clearStencil = 0;
        };
        uint32_t count = 0;
        ColorAttachmentConfig colors[8];
        DepthAttachmentConfig depth;
        StencilAttachmentConfig stencil;
    };

    // The colour part of both fast-clear checks: every colour attachment cleared and stored or resolved can
    // take a metadata clear (and so can its resolve target).
    template <unsigned N, unsigned R>
    static bool isFastClearConversionAllowedOnClearColorAttachementsImpl(
        uint32_t clearMask, uint32_t storeMask, uint32_t resolveMask, HAL300::Texture* const* textures,
        HAL300::Texture* const* resolveTextures, const AttachmentWriteRangeInfo* writeRanges,
        const AttachmentWriteRangeInfo* resolveWriteRanges);  // N textures and ranges, R resolves

protected:
    // Pixel back-end state of colour attachment `drawBuffer` in `slot` (resolve slots are 8-15).
    void configurePBE(HAL300::Texture* texture, uint32_t depthPlane, uint32_t level, uint32_t slice,
                      uint32_t drawBuffer, uint32_t slot, bool resolve, bool descriptorFlag, bool deferredStore,
                      bool packed);
    // Filled by the load/store programs: the background-object and end-of-tile selection.
    void selectDriverPrograms(const HAL300::FramebufferDriverConfig& config, bool singlePass);
    // Filled by the registers: the depth/stencil load/store register blocks.
    void buildDepthStencilRegisterBlocks(const HAL300::FramebufferDriverConfig& config);

private:
    void buildColorAttachment(const HAL300::FramebufferDriverConfig& config, unsigned i);
    void buildDepthStencil(const HAL300::FramebufferDriverConfig& config);
    void setDirty(unsigned bit) { dirtyBits[bit / 64] |= 1ull << (bit % 64); }
    // Hands the live uber uses the pass counted to its command buffer, which gives them back once its
    // work is done; without one they stay with the framebuffer.
    void handOverUberUses(HAL300::CommandBuffer* commandBuffer);
    bool _ownsUberUses = false;
    friend class FramebufferGen3_3;
};

// Fast clears, resolve patching and attachment queries are added here; it owns the spill reference.
class FramebufferGen3 : public Framebuffer {
public:
    using Framebuffer::Framebuffer;
    // The device's buffer holding the spill storage while the pass lives (null when nothing spills).
    Ref<TarnBuffer> spillBuffer;

    // Whether the end-of-tile workaround program may write black through the metadata of every colour
    // attachment the pass clears and writes.
    bool isFastClearToBlackEOT2Allowed() const;
    // The metadata geometry of `texture` the workaround program needs in `slot` (colour 0-7, resolves 8-15).
    void configureFastClearToBlack(unsigned slot, HAL300::Texture* texture,
                                   const HAL300::FramebufferDriverConfig::AttachmentInfo& info);


protected:
    // Fills the clear-to-black parameters of the colour stores cleared by the pass when that is allowed.
    void configureFastClearsToBlack(const HAL300::FramebufferDriverConfig& config);
};

class FramebufferGen3_1 : public FramebufferGen3 {
public:
    using FramebufferGen3::FramebufferGen3;

    // ---- Store actions settled before the render command is finished (framebuffer_registers.cpp)
    // The late store action of colour attachment `index` (0-7; others are ignored) whose store is deferred.
    void setColorStoreAction(KLNStoreAction action, unsigned index, bool forceDontCare);
    // Settles what is still deferred and writes the depth/stencil resolves into the register blocks.
    void finalizeStoreActions();
    // The depth (stencil) resolve target into block A (not stored: the render command stores into the
    // target) or block B (stored: a separate resolve command).
    void patchDepthResolveStoreActions(bool stored, bool resolved);
    void patchStencilResolveStoreActions(bool stored, bool resolved);

    // ---- end of store actions
};

// Owns the heap copy of the rate map's 256-byte block.
class FramebufferGen3_2 : public FramebufferGen3_1 {
public:
    using FramebufferGen3_1::FramebufferGen3_1;
    // The pass's rate map: present when the enable word's low half is not 0; its two function look-ups
    // and, per axis, the tile look-up of the pass's tile size (0 for sizes other than 16 and 32), as
    // GPU addresses of the map's tables.
    uint64_t rateMapEnable = 0;
    uint64_t rateMapParameterWords[2] = {};
    uint64_t rateMapAxisWords[2] = {};
    std::unique_ptr<uint8_t[]> rateMapBlock;
    uint32_t rateMapBlockLength = 0;

    // ---- Command-record registers, resources and data buffers (framebuffer_registers.cpp)
    // Where allocateDatabufferResources placed the rate-map block (pools 30 and 4) and the layer mask.
    uint64_t rateMapBlockAddress30 = 0, rateMapBlockAddress4 = 0;
    const GantryAllocationRecord* rateMapBlockResource30 = nullptr;
    const GantryAllocationRecord* rateMapBlockResource4 = nullptr;
    uint64_t layerMaskAddress = 0;
    const GantryAllocationRecord* layerMaskResource = nullptr;
    static constexpr uint32_t kRateMapPool = 30, kArgumentPool = 4;
    static constexpr uint32_t kLayerMaskBytes = 256;

    bool rateMapPresent() const { return (rateMapEnable & 0xffffffffu) != 0; }
    // Every present attachment is memoryless (and there is one).
    bool isMemoryless() const
    {
        const uint32_t present = colorPresentMask | (textures[kDepth] ? 1u << kDepth : 0) | (textures[kStencil] ? 1u << kStencil : 0);
        return present && (memorylessMask & present) == present;
    }
    bool alternateDepthRangeMode() const { return alternateDepthRange; }
    // The API pixel format of the depth attachment (0 without one).
    uint32_t depthPixelFormat() const;
    // The pass's load-flag word: the depth/stencil loads and stores its kicks may perform (bit 0 depth
    // load, 1 depth store, 2 stencil load, 3 stencil store).
    uint16_t loadFlagWord() const { return static_cast<uint16_t>(zlsEnables.zlsPresent & 0xffff); }
    void assignRenderRegisters(TarnTACommandRec* ta, Tarn3DCommandRec* render, bool passBegins, bool withLayerMask,
                               DepthReadWriteWAState* depthRW);
    void assignResolveRenderRegisters(Tarn3DCommandCommonRec* record) const;
    void assignDepthCopyRenderRegisters(Tarn3DCommandCommonRec* record, TarnBuffer* bounceBuffer) const;
    void assignCommandFields(TarnRenderCommandRec* record, bool first, bool last, uint16_t zlsMask, bool force) const;
    // Trace events of the pass's loads, stores and packed draw buffers; `a` and `b` lead each event.
    void traceFramebufferEvents(uint64_t a, uint64_t b) const;
    void updateResourceGroupUsage(ResourceGroupUsage* usage) const;
    void addAPIResources(KLNResourceList* list, KLNResourceList* internalList) const;
    void addGPUResources(GantryResourceList* list, ResourceGroupUsage& usage, uint32_t mask) const;
    // Copies the rate-map block into pools 30 and 4 and the layer mask into pool 4. A block whose pool
    // cannot make room even after growing is not written: the command buffer's record (when given) is
    // marked overflowed and false returned.
    bool allocateDatabufferResources(HAL300::DataBufferAllocator* allocator, CommandBuffer* commandBufferRecord = nullptr);
    // What the attachments are; writes the action masks into the record's mask word.
    struct AttachmentQuery {
        HAL300::Texture* colors[8] = {};
        AttachmentWriteRangeInfo colorRanges[8];
        HAL300::Texture* resolves[8] = {};
        AttachmentWriteRangeInfo resolveRanges[8];
        HAL300::Texture* depth = nullptr;
        AttachmentWriteRangeInfo depthRange;
        HAL300::Texture* stencil = nullptr;
        AttachmentWriteRangeInfo stencilRange;
        uint32_t depthResolveFilter = 0;    // eTarnDepthResolveFilter
        uint32_t stencilResolveFilter = 0;  // eTarnStencilResolveFilter
        uint32_t renderTargetArrayLength = 0;
    };
    void getAttachmentInfo(AttachmentQuery* out, Tarn3DCommandCommonRec* record) const;
    // The resolve targets' and the sparse textures' part of the register blocks (from the generation's
    // constructor, once the resolve targets are known).
    void buildResolveAndSparseRegisters(const HAL300::FramebufferDriverConfig& config);

    // ---- end of command-record registers
};

class FramebufferGen3_3 : public FramebufferGen3_2 {
public:
    static constexpr uint32_t kTileMemoryBudget = 0x40000;
    static constexpr uint32_t kSpillBufferPadding = 16;

    FramebufferGen3_3(TarnSorrelFamilyDevice* device, HAL300::CommandBuffer* commandBuffer,
                      const HAL300::FramebufferDriverConfig& config, unsigned width, unsigned height, bool singlePass);

    // Tile size the driver chooses when the configuration gives none.
    static void chooseTileSize(uint32_t sampleCount, uint32_t imageblockSampleLength, uint32_t* tileWidth,
                               uint32_t* tileHeight);

    struct ResolveTarget {
        uint64_t address = 0;
        uint32_t filterCode = 0;
        FramebufferResourceReference resourceRef;
        HAL300::Texture* texture = nullptr;
        AttachmentWriteRangeInfo writeRange;
    };

    uint32_t threadgroupMemoryLength = 0;
    uint64_t tileStorageBytes = 0;
    uint64_t tileStorageQuarterBytes = 0;
    uint64_t tileStorageTotal = 0;
    ResolveTarget depthResolve, stencilResolve;

    uint32_t rateMapLayerCount = 0;
    uint8_t rateMapFlags = 0;
    const GantryKilnResource* rateMapParameterResource = nullptr;

    // Whether a pass that drew nothing can be replaced by fast-clear blits, and their attachments and clear
    // values (filling assumes the check passed). Here because they read the depth and stencil resolves.
    bool isFastClearConversionAllowedForEmptyRender() const;
    void populateFastClearConfig(FastClearConfig* config) const;

    // ---- Resolve targets and cleared depth/stencil given while the pass is open (framebuffer.cpp)
    // Colour attachment `index` (0-7, present) resolves into `texture`: its slot, reference and write
    // range, its bit of the resolve-attachment mask and its pixel back-end state as a resolve target.
    // `yInvert` orients the workaround program's transform of the target. False (nothing changed) for an
    // index past 7, an absent attachment or a texture without a core object.
    bool setColorResolveTarget(unsigned index, HAL300::Texture* texture, const FramebufferResourceReference& ref,
                               uint32_t slice, uint32_t depthPlane, uint32_t level, bool yInvert);
    // Depth (stencil) resolves into `texture`: the resolve target and its register plane (the level's
    // address, or the slice's base and the level's offset for sparse textures; the metadata at the
    // level when it is compressed). The filter given at creation is kept; without one the first filter
    // resolves (project choice). False (nothing changed) for a texture without a core object.
    bool setDepthOrStencilResolveTarget(bool stencil, HAL300::Texture* texture, const FramebufferResourceReference& ref,
                                        uint32_t slice, uint32_t depthPlane, uint32_t level);
    // Depth (stencil) is declared cleared: its cleared bit, no load, its store decided, and the flags
    // derived from the masks recomputed.
    void setDepthOrStencilCleared(bool stencil);
    // An attachment's allocation (usage 12 unless given) and its two companions (usage 4) in a Gantry
    // list, and its write range in the resource-group usage.
    static void addAttachmentGPUResources(GantryResourceList* list, const FramebufferResourceReference& ref,
                                          uint32_t usage = 12, uint32_t companionUsage = 4);
    static void bindAttachmentUsage(ResourceGroupUsage* usage, const HAL300::Texture* texture,
                                    const FramebufferResourceReference& ref, const AttachmentWriteRangeInfo& range);
    // The render context's clear word: depth (bit 0) or stencil (bit 2) declared cleared by
    // `setDepthOrStencilCleared`. It is not `zlsClearBits`, whose cleared bits are 1 and 3.
    static constexpr uint32_t kClearedDepth = 1u << 0, kClearedStencil = 1u << 2;
    uint32_t clearWord = 0;
    // Some stored or deferred attachment is not loaded.
    bool storesUnloaded = false;
    // ---- end of resolve targets and cleared depth/stencil

private:
    void buildResolveTarget(const HAL300::FramebufferDriverConfig& config, unsigned entry, bool stencil,
                            ResolveTarget& target);
    void reserveSpillStorage();
    // Compressed colour attachments: the tile edge case and the compression switch of the environment.
    void checkCompressedAttachment(const HAL300::Texture& texture, uint32_t level);
    static bool pbeCompressionDisabledByEnvironment();  // read once per process
};

namespace HAL300 {

// The framebuffer the encoders construct and pass around. It records which command allocator's block
// holds it (a spare block when the pass is kept for the merge), so that whoever destroys it gives the
// block back.
class Framebuffer final : public FramebufferGen3_3 {
public:
    using FramebufferGen3_3::FramebufferGen3_3;
    TarnSorrelFamilyCommandAllocator_klnnext* allocator = nullptr;
    bool spare = false;
};

}  // namespace HAL300

}  // namespace Tarn
