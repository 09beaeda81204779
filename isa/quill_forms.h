/*
 * Maps instruction records to 16-bit code units and back by means of tables of bit runs. A run
 * {unit, bit, width, field, shift} puts `width` bits of a field, starting at bit `shift`, into a
 * unit at `bit`. Encoding goes through lower, scatter, gather, raise and a comparison over the
 * record's field list; decoding uses gather and raise alone. The field lists therefore decide what
 * counts as a faithful encoding, and the fixed bits of the layouts decide which form a decoder
 * recognises.
 */
#pragma once
// The description of every shader-core instruction form the driver writes, and the generic encoder
// and decoder derived from it.
//
// Each form is a traits struct with
//   - `Record`: the record type it encodes;
//   - `layout`: the bit runs of its fields and its fixed bits (QuillCodec::Layout);
//   - `lower(record, values)`: the field values of a record (codes, kind-dependent bits); false when
//     a value has no code in the form;
//   - `raise(values, record)`: the inverse, filling every record field, with the values the form
//     implies for the fields it does not carry.
// encodeUnits lowers, scatters and then decodes its own units and compares them with the record, so
// a form is only ever used when it represents every field exactly.
#include <cstring>
#include <type_traits>

#include "isa/esl_load_shader.h"
#include "isa/esl_scs_load.h"
#include "isa/quill_branch.h"
#include "isa/quill_codec.h"
#include "isa/quill_copy.h"
#include "isa/quill_instruction.h"
#include "isa/quill_lddev.h"
#include "isa/quill_ldimm.h"
#include "isa/quill_nop_rld_pixel.h"
#include "isa/quill_setprofilectl.h"

namespace Tarn {

// ---- Field lists -------------------------------------------------------------------------------

namespace QuillFields {

// The lists drive both the comparison in encodeUnits and the text of the disassembler. A new
// record member needs an entry here: without one, a form that loses the member would still be
// taken as exact. The frame's fields come first, then those of the record itself.
template <>
struct List<TarnQuillLdimmRecord> {
    using R = TarnQuillLdimmRecord;
    static constexpr auto fields = std::tuple_cat(frameFields<R>(),
        std::tuple{Operand<R>{"destination", &R::destination, 32}, Scalar<R, uint32_t>{"immediate", &R::immediate, 32, Show::Always, true}});
};

// The source has width 1 where the destination has 32, so a source flagB of 3 is encoded as 1 and
// still compares equal.
template <>
struct List<TarnQuillCopyRecord> {
    using R = TarnQuillCopyRecord;
    static constexpr auto fields = std::tuple_cat(frameFields<R>(),
        std::tuple{Operand<R>{"destination", &R::destination, 32}, Operand<R>{"source", &R::source, 1}});
};

// Width 48 matches the top of the layout: the last Target run in BranchForm takes 15 bits from bit
// 33, which ends at bit 47.
template <>
struct List<TarnQuillBranchRecord> {
    using R = TarnQuillBranchRecord;
    static constexpr auto fields = std::tuple_cat(frameFields<R>(),
        std::tuple{Scalar<R, bool>{"classFlag", &R::classFlag, 1}, Scalar<R, uint64_t>{"target", &R::target, 48, Show::Always, true}});
};

template <>
struct List<TarnQuillInstruction_CNDCALL_0> {
    using R = TarnQuillInstruction_CNDCALL_0;
    static constexpr auto fields = std::tuple_cat(frameFields<R>(),
        std::tuple{Scalar<R, bool>{"classFlag", &R::classFlag, 1}, Operand<R>{"targetOperand", &R::targetOperand, 32}});
};

template <>
struct List<TarnQuillInstruction_CNDRET_0> {
    using R = TarnQuillInstruction_CNDRET_0;
    static constexpr auto fields = std::tuple_cat(frameFields<R>(), std::tuple{Scalar<R, bool>{"classFlag", &R::classFlag, 1}});
};

// NopForm has no run for classFlag, so its unit cannot tell a set flag from a clear one.
template <>
struct List<TarnQuillInstruction_NOP_0> {
    using R = TarnQuillInstruction_NOP_0;
    static constexpr auto fields = std::tuple_cat(frameFields<R>(), std::tuple{Scalar<R, bool>{"classFlag", &R::classFlag, 1, Show::NonZero}});
};

template <>
struct List<TarnQuillInstruction_RLD_1> {
    using R = TarnQuillInstruction_RLD_1;
    static constexpr auto fields = std::tuple_cat(frameFields<R>(),
        std::tuple{Scalar<R, uint8_t>{"classFlag", &R::classFlag, 8}, Operand<R>{"operandA", &R::operandA, 32},
                   Operand<R>{"operandB", &R::operandB, 32}});
};

// The list gives the index 32 bits while PixrelForm stores 10. An index of 1024 therefore comes
// back changed and is refused instead of being silently shortened.
template <>
struct List<TarnQuillInstruction_PIXREL_0> {
    using R = TarnQuillInstruction_PIXREL_0;
    static constexpr auto fields = std::tuple_cat(frameFields<R>(), std::tuple{Scalar<R, uint32_t>{"index", &R::index, 32}});
};

template <>
struct List<TarnQuillInstruction_PIXWAIT_0> {
    using R = TarnQuillInstruction_PIXWAIT_0;
    static constexpr auto fields = std::tuple_cat(frameFields<R>(),
        std::tuple{Scalar<R, uint16_t>{"index", &R::index, 16}, Scalar<R, uint32_t>{"option1", &R::option1, 1},
                   Scalar<R, bool>{"option2", &R::option2, 1}});
};

template <>
struct List<TarnQuillInstruction_SETPROFILECTL_0> {
    using R = TarnQuillInstruction_SETPROFILECTL_0;
    static constexpr auto fields = std::tuple_cat(frameFields<R>(),
        std::tuple{Scalar<R, uint32_t>{"uscCliqueTraceLevel", &R::uscCliqueTraceLevel, 32},
                   Scalar<R, uint32_t>{"uscEmitPosition", &R::uscEmitPosition, 1},
                   Scalar<R, uint32_t>{"uscEmitThreadControlFlow", &R::uscEmitThreadControlFlow, 1}});
};

// The sizes are listed at full width although SpeclmForm stores fewer bits for several of them,
// for example 8 for bytesPerSample. That difference is what makes an oversized value fail the
// comparison.
template <>
struct List<TarnQuillInstruction_SPECLM_0> {
    using R = TarnQuillInstruction_SPECLM_0;
    static constexpr auto fields = std::tuple_cat(frameFields<R>(),
        std::tuple{Scalar<R, uint16_t>{"localMemoryEnable", &R::localMemoryEnable, 1},
                   Scalar<R, uint16_t>{"localMemorySize", &R::localMemorySize, 16},
                   Scalar<R, uint32_t>{"imageBlockEnable", &R::imageBlockEnable, 1},
                   Scalar<R, uint32_t>{"imageBlockWidthLog2", &R::imageBlockWidthLog2, 32},
                   Scalar<R, uint32_t>{"imageBlockHeightLog2", &R::imageBlockHeightLog2, 32},
                   Scalar<R, uint32_t>{"sampleCountCode", &R::sampleCountCode, 32},
                   Scalar<R, uint32_t>{"bytesPerSample", &R::bytesPerSample, 32}});
};

template <>
struct List<ESLInstructionEncoderGen3::LdshdrRecord> {
    using R = ESLInstructionEncoderGen3::LdshdrRecord;
    static constexpr auto fields = std::tuple_cat(frameFields<R>(),
        std::tuple{Scalar<R, uint32_t>{"codeSizeClass", &R::codeSizeClass, 32},
                   Scalar<R, uint64_t>{"codeAddress", &R::codeAddress, 48, Show::Always, true},
                   Scalar<R, uint32_t>{"loadFlag", &R::loadFlag, 1}, Scalar<R, uint32_t>{"extraFlag", &R::extraFlag, 1}});
};

// Width 44 is the top of the layout: the highest Word run in RegisterAllocationForm takes 11 bits
// from bit 33 and so ends at bit 43.
template <>
struct List<ESLInstructionEncoderGen3::RegisterAllocationRecord> {
    using R = ESLInstructionEncoderGen3::RegisterAllocationRecord;
    static constexpr auto fields = std::tuple_cat(frameFields<R>(),
        std::tuple{Scalar<R, uint64_t>{"allocationWord", &R::allocationWord, 44, Show::Always, true},
                   Scalar<R, uint8_t>{"allocationMode", &R::allocationMode, 8},
                   Scalar<R, uint32_t>{"allocationFlag", &R::allocationFlag, 1}});
};

// This record is not built on the instruction frame, so the list does not begin with frameFields.
// addressQualifier has a comparison mode of its own.
template <>
struct List<ESLInstructionEncoderGen3::ScsLoad> {
    using R = ESLInstructionEncoderGen3::ScsLoad;
    static constexpr auto fields = std::tuple{
        Scalar<R, uint32_t>{"dataIndex", &R::dataIndex, 32},
        Scalar<R, uint32_t>{"dataClass", &R::dataClass, 32},
        Scalar<R, uint32_t>{"dataSlot", &R::dataSlot, 32},
        Scalar<R, uint32_t>{"addressIndex", &R::addressIndex, 32},
        Scalar<R, uint32_t>{"addressClass", &R::addressClass, 32},
        Scalar<R, uint32_t>{"addressQualifier", &R::addressQualifier, 32, Show::Always, false, Compare::WaitSlot},
        Scalar<R, bool>{"lastUse", &R::lastUse, 1},
        Scalar<R, uint16_t>{"immediateOffset", &R::immediateOffset, 16, Show::Always, true},
        Scalar<R, uint32_t>{"wordMask", &R::wordMask, 32, Show::Always, true},
    };
};

// Shared by the six LddevForm variants. A variant without the unit for some field bits is found
// out by this comparison, which lets a caller tell that a longer variant is needed.
template <>
struct List<lddev_t> {
    using R = lddev_t;
    static constexpr auto fields = std::tuple_cat(frameFields<R>(),
        std::tuple{Scalar<R, uint8_t>{"componentMask", &R::componentMask, 4, Show::Always, true},
                   Operand<R>{"address", &R::address, 1}, Operand<R>{"offset", &R::offset, 2},
                   Scalar<R, uint32_t>{"format", &R::format, 32},
                   Scalar<R, uint16_t>{"immediateOffset", &R::immediateOffset, 16, Show::Always, true},
                   Operand<R>{"thirdOperand", &R::thirdOperand, 1},
                   Scalar<R, bool>{"thirdOperandFlag", &R::thirdOperandFlag, 1, Show::NonZero},
                   Operand<R>{"data", &R::data, 32}, Scalar<R, uint32_t>{"mode", &R::mode, 32}});
};

}  // namespace QuillFields

namespace QuillForms {

using QuillCodec::BitRun;
using QuillCodec::FieldValues;
using QuillCodec::makeLayout;

// Opcode ids of the catalogue.
namespace Opcode {
// These ids belong to the records and the catalogue. They are not part of the encoded units, where
// the fixed bits of each layout identify the form.
inline constexpr uint32_t B = 8, BL = 20, CNDCALL = 27, CNDRET = 32, COPY = 35, LDDEV = 104, LDIMM = 105, LDSHDR = 107,
                          NOP = 114, PIXREL = 121, PIXWAIT = 122, RLD = 144, SETPROFILECTL = 152, SPECLM = 165,
                          REGISTER_ALLOCATION = 166;
}

// A record of a single-form class with its opcode id and encoding group set, every other field 0.
template <class R>
R recordWithOpcode(uint32_t opcodeId, uint32_t encodingGroup)
{
    // Declared without braces, so the zeros depend on the member initialisers of the record type.
    R r;
    r.opcodeId = opcodeId;
    r.encodingGroup = encodingGroup;
    return r;
}

// ---- Generic encoder and decoder ---------------------------------------------------------------

template <class F>
using LayoutOf = std::remove_cvref_t<decltype(F::layout)>;
// One value for each field number of the form, including the shared control fields that come
// first.
template <class F>
using ValuesOf = FieldValues<LayoutOf<F>::kFields>;
template <class F>
inline constexpr size_t kUnitsOf = LayoutOf<F>::kUnits;
template <class F>
inline constexpr size_t kBytesOf = LayoutOf<F>::kBytes;

// Does not look at the fixed bits, so units of another form give a meaningless record; use
// isEncoding first when the form is not known. The record starts out value-initialised, because
// raise may set just the fields that the kind needs.
template <class F>
typename F::Record decodeUnits(const uint16_t* units)
{
    typename F::Record record{};
    F::raise(QuillCodec::gather<F::layout>(units), record);
    return record;
}

// Reads exactly kBytesOf<F> bytes and, like decodeUnits, trusts the caller about the form.
template <class F>
typename F::Record decodeBytes(const unsigned char* bytes)
{
    uint16_t units[kUnitsOf<F>];
    QuillCodec::loadUnits(bytes, kUnitsOf<F>, units);
    return decodeUnits<F>(units);
}

// Fills `units` and answers true when the form holds the record exactly.
template <class F>
bool encodeUnits(const typename F::Record& record, uint16_t* units)
{
    // Starts at zero so that lower can leave out the fields that do not apply to the record's
    // kind. Where several fields share a place, the unused ones must stay 0 or they would disturb
    // the one in use.
    ValuesOf<F> values{};
    if (!F::lower(record, values)) return false;
    QuillCodec::scatter<F::layout>(values, units);
    // Catches what lower does not test: numbers longer than their runs, values the form merely
    // implies, and fields it cannot carry. On this failure `units` has already been written,
    // whereas a false from lower leaves it untouched.
    return QuillFields::equal(decodeUnits<F>(units), record);
}

// Encodes into a local array first, so `out` keeps its old bytes when the record is refused. On
// success it returns the position after the instruction, ready for the next emit.
template <class F>
unsigned char* emit(const typename F::Record& record, unsigned char* out)
{
    uint16_t units[kUnitsOf<F>];
    if (!encodeUnits<F>(record, units)) return nullptr;
    QuillCodec::storeUnits(units, kUnitsOf<F>, out);
    return out + kBytesOf<F>;
}

// A single-form class's encoder: a record the form cannot hold is written as the form's default
// pattern (its fixed bits with every field at code 0), so its bytes never hold a stale instruction;
// the refusal is still answered with a null pointer, for callers that must not branch to the pattern.
// Only for forms whose fields are all neutral at code 0 (packed selector code 0, mask code 0, values 0).
template <class F>
unsigned char* emitOrDefault(const typename F::Record& record, unsigned char* out)
{
    uint16_t units[kUnitsOf<F>];
    const bool held = encodeUnits<F>(record, units);
    // After a refusal `units` is either unset or holds an inexact encoding, so it is filled again
    // from zero values before being stored.
    if (!held) QuillCodec::scatter<F::layout>(ValuesOf<F>{}, units);
    QuillCodec::storeUnits(units, kUnitsOf<F>, out);
    return held ? out + kBytesOf<F> : nullptr;
}

// Automatic choice: the first of the forms that holds the record; nothing written when none does.
template <class... F, class R>
unsigned char* emitFirst(const R& record, unsigned char* out)
{
    // The fold stops at the first form that returns a non-null pointer, so the order of the
    // template arguments is the order of preference. List shorter forms first: with Copy0Form
    // before Copy1Form a copy takes 4 bytes if it can and 8 otherwise.
    unsigned char* end = nullptr;
    ((end = emit<F>(record, out)) || ...);
    return end;
}

// Units are an encoding of the form when they carry its fixed bits and re-encoding their decoded
// record gives the same units back.
template <class F>
bool isEncoding(const uint16_t* units)
{
    // Rejects most foreign units before any decoding is done.
    if (!QuillCodec::hasFixedBits<F::layout>(units)) return false;
    uint16_t again[kUnitsOf<F>];
    // The byte comparison finds set bits that raise ignores. In COPY_0 with a source of kind 1,
    // for instance, u1.12 has no meaning; if it is set, raise drops it, lower writes 0 and the
    // units differ. Without this test such units would be listed as a plain copy.
    return encodeUnits<F>(decodeUnits<F>(units), again) && std::memcmp(again, units, sizeof again) == 0;
}

// ---- Shared control-field groups ---------------------------------------------------------------

// Pair-coded selectors and eight plain mask bits at the standard places of the long forms
// (LDIMM_3, COPY_1, CNDCALL_0, CNDRET_0, RLD_1). Forms using it number these fields first.
enum StandardControlField : uint8_t { Sel1, Sel2, Sel3, Sel4, Sel5, Mask, ControlFlag, kStandardControlFields };

// The mask is scattered over three units: bits 0 to 4 at u0.10, bit 5 at u3.15, bit 6 at u1.6 and
// bit 7 at u0.3. Mask 0x81 thus adds 0x0408 to unit 0. A form that uses these runs needs at least
// four units and must keep its own runs and fixed bits off these places.
inline constexpr auto kStandardControlRuns = std::to_array<BitRun>({
    {0, 3, 1, Mask, 7},
    {0, 5, 2, Sel1, 0},
    {0, 10, 5, Mask, 0},
    {1, 6, 1, Mask, 6},
    {2, 5, 2, Sel2, 0},
    {3, 4, 1, ControlFlag, 0},
    {3, 5, 2, Sel3, 0},
    {3, 7, 2, Sel4, 0},
    {3, 9, 2, Sel5, 0},
    {3, 15, 1, Mask, 5},
});

// `values` is the start of the form's value array, and the helpers use the StandardControlField
// numbers as indexes into it. This is why the forms begin their own enum at
// kStandardControlFields. A false result means that the frame cannot be coded, and lower must pass
// it on.
bool lowerStandardControl(const TarnQuillInstructionFrame& frame, uint64_t* values);
void raiseStandardControl(const uint64_t* values, TarnQuillInstructionFrame& frame);

// One 8-bit packed selector code (exchanged combinations) and the control mask, plain or as the
// 8-bit mask code. Forms using it number these fields first.
enum PackedControlField : uint8_t { PSel, PMask, PFlag, kPackedControlFields };

// Uses indexes 0 to 2 of the form's values. `maskCoded` must be the same in a form's lower and
// raise, or the mask would be read back in the wrong notation.
bool lowerPackedControl(const TarnQuillInstructionFrame& frame, uint64_t* values, bool maskCoded);
void raisePackedControl(const uint64_t* values, TarnQuillInstructionFrame& frame, bool maskCoded);

// The control fields of the three-unit tails of LDSHDR, register allocation, pixel wait and release
// and set-profile-control: mask bits 6-7 at u1.13-14, controlFlag u1.15, selector code u2.2-9, mask
// bits 0-5 u2.10-15.
inline constexpr auto kPackedTailRuns = std::to_array<BitRun>({
    {1, 13, 2, PMask, 6},
    {1, 15, 1, PFlag, 0},
    {2, 2, 8, PSel, 0},
    {2, 10, 6, PMask, 0},
});

// ---- Load immediate ----------------------------------------------------------------------------

template <unsigned Variant>
struct LdimmShortForm {
    using Record = TarnQuillLdimmRecord;
    // DstNum starts at bit 1, so bit 0 has no place and the destination numbers are even, from 0
    // to 30. With Variant 0, destination 6 and immediate 5 give 0x0004 | 3 << 4 | 5 << 8 = 0x0534.
    // Bit 15 stays clear, which separates the form from the longer ones that start with 0x8004.
    enum : uint8_t { DstNum, Imm, kCount };
    static constexpr auto layout = makeLayout<kCount>({static_cast<uint16_t>(0x0004 | Variant << 3)},
        std::to_array<BitRun>({
            {0, 4, 4, DstNum, 1},
            {0, 8, 7, Imm, 0},
        }));
    static bool lower(const Record& r, FieldValues<kCount>& v);
    static void raise(const FieldValues<kCount>& v, Record& r);
};

// Holds a full 32-bit immediate in five pieces. 0x12345678 is stored as 0x78 (bits 0 to 6), 0xC
// (from bit 7), 2 (from bit 11), 0x1A2 (from bit 13) and 9 (from bit 25). The destination number
// has 9 bits, and the selector and mask are short codes, so a record with other control values
// needs Ldimm3Form.
struct Ldimm2Form {
    using Record = TarnQuillLdimmRecord;
    enum : uint8_t { Size, DstNum, DstFlagA, Imm, CFlag, Sel, CMask, kCount };
    static constexpr auto layout = makeLayout<kCount>({0x8004, 0x0002, 0x0000, 0x0000},
        std::to_array<BitRun>({
            {0, 3, 1, Size, 0},
            {0, 4, 4, DstNum, 1},
            {0, 8, 7, Imm, 0},
            {1, 2, 1, DstNum, 0},
            {1, 3, 2, DstNum, 7},
            {1, 5, 1, DstFlagA, 0},
            {1, 6, 2, DstNum, 5},
            {1, 9, 7, Imm, 25},
            {2, 0, 1, CFlag, 0},
            {2, 1, 4, Imm, 7},
            {2, 5, 5, Sel, 0},
            {2, 10, 2, Imm, 11},
            {2, 13, 3, CMask, 0},
            {3, 0, 12, Imm, 13},
            {3, 13, 3, CMask, 3},
        }));
    static bool lower(const Record& r, FieldValues<kCount>& v);
    static void raise(const FieldValues<kCount>& v, Record& r);
};

// One unit longer than Ldimm2Form, which buys the standard control fields and a destination number
// of 17 bits. Bit 0 of unit 1 is set here and clear in Ldimm2Form, and so tells the two apart.
// Unit 4 is immediate bits 2 to 17 alone.
struct Ldimm3Form {
    using Record = TarnQuillLdimmRecord;
    enum : uint8_t { DstNum = kStandardControlFields, Imm, Size, KindCode, DstFlagA, Kind3, Qual5, Qual4, FlagB5, kCount };
    // Several runs cover the same place for different destination kinds. KindCode has a place of
    // its own, so raise can read it before deciding what the shared bits mean. A new run on a
    // shared place needs a kind that excludes the others.
    static constexpr auto layout = makeLayout<kCount>({0x8004, 0x0003, 0x0000, 0x0000, 0x0000}, kStandardControlRuns,
        std::to_array<BitRun>({
            {0, 4, 1, DstNum, 1},
            {0, 7, 1, DstNum, 4},
            {0, 8, 2, Imm, 0},
            {1, 2, 1, Imm, 30},
            {1, 3, 2, DstNum, 7},
            {1, 5, 1, Imm, 31},
            {1, 7, 1, DstNum, 6},
            {1, 8, 1, DstNum, 0},
            {1, 9, 1, Size, 0},
            {1, 10, 1, DstNum, 15},  // kind 4 only
            {1, 11, 2, KindCode, 0},
            {1, 13, 3, Imm, 19},
            {2, 0, 3, Imm, 26},
            {2, 3, 1, DstFlagA, 0},  // kind 2
            {2, 3, 1, DstNum, 10},   // kinds 4 and 5
            {2, 4, 1, Kind3, 0},     // kinds 2 and 3
            {2, 4, 1, DstNum, 11},   // kinds 4 and 5
            {2, 7, 1, DstNum, 12},   // kinds 4 and 5
            {2, 8, 2, DstNum, 13},   // kind 4
            {2, 10, 1, DstNum, 16},  // kind 4
            {2, 8, 3, Qual5, 0},     // kind 5
            {2, 11, 1, Imm, 29},
            {2, 12, 3, Qual4, 0},   // kind 4
            {2, 12, 1, FlagB5, 0},  // kind 5
            {2, 15, 1, Imm, 18},
            {3, 0, 4, Imm, 22},
            {3, 11, 2, DstNum, 2},
            {3, 13, 1, DstNum, 5},
            {3, 14, 1, DstNum, 9},  // kinds 4 and 5
            {4, 0, 16, Imm, 2},
        }));
    static bool lower(const Record& r, FieldValues<kCount>& v);
    static void raise(const FieldValues<kCount>& v, Record& r);
};

// ---- Register copy -----------------------------------------------------------------------------

struct Copy0Form {
    using Record = TarnQuillCopyRecord;
    // Bits whose meaning depends on the operand kinds are fields of their own (named by their place).
    enum : uint8_t { DstSize, DstNum, SrcNum, SrcU0_15, SrcU1_3, DstU1_5, DstKind4, DstU1_10, SrcNotKind2, SrcU1_12, MaskCode, kCount };
    // Destination 5 of kind 3 with a kind 2 source 0 and mask 0 gives, before the size bit, 0x0023
    // and 0x0501: number bits 1 to 4 go to u0.4, bit 0 to u1.8, and u1.10 marks the kind.
    static constexpr auto layout = makeLayout<kCount>({0x0003, 0x0001},
        std::to_array<BitRun>({
            {0, 3, 1, DstSize, 0},
            {0, 4, 4, DstNum, 1},
            {0, 8, 7, SrcNum, 0},
            {0, 15, 1, SrcU0_15, 0},
            {1, 3, 1, SrcU1_3, 0},
            {1, 5, 1, DstU1_5, 0},
            {1, 6, 2, DstNum, 5},
            {1, 8, 1, DstNum, 0},
            {1, 9, 1, DstKind4, 0},
            {1, 10, 1, DstU1_10, 0},
            {1, 11, 1, SrcNotKind2, 0},
            {1, 12, 1, SrcU1_12, 0},
            {1, 13, 3, MaskCode, 0},
        }));
    static bool lower(const Record& r, FieldValues<kCount>& v);
    static void raise(const FieldValues<kCount>& v, Record& r);
};

// Takes what Copy0Form cannot: operands of different sizes, a plain 8-bit mask, the selectors and
// destination numbers of up to 17 bits. Both forms start with the low bits 3 in unit 0; the low
// three bits of unit 1 are 1 in COPY_0 and 7 here.
struct Copy1Form {
    using Record = TarnQuillCopyRecord;
    enum : uint8_t {
        DstNum = kStandardControlFields, SrcNum, SrcU0_15, DstNotKind4, SrcU2_2, DstFlagA, DstKind3, DstQual5, DstQual4, DstFlagB5,
        DstKind23, DstSize, SrcSize, SrcNotKind2, kCount
    };
    // DstNotKind4 and SrcNotKind2 share their places with no other field, so raise can start from
    // them. DstKind23 does not: u2.13 is also the middle bit of DstQual4 and means something only
    // once kind 4 is ruled out.
    static constexpr auto layout = makeLayout<kCount>({0x0003, 0x0007, 0x0002, 0x0000}, kStandardControlRuns,
        std::to_array<BitRun>({
            {0, 4, 1, DstNum, 1},
            {0, 7, 1, DstNum, 4},
            {0, 8, 2, SrcNum, 0},
            {0, 15, 1, SrcU0_15, 0},
            {1, 3, 2, DstNum, 7},
            {1, 7, 1, DstNum, 6},
            {1, 8, 1, DstNum, 0},
            {1, 9, 1, DstNotKind4, 0},
            {1, 10, 1, DstNum, 15},  // kind 4
            {1, 11, 5, SrcNum, 2},
            {2, 2, 1, SrcU2_2, 0},
            {2, 3, 1, DstFlagA, 0},  // kind 2
            {2, 3, 1, DstNum, 10},   // kinds 4 and 5
            {2, 4, 1, DstKind3, 0},  // kinds 2 and 3
            {2, 4, 1, DstNum, 11},   // kinds 4 and 5
            {2, 7, 1, DstNum, 12},   // kinds 4 and 5
            {2, 8, 2, DstNum, 13},   // kind 4
            {2, 10, 1, DstNum, 16},  // kind 4
            {2, 8, 3, DstQual5, 0},  // kind 5
            {2, 12, 3, DstQual4, 0},   // kind 4
            {2, 12, 1, DstFlagB5, 0},  // kind 5
            {2, 13, 1, DstKind23, 0},  // kinds 2 and 3
            {2, 15, 1, DstSize, 0},
            {3, 0, 2, SrcNum, 7},
            {3, 2, 1, SrcSize, 0},
            {3, 3, 1, SrcNotKind2, 0},
            {3, 11, 2, DstNum, 2},
            {3, 13, 1, DstNum, 5},
            {3, 14, 1, DstNum, 9},  // kinds 4 and 5
        }));
    static bool lower(const Record& r, FieldValues<kCount>& v);
    static void raise(const FieldValues<kCount>& v, Record& r);
};

// ---- Branch, call and return -------------------------------------------------------------------

template <bool Link>
struct BranchForm {
    using Record = TarnQuillBranchRecord;
    // The target starts at bit 1, so an odd address cannot be represented. A target of 0x402 sets
    // u0.7 for bit 1 and u0.8 for bit 10, which makes unit 0 of a plain branch 0x005E | 0x0180 =
    // 0x01DE.
    enum : uint8_t { Target = kPackedControlFields, ClassFlag, kCount };
    // Link changes one fixed bit, u0.5, and nothing else, so a change to the runs applies to both
    // branches. The mask is split three ways: bits 0 to 2 in unit 1, 3 to 5 in unit 2 and 6 to 7
    // in unit 3.
    static constexpr auto layout = makeLayout<kCount>({Link ? 0x007E : 0x005E, 0x0E11, 0x0000, 0x0000, 0x0000},
        std::to_array<BitRun>({
            {0, 7, 1, Target, 1},
            {0, 8, 4, Target, 10},
            {0, 12, 3, Target, 2},
            {1, 1, 1, Target, 5},
            {1, 2, 1, PFlag, 0},
            {1, 3, 1, Target, 6},
            {1, 5, 3, Target, 7},
            {1, 12, 1, Target, 14},
            {1, 13, 3, PMask, 0},
            {2, 0, 5, Target, 15},
            {2, 5, 8, PSel, 0},
            {2, 13, 3, PMask, 3},
            {3, 0, 11, Target, 20},
            {3, 11, 2, PMask, 6},
            {3, 13, 1, ClassFlag, 0},
            {3, 14, 2, Target, 31},
            {4, 0, 15, Target, 33},
        }));
    static bool lower(const Record& r, FieldValues<kCount>& v);
    static void raise(const FieldValues<kCount>& v, Record& r);
};

struct CndcallForm {
    using Record = TarnQuillInstruction_CNDCALL_0;
    // FlagB has two bits that lie in different units, so a value of 2 leaves u1.3 clear and sets
    // u2.3.
    enum : uint8_t { Num = kStandardControlFields, FlagB, ClassFlag, SizeCode, Kind3, FlagA, kCount };
    // Shares the first three fixed units with CndretForm. The low three bits of unit 3 tell them
    // apart, 4 for the call and 5 for the return, so no field may use them.
    static constexpr auto layout = makeLayout<kCount>({0x0007, 0x0004, 0x0000, 0x0004}, kStandardControlRuns,
        std::to_array<BitRun>({
            {0, 8, 2, Num, 0},
            {1, 3, 1, FlagB, 0},
            {1, 9, 1, Num, 4},
            {1, 11, 2, Num, 2},
            {1, 13, 1, Num, 7},
            {1, 14, 2, Num, 5},
            {2, 3, 1, FlagB, 1},
            {2, 4, 1, ClassFlag, 0},
            {2, 8, 1, Num, 8},
            {3, 11, 2, SizeCode, 0},
            {3, 13, 1, Kind3, 0},
            {3, 14, 1, FlagA, 0},
        }));
    static bool lower(const Record& r, FieldValues<kCount>& v);
    static void raise(const FieldValues<kCount>& v, Record& r);
};

// Carries the standard control fields and a single field of its own. Its place, u3.11, is also
// used by SizeCode in CndcallForm, so the form must be known before the bit is read.
struct CndretForm {
    using Record = TarnQuillInstruction_CNDRET_0;
    enum : uint8_t { ClassFlag = kStandardControlFields, kCount };
    static constexpr auto layout = makeLayout<kCount>({0x0007, 0x0004, 0x0000, 0x0005}, kStandardControlRuns,
        std::to_array<BitRun>({{3, 11, 1, ClassFlag, 0}}));
    static bool lower(const Record& r, FieldValues<kCount>& v);
    static void raise(const FieldValues<kCount>& v, Record& r);
};

// ---- No operation, RLD, pixel wait and release, set profile control -----------------------------

struct NopForm {
    using Record = TarnQuillInstruction_NOP_0;
    // Selector and mask code fill bits 5 to 15. Bits 3 and 4 stay clear, while BranchForm, which
    // has the same low three bits, fixes both as set; this keeps a nop from being read as the
    // start of a branch.
    enum : uint8_t { Sel, CMask, kCount };
    static constexpr auto layout = makeLayout<kCount>({0x0006}, std::to_array<BitRun>({{0, 5, 5, Sel, 0}, {0, 10, 6, CMask, 0}}));
    static bool lower(const Record& r, FieldValues<kCount>& v);
    static void raise(const FieldValues<kCount>& v, Record& r);
};

struct RldForm {
    using Record = TarnQuillInstruction_RLD_1;
    // The second operand has a 17-bit number and the first a 9-bit one. BQual is split as well:
    // bit 0 is at u3.0, bits 1 and 2 are at u3.2 and bit 3 is at u2.0.
    enum : uint8_t { ANum = kStandardControlFields, AFlagA, AQual, B, BKind4, BQual, BSize, BFlagB, kCount };
    // Starts with 0x8004 like the long immediate loads. The low two bits of unit 1 decide: 1 here,
    // 2 for Ldimm2Form and 3 for Ldimm3Form.
    static constexpr auto layout = makeLayout<kCount>({0x8004, 0x0001, 0x0000, 0x0000}, kStandardControlRuns,
        std::to_array<BitRun>({
            {0, 4, 1, ANum, 1},
            {0, 7, 1, ANum, 4},
            {0, 8, 2, B, 0},
            {1, 3, 2, ANum, 7},
            {1, 5, 1, BKind4, 0},
            {1, 7, 1, ANum, 6},
            {1, 8, 1, ANum, 0},
            {1, 9, 1, B, 4},
            {1, 10, 1, B, 16},
            {1, 11, 2, B, 2},
            {1, 13, 1, B, 7},
            {1, 14, 2, B, 5},
            {2, 0, 1, BQual, 3},
            {2, 1, 1, BSize, 0},
            {2, 2, 1, BFlagB, 0},
            {2, 3, 1, AFlagA, 0},
            {2, 4, 1, B, 10},
            {2, 7, 1, B, 11},
            {2, 8, 3, AQual, 0},
            {2, 12, 4, B, 12},
            {3, 0, 1, BQual, 0},
            {3, 1, 1, B, 8},
            {3, 2, 2, BQual, 1},
            {3, 11, 2, ANum, 2},
            {3, 13, 1, ANum, 5},
            {3, 14, 1, B, 9},
        }));
    static bool lower(const Record& r, FieldValues<kCount>& v);
    static void raise(const FieldValues<kCount>& v, Record& r);
};

// Bits 8 to 11 of unit 1 identify the form within the group that uses the packed control fields
// after 0x0007: 4 here, 5 for PixwaitForm and larger values for the others. The index goes from 0
// to 1023.
struct PixrelForm {
    using Record = TarnQuillInstruction_PIXREL_0;
    enum : uint8_t { Index = kPackedControlFields, kCount };
    static constexpr auto layout = makeLayout<kCount>({0x0007, 0x0400, 0x0000}, kPackedTailRuns, std::to_array<BitRun>({{0, 3, 10, Index, 0}}));
    static bool lower(const Record& r, FieldValues<kCount>& v);
    static void raise(const FieldValues<kCount>& v, Record& r);
};

// Laid out like PixrelForm, with the two options directly above the index at u0.13 and u0.14.
// Index 1 with both options set gives 0x0007 | 0x0008 | 0x6000 = 0x600F in unit 0.
struct PixwaitForm {
    using Record = TarnQuillInstruction_PIXWAIT_0;
    enum : uint8_t { Index = kPackedControlFields, Option1, Option2, kCount };
    static constexpr auto layout = makeLayout<kCount>({0x0007, 0x0500, 0x0000}, kPackedTailRuns,
        std::to_array<BitRun>({{0, 3, 10, Index, 0}, {0, 13, 1, Option1, 0}, {0, 14, 1, Option2, 0}}));
    static bool lower(const Record& r, FieldValues<kCount>& v);
    static void raise(const FieldValues<kCount>& v, Record& r);
};

// Unit 0 is constant; the settings all sit in unit 1, around the fixed bits 8 to 11. The trace
// level has two bits, so values above 3 do not fit.
struct SetProfileCtlForm {
    using Record = TarnQuillInstruction_SETPROFILECTL_0;
    enum : uint8_t { Trace = kPackedControlFields, Position, ThreadControlFlow, kCount };
    static constexpr auto layout = makeLayout<kCount>({0x0007, 0x0F00, 0x0000}, kPackedTailRuns,
        std::to_array<BitRun>({{1, 3, 2, Trace, 0}, {1, 7, 1, Position, 0}, {1, 12, 1, ThreadControlFlow, 0}}));
    static bool lower(const Record& r, FieldValues<kCount>& v);
    static void raise(const FieldValues<kCount>& v, Record& r);
};

// ---- Load-shader header ------------------------------------------------------------------------

struct SpeclmForm {
    using Record = TarnQuillInstruction_SPECLM_0;
    enum : uint8_t { LmEnable = kPackedControlFields, IbEnable, LmSize, Geometry, Samples, Bytes, kCount };
    // Does not use kPackedTailRuns, because Geometry takes u1.12 to u1.15. PFlag and mask bits 6
    // and 7 move to the bottom of unit 3 instead. LmSize is split after 11 bits: 0x1234 puts 0x234
    // at u0.5 and 2 at u1.3.
    static constexpr auto layout = makeLayout<kCount>({0x0007, 0x0C00, 0x0000, 0x0000},
        std::to_array<BitRun>({
            {0, 3, 1, LmEnable, 0},
            {0, 4, 1, IbEnable, 0},
            {0, 5, 11, LmSize, 0},
            {1, 3, 5, LmSize, 11},
            {1, 12, 4, Geometry, 0},
            {2, 2, 8, PSel, 0},
            {2, 10, 6, PMask, 0},
            {3, 0, 1, PFlag, 0},
            {3, 1, 2, PMask, 6},
            {3, 3, 3, Geometry, 4},
            {3, 6, 2, Samples, 0},
            {3, 8, 8, Bytes, 0},
        }));
    static bool lower(const Record& r, FieldValues<kCount>& v);
    static void raise(const FieldValues<kCount>& v, Record& r);
};

struct LdshdrForm {
    using Record = ESLInstructionEncoderGen3::LdshdrRecord;
    // The address runs start at bit 6, so a code address must be a multiple of 64 to be
    // represented. An Address value of 0x12345640 gives 0x5647 in unit 0, together with the fixed
    // 0x0007, then 0x1234 in unit 3 and 0 in unit 4.
    enum : uint8_t { Address = kPackedControlFields, SizeClass, LoadFlag, ExtraFlag, kCount };
    static constexpr auto layout = makeLayout<kCount>({0x0007, 0x0E00, 0x0000, 0x0000, 0x0000}, kPackedTailRuns,
        std::to_array<BitRun>({
            {0, 6, 10, Address, 6},
            {1, 3, 2, SizeClass, 0},
            {1, 6, 1, LoadFlag, 0},
            {1, 12, 1, ExtraFlag, 0},
            {3, 0, 16, Address, 16},
            {4, 0, 16, Address, 32},
        }));
    static bool lower(const Record& r, FieldValues<kCount>& v);
    static void raise(const FieldValues<kCount>& v, Record& r);
};

struct RegisterAllocationForm {
    using Record = ESLInstructionEncoderGen3::RegisterAllocationRecord;
    enum : uint8_t { Word = kPackedControlFields, Mode, Flag, kCount };
    // Word bit 32 has no run: the runs take bits 0 to 31 and 33 to 43. Mode is split into 2 and 5
    // bits, so mode 9 puts 1 at u0.3 and 2 at u1.3, and bit 7 of the 8-bit member has no place.
    static constexpr auto layout = makeLayout<kCount>({0x0007, 0x0D00, 0x0000, 0x0000, 0x0000}, kPackedTailRuns,
        std::to_array<BitRun>({
            {0, 3, 2, Mode, 0},
            {0, 5, 11, Word, 33},  // interface count bits 1-11
            {1, 3, 5, Mode, 2},
            {1, 12, 1, Flag, 0},
            {3, 0, 16, Word, 0},   // word count A
            {4, 0, 16, Word, 16},  // word count B
        }));
    static bool lower(const Record& r, FieldValues<kCount>& v);
    static void raise(const FieldValues<kCount>& v, Record& r);
};

struct ScsLoadForm {
    using Record = ESLInstructionEncoderGen3::ScsLoad;
    // Has no control fields in front, unlike the other long forms, because its record has no
    // instruction frame. The field numbers therefore start at 0.
    enum : uint8_t { DataNum, AddrNum, Wait, DataSize, AddrSize, LastUse, Slot, Imm, MaskCode, kCount };
    // The offset is the most scattered field, with seven runs in four units. An Imm of 0x0123
    // gives 3 at u4.12, 2 at u4.4 and 1 at u5.6, so unit 4 is 0x3020 and unit 5 gains 0x0040.
    static constexpr auto layout = makeLayout<kCount>({0x0027, 0x0001, 0x0026, 0x02A8, 0x0000, 0x0000, 0x8400, 0x0000},
        std::to_array<BitRun>({
            {0, 4, 1, DataNum, 1},
            {0, 7, 1, DataNum, 4},
            {0, 8, 2, AddrNum, 7},
            {0, 10, 5, Wait, 0},
            {1, 3, 2, DataNum, 7},
            {1, 7, 1, DataNum, 6},
            {1, 8, 1, DataNum, 0},
            {1, 9, 1, DataSize, 0},
            {1, 10, 1, AddrNum, 5},
            {1, 13, 2, Imm, 14},
            {1, 15, 1, AddrNum, 6},
            {2, 7, 1, LastUse, 0},
            {2, 8, 3, Slot, 0},
            {2, 12, 4, AddrNum, 0},
            {3, 11, 2, DataNum, 2},
            {3, 13, 1, DataNum, 5},
            {3, 14, 1, AddrNum, 4},
            {3, 15, 1, Wait, 5},
            {4, 4, 2, Imm, 4},
            {4, 10, 1, Imm, 6},
            {4, 12, 4, Imm, 0},
            {5, 0, 4, MaskCode, 0},
            {5, 6, 1, Imm, 8},
            {5, 12, 1, Imm, 7},
            {6, 0, 1, AddrSize, 0},
            {7, 9, 5, Imm, 9},
        }));
    static bool lower(const Record& r, FieldValues<kCount>& v);
    static void raise(const FieldValues<kCount>& v, Record& r);
};

// ---- Device-memory load ------------------------------------------------------------------------
//
// All six forms are made of the same unit roles: base units B0 to B3, the third-operand unit T
// (forms 3, 4, 5), the extension unit E (forms 1, 4, 2, 5) and the long units L0 and L1 (forms 2
// and 5). The roles are described once; each form keeps the runs of the roles it has.

enum LddevRole : uint8_t { B0, B1, T, B2, B3, E, L0, L1, kLddevRoles };

// The six variants share these numbers, even for fields that a variant has no units for. Such a
// field can be set in lower, but its runs have width 0, so the value is lost and the comparison
// refuses any record that needs it.
enum LddevField : uint8_t {
    DataSize = kPackedControlFields, DataNum, DataFlagA, DataQual, CompCode, AddrVal, AddrFlagA, AddrKind, OffVal, OffFlagA,
    OffSizeBit, OffKind, OffFlagB1, Format, Mode, ImmOff, ThirdLo, ThirdB4, ThirdB5, ThirdB6, ThirdB7, ThirdFlagA, ThirdOpFlag,
    kLddevFields
};

// Runs in role coordinates (the unit field names the role).
inline constexpr auto kLddevRoleRuns = std::to_array<BitRun>({
    {B0, 3, 1, DataSize, 0},
    {B0, 4, 4, DataNum, 1},
    {B0, 8, 8, AddrVal, 0},
    {B1, 3, 1, AddrFlagA, 0},  // address kind 2
    {B1, 3, 1, AddrVal, 9},    // address kind 1
    {B1, 4, 1, OffFlagA, 0},   // offset kind 2
    {B1, 4, 1, OffVal, 9},     // offset kind 1
    {B1, 5, 1, DataFlagA, 0},
    {B1, 6, 2, DataNum, 5},
    {B1, 8, 1, OffSizeBit, 0},
    {B1, 9, 7, OffVal, 1},
    {T, 2, 1, DataNum, 8},
    {T, 3, 1, ThirdOpFlag, 0},
    {T, 4, 1, ThirdB4, 0},
    {T, 5, 1, ThirdB5, 0},
    {T, 6, 1, ThirdB6, 0},
    {T, 7, 1, ThirdB7, 0},
    {T, 8, 7, ThirdLo, 0},
    {T, 15, 1, ThirdFlagA, 0},
    {B2, 2, 1, DataNum, 0},
    {B2, 3, 2, DataQual, 0},
    {B2, 5, 2, CompCode, 0},
    {B2, 7, 2, AddrKind, 0},
    {B2, 9, 2, OffKind, 0},
    {B2, 11, 1, CompCode, 2},
    {B2, 12, 1, DataNum, 7},
    {B2, 13, 3, PMask, 0},
    {B3, 0, 1, OffVal, 0},
    {B3, 3, 1, Mode, 0},
    {B3, 4, 1, DataQual, 2},
    {B3, 5, 8, ImmOff, 0},
    {B3, 13, 2, Format, 0},
    {E, 1, 1, CompCode, 3},
    {E, 2, 1, AddrVal, 8},
    {E, 3, 1, Mode, 1},
    {E, 4, 1, OffVal, 8},
    {E, 5, 2, PSel, 0},
    {E, 7, 1, Format, 2},
    {E, 8, 2, PSel, 3},
    {E, 10, 1, DataSize, 1},
    {E, 11, 1, OffFlagB1, 0},
    {E, 12, 1, Mode, 2},
    {E, 13, 3, PMask, 3},
    {L0, 0, 1, PFlag, 0},
    {L0, 1, 6, OffVal, 10},  // offset kind 1
    {L0, 7, 1, PSel, 2},
    {L0, 11, 1, PSel, 7},
    {L0, 12, 2, PSel, 5},
    {L0, 14, 2, PMask, 6},
    {L1, 8, 8, ImmOff, 8},
});

// Builds the layout of one variant from the role table. Units are numbered in the order of the
// LddevRole enum, so T goes between B1 and B2 and moves what follows: B3 is unit 3 in variant 0
// and unit 4 in variant 3.
template <bool HasT, bool HasE, bool HasL>
constexpr auto lddevLayout()
{
    // The flags count as 0 or 1, so variant 0 has 4 units, variant 4 has 4 + 1 + 1 = 6 and variant
    // 5 has 4 + 1 + 1 + 2 = 8.
    constexpr size_t kUnits = 4 + HasT + HasE + 2 * HasL;
    std::array<int, kLddevRoles> unitOf{};
    int next = 0;
    for (int role = 0; role < kLddevRoles; ++role) {
        const bool present = (role == T && HasT) || (role == E && HasE) || ((role == L0 || role == L1) && HasL) ||
                             role == B0 || role == B1 || role == B2 || role == B3;
        // Absent roles get -1, which later marks their runs for removal. It must not be used as an
        // index, hence the conditions around the fixed bits below.
        unitOf[static_cast<size_t>(role)] = present ? next++ : -1;
    }
    QuillCodec::Layout<kUnits, kLddevFields, kLddevRoleRuns.size()> layout{};
    layout.fixed[static_cast<size_t>(unitOf[B0])] = 0x0007;
    // Bit 2 of this unit announces T. A decoder needs the clear state too, since it keeps a
    // variant without T from matching the units of one that has it.
    layout.fixed[static_cast<size_t>(unitOf[B1])] = HasT ? 0x0007 : 0x0003;
    // The top bit of B3 says that E follows. No run of B3 reaches bit 15.
    if (HasE) layout.fixed[static_cast<size_t>(unitOf[B3])] = 0x8000;
    // Bit 0 of E says that L0 and L1 follow. This relies on each variant with HasL also having
    // HasE; otherwise the index would be -1.
    if (HasL) layout.fixed[static_cast<size_t>(unitOf[E])] = 0x0001;
    for (size_t i = 0; i < kLddevRoleRuns.size(); ++i) {
        // Works on a copy, because the role table is shared by the variants. A run of an absent
        // role is kept with width 0 instead of being left out, so that the run count is the same
        // for each variant.
        BitRun run = kLddevRoleRuns[i];
        const int unit = unitOf[run.unit];
        if (unit < 0)
            run.width = 0;
        else
            run.unit = static_cast<uint8_t>(unit);
        layout.runs[i] = run;
    }
    return layout;
}

// The units a variant has limit what it can hold. An immediate offset above 255 needs L1 and so
// variant 2 or 5; a data register number of 256 or more needs T and so variant 3, 4 or 5; mask
// bits 3 to 5 need E.
template <int N>
struct LddevForm {
    using Record = lddev_t;
    static constexpr bool kHasT = N == 3 || N == 4 || N == 5;
    static constexpr bool kHasE = N != 0 && N != 3;
    static constexpr bool kHasL = N == 2 || N == 5;
    static constexpr auto layout = lddevLayout<kHasT, kHasE, kHasL>();
    // Takes the values of all the shared fields, whichever variant it is. As in the other forms, a
    // false return means that a value has no code; bits that merely have no unit are left to
    // encodeUnits to find.
    static bool lower(const Record& r, FieldValues<kLddevFields>& v);
    static void raise(const FieldValues<kLddevFields>& v, Record& r);
};

}  // namespace QuillForms
}  // namespace Tarn
