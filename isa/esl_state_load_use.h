#pragma once
// Per-use emission of a finished state-load program: every draw, dispatch or pass copies the program
// into its command memory and patches the copy (buffer addresses, driver arguments, gather base and,
// by header transform, the load-shader header). The program itself is only read, so any number of
// threads may emit the same program at once.
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "isa/esl_state_load_encoder.h"

namespace Tarn {

namespace ESLInstructionEncoderGen3 {

struct SpecLM {
    // The four geometry fields of a SPECLM record, in record order.
    struct ImageBlockData {
        uint32_t imageBlockWidthLog2 = 0;
        uint32_t imageBlockHeightLog2 = 0;
        uint32_t sampleCountCode = 0;
        uint32_t bytesPerSample = 0;
        friend bool operator==(const ImageBlockData&, const ImageBlockData&) = default;
    };
    // Width and height 2 to 1024 (powers of two) give their log2, anything else 0; 2, 4 and 8 samples
    // give codes 1 to 3, anything else 0; bytes per sample round up to a multiple of 8 within 8 bits.
    static ImageBlockData encodeImageBlockData(uint32_t wordsPerSample, uint32_t sampleCount, uint32_t width,
                                               uint32_t height);
};

}  // namespace ESLInstructionEncoderGen3

// The long header's register-allocation unit as one use patched it, kept by a caller that emits one
// program with the same sizes again and again (the program stays shared and only read; the caller owns
// this). It is written again only while the template's unit and both sizes are those it was patched from.
struct EslKeptRegisterAllocation {
    static constexpr size_t kBytes = 10;
    unsigned char from[kBytes] = {};
    unsigned char patched[kBytes] = {};
    uint32_t size1 = 0, size2 = 0;
    bool made = false;
};

// What every header transform carries. When all three sizes are present, sizes 1 and 2 replace the
// two sizes of the header's register-allocation word (size 0 is only tested for presence).
struct LdShdrTransformFields {
    std::optional<uint32_t> sizeOverride0;
    std::optional<uint32_t> sizeOverride1;
    std::optional<uint32_t> sizeOverride2;
    uint64_t speclmWord = 0;  // an encoded SPECLM, its 8 bytes in memory order
    bool valid = true;        // false: the transform could not be built, and uses refuse it
};

// ---- the SPECLM of a pass's fragment stage ----
// The SPECLM record a fragment program runs with in a pass of `bytesPerSample` image-block bytes per
// sample, `sampleCount` samples (at least 1 counts), `blockWidth` x `blockHeight` pixel image blocks
// (each rounded up to a power of two) and `localMemoryBytes` of local memory (in 64-byte units): the
// local-memory word, and the image-block fields unless one of the figures is 0.
TarnQuillInstruction_SPECLM_0 fragmentPassSpecLM(uint32_t bytesPerSample, uint32_t sampleCount, uint32_t blockWidth,
                                                 uint32_t blockHeight, uint32_t localMemoryBytes);
// ---- end of the SPECLM of a pass's fragment stage

// Pass set-up of render passes and blit fragments: sizes and SPECLM.
struct LdShdrTransformFragment : LdShdrTransformFields {
    static constexpr bool kPatchesSizes = true;
    static constexpr bool kWritesSpeclm = true;
    LdShdrTransformFragment() = default;
    // From the pass's image-block storage per sample (bytes), sample count, image-block size in pixels
    // and local-memory bytes; the fifth argument is not used. Invalid when the SPECLM cannot hold
    // the image block (width and height log2 together above 10).
    LdShdrTransformFragment(uint32_t bytesPerSample, uint32_t sampleCount, uint32_t blockWidth, uint32_t blockHeight,
                            uint8_t, uint32_t localMemoryBytes);
};
// The fragment transform with the caller's kept unit for uses whose only patch is the sizes (none: the
// unit is patched at each use). The render stages' fragment programs take it.
struct LdShdrTransformFragmentKept : LdShdrTransformFragment {
    EslKeptRegisterAllocation* keptRegisterAllocation = nullptr;
};
// Compute dispatch and compute predicate programs, blit compute: sizes and SPECLM.
struct LdShdrTransformCompute : LdShdrTransformFields {
    static constexpr bool kPatchesSizes = true;
    static constexpr bool kWritesSpeclm = true;
};
// The object stage of mesh render state: sizes and SPECLM.
struct LdShdrTransformObject : LdShdrTransformFields {
    static constexpr bool kPatchesSizes = true;
    static constexpr bool kWritesSpeclm = true;
};
// Driver vertex programs and blit vertex draws: the header is copied as encoded.
struct LdShdrTransformBase : LdShdrTransformFields {
    static constexpr bool kPatchesSizes = false;
    static constexpr bool kWritesSpeclm = false;
};
// The compute transform with the caller's plain-use facts of the program it emits (none: every use
// takes the checks). Blit compute dispatches take it.
struct EslPlainUse;
struct LdShdrTransformComputePlain : LdShdrTransformCompute {
    const EslPlainUse* plainUse = nullptr;
};
// Mesh and vertex stages: sizes only.
struct LdShdrTransformFootprint : LdShdrTransformFields {
    static constexpr bool kPatchesSizes = true;
    static constexpr bool kWritesSpeclm = false;
};

// The value tables of one use. A table whose data pointer is null is not given: the lists read from it
// are skipped.
struct EslUseTables {
    uint64_t gatherAddress = 0;
    std::span<const uint64_t> userTable;    // 64-bit addresses by user buffer index
    std::span<const uint64_t> driverTable;  // 64-bit entries by buffer index, 32-bit words by argument index
};

// Whether the program's recorded indices lie inside the given tables.
inline bool eslUseIndicesInside(const ESLStateLoadEncoderGen2& p, const EslUseTables& t)
{
    if (t.userTable.data() && p.userTableEntriesNeeded() > t.userTable.size()) return false;
    return !t.driverTable.data() || p.driverTableEntriesNeeded() <= t.driverTable.size();
}
// Whether the program carries the long load-shader header, the one a transform patches.
inline bool eslLongHeader(const ESLStateLoadEncoderGen2& p)
{
    return p.ldshdrForm == LoadShaderEmitLong && p.variantType() != ProgramVariantType::NoLoadShaderHeader;
}
// Whether a use patches load-immediates of the copy: the gather base, or a pointer or argument of a given
// table (a table's recorded need is 0 exactly when the program reads nothing of it).
inline bool eslUsePatchesLoads(const ESLStateLoadEncoderGen2& p, const EslUseTables& t)
{
    return p.gatherBaseLoaded() || (t.userTable.data() && p.userTableEntriesNeeded() != 0) ||
           (t.driverTable.data() && p.driverTableEntriesNeeded() != 0);
}
// Whether a use patches load-immediates or the register-allocation word of the copy: its loads, or all
// three sizes under a transform that patches the long header. The header's SPECLM bytes are written
// apart (eslStoreSpeclm).
inline bool eslUsePatchesCopy(const ESLStateLoadEncoderGen2& p, const EslUseTables& t,
                              const LdShdrTransformFields& transform, bool patchSizes)
{
    return eslUsePatchesLoads(p, t) ||
           (patchSizes && transform.sizeOverride0 && transform.sizeOverride1 && transform.sizeOverride2 && eslLongHeader(p));
}
// The load-immediate and register-allocation patches of one use over the copy at `destination` (the
// checks passed, eslUsePatchesCopy true).
void eslPatchUscStateLoad(const ESLStateLoadEncoderGen2& program, unsigned char* destination, const EslUseTables& tables,
                          const LdShdrTransformFields& transform, bool patchSizes);
// Where the register-allocation unit lies in a program's long header (after SPECLM, 8 bytes, and
// LDSHDR, 10).
inline size_t eslRegisterAllocationOffset(const ESLStateLoadEncoderGen2& p) { return size_t{p.ldshdrOffset()} + 18; }
// Patches the unit at `from` (a template's) with sizes 1 and 2 into `kept` and keeps what it was made from.
void eslKeepRegisterAllocation(const unsigned char* from, uint32_t size1, uint32_t size2, EslKeptRegisterAllocation& kept);
// The sizes' patch of a use whose only patch they are (all three sizes present, long header), from the
// kept unit while it was made from the same template unit and sizes.
inline void eslPatchKeptRegisterAllocation(const ESLStateLoadEncoderGen2& p, unsigned char* destination,
                                           const LdShdrTransformFields& transform, EslKeptRegisterAllocation& kept)
{
    const size_t at = eslRegisterAllocationOffset(p);
    const unsigned char* from = p.program().data() + at;
    const uint32_t size1 = *transform.sizeOverride1, size2 = *transform.sizeOverride2;
    // The unit as its first 8 bytes and its last 2, compared without a call.
    uint64_t low, keptLow;
    uint16_t high, keptHigh;
    std::memcpy(&low, from, 8);
    std::memcpy(&high, from + 8, 2);
    std::memcpy(&keptLow, kept.from, 8);
    std::memcpy(&keptHigh, kept.from + 8, 2);
    if (!kept.made || kept.size1 != size1 || kept.size2 != size2 || low != keptLow || high != keptHigh)
        eslKeepRegisterAllocation(from, size1, size2, kept);
    std::memcpy(destination + at, kept.patched, EslKeptRegisterAllocation::kBytes);
}
// The transform's SPECLM word as the 8 bytes at `to`, where a copy's long header starts (lowest byte
// first); eslStoreSpeclm finds the header in the copy.
inline void eslStoreSpeclmAt(unsigned char* to, uint64_t word)
{
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(to, &word, sizeof word);
    } else {
        for (size_t i = 0; i < 8; ++i) to[i] = static_cast<unsigned char>(word >> (8 * i));
    }
}
inline void eslStoreSpeclm(const ESLStateLoadEncoderGen2& p, unsigned char* destination, uint64_t word)
{
    eslStoreSpeclmAt(destination + p.ldshdrOffset(), word);
}

// What a use of one finished program does beyond its copy, worked out once by a caller that emits the
// program again and again (the caller owns this; the program stays shared and only read, and its lists,
// table needs and header do not change once it is finished). A program that is finished and built,
// loads no gather base and reads neither table is plain: a use of it whose transform patches no sizes
// copies its bytes and, under a long header, writes the SPECLM, whatever tables it is given.
struct EslPlainUse {
    const ESLStateLoadEncoderGen2* program = nullptr;  // the program these facts are of
    bool plain = false;
    bool longHeader = false;
    uint16_t ldshdrOffset = 0;
    size_t bytes = 0;
};
inline EslPlainUse eslPlainUseOf(const ESLStateLoadEncoderGen2& p)
{
    EslPlainUse u;
    u.program = &p;
    u.plain = p.finished() && p.ok() && !p.gatherBaseLoaded() && p.userTableEntriesNeeded() == 0 &&
              p.driverTableEntriesNeeded() == 0;
    u.longHeader = eslLongHeader(p);
    u.ldshdrOffset = p.ldshdrOffset();
    u.bytes = p.program().size();
    return u;
}

// Whether a use takes the plain copy: it has the plain-use facts of this same program, which is plain,
// and its transform patches no sizes.
[[gnu::always_inline]] inline bool eslTakesPlainUse(const ESLStateLoadEncoderGen2& p, const EslPlainUse* plainUse,
                                                    bool patchesSizes)
{
    return plainUse && plainUse->program == &p && plainUse->plain && !patchesSizes;
}
// A program's bytes: one of 64 to 128 bytes (most driver programs) as two fixed 64-byte copies inline,
// overlapping where it is shorter than 128; others through memcpy.
[[gnu::always_inline]] inline void eslCopyProgramBytes(unsigned char* destination, const uint8_t* source, size_t bytes)
{
    if (bytes - 64 <= 64) {
        std::memcpy(destination, source, 64);
        std::memcpy(destination + bytes - 64, source + bytes - 64, 64);
        return;
    }
    std::memcpy(destination, source, bytes);
}

// The plain copy (eslTakesPlainUse true) under a transform's validity and SPECLM word: refused, with
// nothing written, when the transform is invalid, there is no destination or the room is short; else
// the program's bytes and, under a long header when the transform writes it, the SPECLM.
[[gnu::always_inline]] inline bool eslEmitPlainUse(const ESLStateLoadEncoderGen2& p, const EslPlainUse& u,
                                                   unsigned char* destination, size_t capacity, unsigned char** end,
                                                   bool valid, uint64_t speclmWord, bool writesSpeclm)
{
    const size_t bytes = u.bytes;
    if (!valid || !destination || capacity < bytes) return false;
    eslCopyProgramBytes(destination, p.program().data(), bytes);
    if (writesSpeclm && u.longHeader) eslStoreSpeclmAt(destination + u.ldshdrOffset, speclmWord);
    if (end) *end = destination + bytes;
    return true;
}

// The copy and patch behind every transform. Refused, with nothing written, when the program is not
// finished or its builder failed, `capacity` is below the program's size, a recorded index lies
// outside a given table, or the transform is invalid. The checks, the copy and the header's SPECLM are
// inline; a program whose use changes no load-immediate and no register-allocation word takes no
// further call, nor does one whose only patch is the sizes while the transform's kept unit holds.
// With the program's plain-use facts (`plainUse`, of this program and plain) and no sizes to patch, a
// use takes only the checks that depend on it: the transform, the destination and the room.
// Always inline: each caller's transform settles most of the checks at compile time.
[[gnu::always_inline]] inline bool eslEmitUscStateLoad(const ESLStateLoadEncoderGen2& p, unsigned char* destination,
                                                       size_t capacity, unsigned char** end, const EslUseTables& t,
                                                       const LdShdrTransformFields& transform, bool patchSizes,
                                                       bool writeSpeclm, EslKeptRegisterAllocation* kept = nullptr,
                                                       const EslPlainUse* plainUse = nullptr)
{
    const bool patchesSizes = patchSizes && transform.sizeOverride0 && transform.sizeOverride1 && transform.sizeOverride2;
    if (eslTakesPlainUse(p, plainUse, patchesSizes))
        return eslEmitPlainUse(p, *plainUse, destination, capacity, end, transform.valid, transform.speclmWord,
                               writeSpeclm && patchSizes);
    const std::span<const uint8_t> program = p.program();
    if (!p.finished() || !p.ok() || !transform.valid || !destination || capacity < program.size() ||
        !eslUseIndicesInside(p, t))
        return false;
    std::memcpy(destination, program.data(), program.size());
    if (eslUsePatchesCopy(p, t, transform, patchSizes)) {
        // A use that patches the copy and no load patches only the header's sizes.
        if (kept && !eslUsePatchesLoads(p, t))
            eslPatchKeptRegisterAllocation(p, destination, transform, *kept);
        else
            eslPatchUscStateLoad(p, destination, t, transform, patchSizes);
    }
    if (writeSpeclm && patchSizes && eslLongHeader(p)) eslStoreSpeclm(p, destination, transform.speclmWord);
    if (end) *end = destination + program.size();
    return true;
}

template <class Transform>
inline bool ESLStateLoadEncoderGen2::emitUscStateLoad(unsigned char* destination, size_t capacity, unsigned char** end,
                                                      uint64_t gatherAddress, std::span<const uint64_t> userTable,
                                                      std::span<const uint64_t> driverTable,
                                                      const Transform& transform) const
{
    const EslPlainUse* plainUse = nullptr;
    if constexpr (requires { transform.plainUse; }) {
        // Taken before the tables are put together: the plain copy reads none of them.
        plainUse = transform.plainUse;
        const bool patchesSizes =
            Transform::kPatchesSizes && transform.sizeOverride0 && transform.sizeOverride1 && transform.sizeOverride2;
        if (eslTakesPlainUse(*this, plainUse, patchesSizes))
            return eslEmitPlainUse(*this, *plainUse, destination, capacity, end, transform.valid, transform.speclmWord,
                                   Transform::kWritesSpeclm && Transform::kPatchesSizes);
    }
    EslKeptRegisterAllocation* kept = nullptr;
    if constexpr (requires { transform.keptRegisterAllocation; }) kept = transform.keptRegisterAllocation;
    return eslEmitUscStateLoad(*this, destination, capacity, end, {gatherAddress, userTable, driverTable}, transform,
                               Transform::kPatchesSizes, Transform::kWritesSpeclm, kept, plainUse);
}

}  // namespace Tarn
