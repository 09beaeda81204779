/*
 * Answers questions about GPU targets from fixed tables built into the program. Three functions
 * translate between target-architecture codes, feature profiles, revisions and object-file
 * subtypes, each by scanning or indexing one table; a fourth hands out a list of environment
 * variable names. Nothing writes to the tables, so calls need no order or locking. The tables must
 * agree with each other: subtype 35 maps to 0x10024, and 0x10024 maps back to revision number 35.
 */
#include "compiler/tkc_target.h"

#include <iterator>

#include "device/tarna_device_template.h"

namespace {

struct ProfileRow {
    uint32_t code;
    uint32_t profile;
};

// Target-architecture codes of the supported GPU generations and their feature profiles.
constexpr ProfileRow kFeatureProfiles[] = {
    {0x10004, 6},  {0x10005, 6},  {0x10006, 6},  {0x10007, 6},  {0x10008, 6},  {0x10009, 6},  {0x1000A, 6},
    {0x1000B, 6},  {0x1000C, 8},  {0x1000D, 8},  {0x1000E, 8},  {0x1000F, 8},  {0x10010, 8},  {0x10011, 8},
    {0x10012, 8},  {0x10013, 8},  {0x10014, 9},  {0x10015, 9},  {0x10016, 9},  {0x10017, 9},  {0x10018, 9},
    {0x10019, 9},  {0x1001A, 9},  {0x1001B, 9},  {0x1001C, 10}, {0x1001D, 10}, {0x1001E, 10}, {0x1001F, 10},
    {0x10020, 10}, {0x10021, 10}, {0x10022, 10}, {0x10023, 10}, {0x20004, 11}, {0x20005, 11}, {0x20006, 11},
    {0x20007, 11}, {0x20008, 11}, {0x20009, 11}, {0x2000A, 11}, {0x2000B, 11}, {0x10024, 12}, {0x10025, 12},
    {0x10026, 12}, {0x10027, 12}, {0x10028, 12}, {0x10029, 12}, {0x1002A, 12}, {0x1002B, 12},
};
// Rows are not sorted by code: the 0x2000x block sits before 0x10024, so a search that relies on
// order would miss entries. Adding or dropping a row stops the build here until the count is
// changed too.
static_assert(std::size(kFeatureProfiles) == 48);

// GPU object-file subtypes (the revision numbers of the GPUs) and their compiler targets: subtypes 1
// to 32 are the codes 0x10004 to 0x10023 in order, then two of the 0x2000x generation and this one.
constexpr uint32_t kSubtypeTargets[35] = {
    0x10004, 0x10005, 0x10006, 0x10007, 0x10008, 0x10009, 0x1000A, 0x1000B, 0x1000C, 0x1000D, 0x1000E, 0x1000F,
    0x10010, 0x10011, 0x10012, 0x10013, 0x10014, 0x10015, 0x10016, 0x10017, 0x10018, 0x10019, 0x1001A, 0x1001B,
    0x1001C, 0x1001D, 0x1001E, 0x1001F, 0x10020, 0x10021, 0x10022, 0x10023, 0x20004, 0x20008, 0x10024,
};

struct RevisionRow {
    uint32_t code;
    uint64_t number;
    uint32_t nameIndex;  // in the revision-name table
};
// The revisions of the codes this driver's devices pass.
constexpr RevisionRow kRevisions[] = {
    {Tarn::kTarnTargetArchitecture, 35, 3},
};

constexpr const char* kStatusVariables[] = {
    "TKC_ENABLE_STATUS_FILE",
    "TKC_STATUS_LOG_PREFIX",
    "TKC_ENABLE_PER_OBJECT_STATUS_FILE",
    "TKC_TEMP_REGS_IN_BYTES",
    "TKC_SHARED_REGS_BYTES",
    "TKC_SHARED_REGS_BYTES_COMPUTE",
    "TKC_ENABLE_F16_FASTMATH_BUILTINS",
    "TKC_FORCE_BINDLESS",
    "TKC_FORCE_BINDLESS_HEAP",
    "TKC_MAX_TEXTURE_REGISTERS",
    "TKC_ENABLE_TG_BOUNDS_CHECKING",
    "TKC_POS_INVARIANCE",
    "TKC_BIAS_F2I_VARYING",
    "TKC_ENABLE_UNSAFE_MATH",
    "TKC_SIMD_ASYNC_COPY_EMULATE_TARN3",
    "TKC_DEFAULT_ROUNDING_MODE",
    "TKC_DISABLE_STUB_MOVMSK",
    "TKC_DISABLE_BACKEND_TEXTURE_PROMOTION",
    "TKC_KIR_NT_DISABLE_MULTITHREAD",
    "TARN_EXTRA_LLVM_ATTRIB",
    "TARN_HAZEL_DISABLE_PRID",
    "TARN_HAZEL_DISABLE_MUST_SHADE",
    "TARN_IMAGE_WRITE_PERSISTANCE",
    "TARN_HAZEL_IMAGE_WRITE_CACHE_CTL",
    "TARN_HAZEL_DISABLE_TILE_FRAGMENT_SYNC",
    "TARN_FORCE_INLINING",
    "TARN_FORCE_OPTSIZE",
    "TKC_ENABLE_PRECISE_MATH",
    "TKC_CLAMP_TO_F16_LIMITS",
    "TKC_F32_TO_F16_RTZ",
    "TKC_FLOAT_TO_FLOAT_RTZ_HW",
    "TKC_ENABLE_YIELD_INSERTION",
    "TKC_LINEAR_BACKOFF_YIELD_SKIP_COUNT",
    "TKC_TAME_YIELD_SKIP_COUNT",
    "TKC_LINEAR_BACKOFF_YIELD_INITIAL",
    "TKC_TAME_YIELD_INITIAL",
    "TKC_LINEAR_BACKOFF_YIELD_MAX",
    "TKC_TAME_YIELD_MAX",
    "TKC_LINEAR_BACKOFF_YIELD_INCREMENT",
    "TKC_TAME_YIELD_INCREMENT",
    "TKC_HFP8_ENABLE_SATURATE",
    "TARN_ENABLE_INTERSECTION_CALL",
    "TARN2_USE_TEXTURE_HEAP_OFFSET_LEGACY_MODE",
    "TARN_LM_SPILL_ID_MIN",
    "TARN_LM_SPILL_ID_MAX",
    "TARN_LM_SPILL_SIZE",
    "TARN_LM_SPILL_SGPR",
    "TKC_DISABLE_GIN793_SWWA",
    "TARN_DISABLE_STACK_OOB_CHECK",
    "KLN_COMPAT_NO_OOB_FAULT",
    "TKC_FORCE_PIC",
    "TKC_ENABLE_FBWRITE_CC",
    "TKC_ENABLE_FIXED_COVERAGE",
    "TARN_DISABLE_PBE_COMPRESSION",
    "TKC_MS_TESSELLATION_DISABLE_VERTEX_REUSE",
    "TKC_MS_TESSELLATION_FORCE_VERTEX_REUSE_WITH_SIDE_EFFECTS",
};
static_assert(std::size(kStatusVariables) == 56);

}  // namespace

// Only an exact match counts; a code is never rounded to a neighbour. 0x10023 gives 10, 0x10024
// gives 12, and 0x1002C, one past the last row, gives 0xFFFFFFFF.
uint32_t TKCTargetArchToFeatureProfile(uint32_t targetArchitecture)
{
    for (const ProfileRow& r : kFeatureProfiles)
        if (r.code == targetArchitecture) return r.profile;
    return 0xFFFFFFFFu;
}

// The incoming value of count is ignored and overwritten. The array has no null terminator, so
// callers must stop at count; it is static storage and must not be freed.
const char* const* TKCEnv::getStatusVariables(size_t& count)
{
    count = std::size(kStatusVariables);
    return kStatusVariables;
}

namespace Tarn {

// Knows fewer codes than the other tables: 0x10023 has profile 10 and subtype 32, yet gives number
// 0 and a null name here.
GPURevision gpuRevisionForTargetArchitecture(uint32_t targetArchitecture)
{
    for (const RevisionRow& r : kRevisions)
        if (r.code == targetArchitecture) return {r.number, gpuRevisionNameForIndex(r.nameIndex)};
    return {};
}

std::optional<uint32_t> targetArchitectureForGPUSubtype(uint32_t subtype)
{
    // Zero must be refused before the subtraction below, which would wrap to 0xFFFFFFFF and index
    // far outside the array.
    if (subtype < 1 || subtype > std::size(kSubtypeTargets)) return std::nullopt;
    // Subtype 32 reads index 31, which is 0x10023; 33 reads 0x20004 and 34 reads 0x20008, so
    // arithmetic on the code cannot replace the table. The array's length is written out, so a
    // forgotten entry would still compile and leave a zero at the end.
    return kSubtypeTargets[subtype - 1];
}

}  // namespace Tarn
