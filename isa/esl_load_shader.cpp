/*
 * Converts the three instructions of the load-shader header between records and encoded field
 * values, and writes them out as bytes. For each form, lower() turns a record into field values or
 * refuses it, and raise() rebuilds a record from such values. The emit functions and
 * Tarn3EncodedInstr::encode() pass a record and its form to the shared QuillForms code, and
 * LoadShader::emit() joins the encodings into one header. Nothing here keeps state between calls.
 */
#include "isa/esl_load_shader.h"

#include <cstring>

#include "isa/quill_forms.h"

namespace Tarn {
namespace QuillForms {

static_assert(QuillCodec::isWellFormed(SpeclmForm::layout) && QuillCodec::isWellFormed(LdshdrForm::layout) &&
              QuillCodec::isWellFormed(RegisterAllocationForm::layout));

namespace {

constexpr uint32_t kMaxImageBlockLog2 = 10;  // width and height log2 together at most 10 (1024 pixels)

// Index of (width log2, height log2) among all pairs with a sum of at most 10, counted with the
// width ascending and, within one width, the height ascending.
constexpr std::optional<uint64_t> geometryCode(uint32_t widthLog2, uint32_t heightLog2)
{
    // Each value is tested alone before the sum because the 32-bit addition can wrap: 0xFFFFFFFF +
    // 1 gives 0 and would pass the last test.
    if (widthLog2 > kMaxImageBlockLog2 || heightLog2 > kMaxImageBlockLog2 || widthLog2 + heightLog2 > kMaxImageBlockLog2)
        return std::nullopt;
    // Width w has 11 - w possible heights, so the widths below it use up 11w - w(w - 1) / 2 codes.
    // For (5, 5) that is 55 - 10 = 45, and adding the height gives 50.
    return 11 * widthLog2 - widthLog2 * (widthLog2 - 1) / 2 + heightLog2;
}

// Codes above 65 stand for no pair and give 0, 0.
constexpr void geometryFromCode(uint64_t code, uint32_t& widthLog2, uint32_t& heightLog2)
{
    widthLog2 = heightLog2 = 0;
    // Takes off the run of heights of one width after another until the code falls inside a run.
    // Code 50 loses 11, 10, 9, 8 and 7, which leaves 5 at width 5, so the pair is (5, 5).
    for (uint32_t w = 0; w <= kMaxImageBlockLog2; ++w) {
        const uint32_t heights = kMaxImageBlockLog2 + 1 - w;
        if (code < heights) {
            widthLog2 = w;
            heightLog2 = static_cast<uint32_t>(code);
            return;
        }
        code -= heights;
    }
}

static_assert(*geometryCode(5, 5) == 50 && *geometryCode(10, 0) == 65 && *geometryCode(0, 10) == 10);

}  // namespace

// The geometry is worked out first, so an impossible image-block size is refused before v is
// touched. The enables keep bit 0 only: a value of 2 lowers to 0.
bool SpeclmForm::lower(const Record& r, FieldValues<kCount>& v)
{
    const auto geometry = geometryCode(r.imageBlockWidthLog2, r.imageBlockHeightLog2);
    if (!geometry) return false;
    v[Geometry] = *geometry;
    v[LmEnable] = r.localMemoryEnable & 1;
    v[IbEnable] = r.imageBlockEnable & 1;
    v[LmSize] = r.localMemorySize;
    v[Samples] = r.sampleCountCode;
    v[Bytes] = r.bytesPerSample;
    return lowerPackedControl(r, v.data(), false);
}

void SpeclmForm::raise(const FieldValues<kCount>& v, Record& r)
{
    raisePackedControl(v.data(), r, false);
    r.opcodeId = Opcode::SPECLM;
    r.encodingGroup = 3;
    r.localMemoryEnable = static_cast<uint16_t>(v[LmEnable]);
    r.localMemorySize = static_cast<uint16_t>(v[LmSize]);
    r.imageBlockEnable = static_cast<uint32_t>(v[IbEnable]);
    // A code above 65 reads back as a 1 by 1 block, so lowering that record again gives code 0 and
    // not the code that was read.
    geometryFromCode(v[Geometry], r.imageBlockWidthLog2, r.imageBlockHeightLog2);
    r.sampleCountCode = static_cast<uint32_t>(v[Samples]);
    r.bytesPerSample = static_cast<uint32_t>(v[Bytes]);
}

bool LdshdrForm::lower(const Record& r, FieldValues<kCount>& v)
{
    v[Address] = r.codeAddress;
    v[SizeClass] = r.codeSizeClass;
    v[LoadFlag] = r.loadFlag & 1;
    v[ExtraFlag] = r.extraFlag & 1;
    return lowerPackedControl(r, v.data(), false);
}

void LdshdrForm::raise(const FieldValues<kCount>& v, Record& r)
{
    raisePackedControl(v.data(), r, false);
    r.opcodeId = Opcode::LDSHDR;
    r.encodingGroup = 3;
    r.codeAddress = v[Address];
    r.codeSizeClass = static_cast<uint32_t>(v[SizeClass]);
    r.loadFlag = static_cast<uint32_t>(v[LoadFlag]);
    r.extraFlag = static_cast<uint32_t>(v[ExtraFlag]);
}

// The allocation word travels as one value; the counts packed inside it are not taken apart or
// checked here.
bool RegisterAllocationForm::lower(const Record& r, FieldValues<kCount>& v)
{
    v[Word] = r.allocationWord;
    v[Mode] = r.allocationMode;
    v[Flag] = r.allocationFlag & 1;
    return lowerPackedControl(r, v.data(), false);
}

void RegisterAllocationForm::raise(const FieldValues<kCount>& v, Record& r)
{
    raisePackedControl(v.data(), r, false);
    r.opcodeId = Opcode::REGISTER_ALLOCATION;
    r.encodingGroup = 3;
    r.allocationWord = v[Word];
    r.allocationMode = static_cast<uint8_t>(v[Mode]);
    r.allocationFlag = static_cast<uint32_t>(v[Flag]);
}

}  // namespace QuillForms

using namespace QuillForms;

bool operator==(const TarnQuillInstruction_SPECLM_0& a, const TarnQuillInstruction_SPECLM_0& b) { return QuillFields::equal(a, b); }

TarnQuillInstruction_SPECLM_0 TarnQuillInstruction_SPECLM_0::templateRecord()
{
    return recordWithOpcode<TarnQuillInstruction_SPECLM_0>(Opcode::SPECLM, 3);
}

// Replaces three fields and leaves the image-block geometry, sample code and bytes per sample as
// they were. The word 0x0000000140000001 sets the local-memory enable to 1, the size to 0x4000 and
// the image-block enable to 1.
void TarnQuillInstruction_SPECLM_0::setLocalMemoryWord(uint64_t word)
{
    using L = LocalMemoryWordLayout;
    const SysRecord<L> r = recordOfWord64<L>(word);
    localMemoryEnable = static_cast<uint16_t>(r.get(L::localMemoryEnable));
    localMemorySize = static_cast<uint16_t>(r.get(L::localMemorySize));
    imageBlockEnable = static_cast<uint32_t>(r.get(L::imageBlockEnable));
}

unsigned char* TarnQuillInstruction_SPECLM_0::emit(unsigned char* out, bool) const { return QuillForms::emit<SpeclmForm>(*this, out); }

namespace ESLInstructionEncoderGen3 {

bool operator==(const LdshdrRecord& a, const LdshdrRecord& b) { return QuillFields::equal(a, b); }
bool operator==(const RegisterAllocationRecord& a, const RegisterAllocationRecord& b) { return QuillFields::equal(a, b); }

std::optional<Tarn3EncodedInstr> Tarn3EncodedInstr::encode(const Tarn3Instr& record)
{
    uint16_t units[4];
    if (!encodeUnits<SpeclmForm>(record, units)) return std::nullopt;
    Tarn3EncodedInstr encoded;
    // Runs from the highest unit down so that unit 0 ends up in bits 0 to 15. Units 1, 2, 3, 4
    // give 0x0004000300020001.
    for (int i = 3; i >= 0; --i) encoded.word = encoded.word << 16 | units[i];
    return encoded;
}

LoadShader LoadShader::templateRecord()
{
    LoadShader header;
    header.ldshdr = recordWithOpcode<LdshdrRecord>(Opcode::LDSHDR, 3);
    header.registerAllocation = recordWithOpcode<RegisterAllocationRecord>(Opcode::REGISTER_ALLOCATION, 3);
    header.speclm = TarnQuillInstruction_SPECLM_0::templateRecord();
    return header;
}

unsigned char* LoadShader::emit(LoadShaderEmitType type, unsigned char* out) const
{
    if (type != LoadShaderEmitLong && type != LoadShaderEmitShort) return out;
    // Encode all three first so that a header that cannot be written leaves `out` untouched.
    unsigned char bytes[kLongBytes];
    unsigned char* end = bytes;
    // SPECLM is left out of the short form, so whatever speclm holds has no effect there and
    // cannot make the header fail. Each step starts where the one before ended, and after a
    // nullptr the later steps are skipped.
    if (type == LoadShaderEmitLong) end = QuillForms::emit<SpeclmForm>(speclm, end);
    if (end) end = QuillForms::emit<LdshdrForm>(ldshdr, end);
    if (end) end = QuillForms::emit<RegisterAllocationForm>(registerAllocation, end);
    if (!end) return nullptr;
    const size_t length = static_cast<size_t>(end - bytes);
    std::memcpy(out, bytes, length);
    return out + length;
}

unsigned char* LoadShader::emit(unsigned char* out) const { return emit(LoadShaderEmitLong, out); }

}  // namespace ESLInstructionEncoderGen3
}  // namespace Tarn
