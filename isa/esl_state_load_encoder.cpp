/*
 * Builds the bytes of one state-load program and completes them with a header and an ending.
 * Instructions are appended in order to one byte vector, and the places of buffer pointer loads
 * are noted beside it. appendLdshdr() reserves zeroed room for the header, which finish() fills
 * from loadShader, so header fields can still change in between. Constant-calculation code has to
 * be set before finish(), which chooses the ending from it. The register helpers at the top turn
 * class numbers into operand fields.
 */
#include "isa/esl_state_load_encoder.h"

#include <algorithm>
#include <cstring>
#include <tuple>

#include "isa/quill_branch.h"
#include "isa/quill_nop_rld_pixel.h"

namespace Tarn {

namespace ESLInstructionEncoderGen3 {
namespace {

// The properties of one register class. A step is the index distance to the next register of the
// same width, in 16-bit halves. The narrower and wider members are row numbers of the table below,
// so moving a row means renumbering them.
struct RegisterClass {
    uint8_t kind;
    uint8_t sizeCode;
    uint8_t step;
    uint8_t narrower;
    uint8_t wider;
};

// Classes 0-1 constant registers, 2-4 general registers, 5-7 special (kind 7), 8-9 cprog registers;
// in each group 16-, 32- and 64-bit wide. Classes 10 and above name no register.
constexpr RegisterClass kClasses[] = {
    {3, 1, 1, 0, 1}, {3, 2, 2, 0, 1}, {2, 1, 1, 0, 3}, {2, 2, 2, 2, 4}, {2, 3, 4, 3, 4},
    {7, 1, 1, 0, 6}, {7, 2, 2, 5, 7}, {7, 3, 4, 6, 7}, {4, 1, 1, 0, 9}, {4, 2, 2, 8, 9},
};
constexpr uint32_t kClassCount = sizeof kClasses / sizeof kClasses[0];

}  // namespace

// A class without a row falls back to kind 3 and size code 1, the values of class 0, and to a step
// of 0, so adding its step leaves an index where it was.
uint32_t Register::kind() const { return regClass < kClassCount ? kClasses[regClass].kind : 3; }
uint32_t Register::sizeCode() const { return regClass < kClassCount ? kClasses[regClass].sizeCode : 1; }
uint32_t Register::step() const { return regClass < kClassCount ? kClasses[regClass].step : 0; }

TarnQuillOperand Register::operand() const
{
    TarnQuillOperand op;
    op.kind = kind();
    op.value = regClass < kClassCount ? (index & 0xFFFF) : 0;
    op.sizeCode = sizeCode();
    op.qualifier = qualifier;
    return op;
}

Register Register::narrower() const
{
    Register r = *this;
    if (regClass < kClassCount) r.regClass = kClasses[regClass].narrower;
    return r;
}

// Changes only the class and keeps index and qualifier: class 3 at index 20 becomes class 4 at
// index 20. The widest class of a group stays itself.
Register Register::wider() const
{
    Register r = *this;
    if (regClass < kClassCount) r.regClass = kClasses[regClass].wider;
    return r;
}

// Sorts by index before width, so registers of one kind that start at the same index become
// neighbours. Class 4 at index 20 comes after class 3 at index 20 and before class 3 at index 22.
bool registerLess(const Register& a, const Register& b)
{
    return std::make_tuple(a.kind(), a.index & 0xFFFF, a.sizeCode(), a.qualifier) <
           std::make_tuple(b.kind(), b.index & 0xFFFF, b.sizeCode(), b.qualifier);
}

}  // namespace ESLInstructionEncoderGen3

namespace {

// The 4-byte word that ends a program without constant-calculation code.
constexpr unsigned char kEndWord[] = {0x0E, 0x00, 0x00, 0x00};

}  // namespace

ESLStateLoadEncoderGen2::ESLStateLoadEncoderGen2(ProgramVariantType type)
    : loadShader(LoadShader::templateRecord()), _variantType(type)
{
    _program.reserve(kReservedBytes);
    loadShader.ldshdr.codeSizeClass = 3;
    loadShader.ldshdr.loadFlag = 1;
}

size_t ESLStateLoadEncoderGen2::headerBytes(LoadShaderEmitType form)
{
    switch (form) {
    case LoadShaderEmitLong: return LoadShader::kLongBytes;
    case LoadShaderEmitShort: return LoadShader::kShortBytes;
    // An unknown form reserves nothing, which matches LoadShader::emit() writing nothing for it.
    default: return 0;
    }
}

bool ESLStateLoadEncoderGen2::appendBytes(const unsigned char* bytes, size_t count)
{
    if (_failed) return false;
    // Comparing with the room left avoids an overflow in size + count. The subtraction cannot wrap
    // as long as everything that grows _program respects the limit.
    if (count > kMaxProgramBytes - _program.size()) return fail();
    _program.insert(_program.end(), bytes, bytes + count);
    return true;
}

bool ESLStateLoadEncoderGen2::appendInstruction(const LoadImmediate32& record)
{
    return append(TarnQuillInstruction_LDIMM(record, 2));
}

// Writes two immediate loads for the two halves of an address and records where the first one
// starts, so that the words can be patched later. The register must be 32 bits wide: class 3 at
// index 20 puts the second half at index 22. Nothing is recorded if either append fails.
bool ESLStateLoadEncoderGen2::addBufferPointerLoad(Register reg, uint32_t addend, uint32_t bufferIndex)
{
    const auto offset = static_cast<uint32_t>(_program.size());
    LoadImmediate32 low = TarnQuillInstruction_LDIMM::templateRecord();
    low.destination = reg.operand();
    LoadImmediate32 high = low;
    Register next = reg;
    next.index += reg.step();
    high.destination = next.operand();
    if (!appendInstruction(low) || !appendInstruction(high)) return false;
    // The table bit only selects the user table; it is removed so that the recorded index counts
    // from 0 within that table.
    if (bufferIndex >= kUserTableBit)
        addUserBufferPointer({addend, bufferIndex & (kUserTableBit - 1), offset});
    else
        addDriverBufferPointer({addend, bufferIndex, offset});
    return true;
}

void ESLStateLoadEncoderGen2::addUserBufferPointer(const BufferPointer& pointer)
{
    _userBufferPointers.push_back(pointer);
    // The table must reach the highest index used, hence index + 1. Widening to 64 bits first
    // keeps index 0xFFFFFFFF from wrapping to 0.
    _userTableEntriesNeeded = std::max(_userTableEntriesNeeded, uint64_t{pointer.bufferIndex} + 1);
}

void ESLStateLoadEncoderGen2::addDriverBufferPointer(const BufferPointer& pointer)
{
    _driverBufferPointers.push_back(pointer);
    _driverTableEntriesNeeded = std::max(_driverTableEntriesNeeded, uint64_t{pointer.bufferIndex} + 1);
}

void ESLStateLoadEncoderGen2::addDriverArgumentLoad(const DriverArgumentLoad& load)
{
    _driverArgumentLoads.push_back(load);
    // Two 32-bit arguments share one table entry: arguments 4 and 5 both lie in entry 2 and need 3
    // entries. The count is shared with the driver buffer pointers, so the larger need wins.
    _driverTableEntriesNeeded = std::max(_driverTableEntriesNeeded, uint64_t{load.argumentIndex} / 2 + 1);
}

bool ESLStateLoadEncoderGen2::appendLdshdr()
{
    if (_variantType == ProgramVariantType::NoLoadShaderHeader) return true;
    if (_failed) return false;
    const size_t bytes = headerBytes(ldshdrForm);
    if (_program.size() + bytes > kMaxProgramBytes) return fail();
    _ldshdrOffset = static_cast<uint16_t>(_program.size());
    // The reserved size is remembered because ldshdrForm must still give the same size when the
    // header is encoded.
    _ldshdrReservedBytes = static_cast<uint16_t>(bytes);
    _program.resize(_program.size() + bytes, 0);
    return true;
}

bool ESLStateLoadEncoderGen2::setConstantCalculationProgramInfo(uint32_t start, uint32_t end, uint32_t, uint64_t gpuAddress,
                                                                const uint8_t* code, uint64_t codeSize, bool outOfLine)
{
    if (_failed) return false;
    // The range comes from the compiler's reply: it must lie inside the code it names.
    if (start > codeSize) return fail();
    // An end at or before start means up to the end of the code. With 100 bytes of code and start
    // 20, end 60 gives 40 bytes, end 0 gives 80, and end 130 gives 110, which the next test
    // refuses. The earlier test of start keeps codeSize - start from wrapping.
    const uint64_t length = end > start ? uint64_t{end} - start : codeSize - start;
    if (length > codeSize - start) return fail();

    static const uint64_t constCalcInlineThreshold = 256;
    if (!outOfLine && length <= constCalcInlineThreshold) {
        if (length && !code) return fail();
        // Trailing no-operations are not copied.
        uint64_t kept = length;
        while (kept >= 2) {
            const unsigned char* last = code + start + kept - 2;
            if (static_cast<uint16_t>(last[0] | last[1] << 8) != TarnQuillInstruction_NOP_0::templateUnit()) break;
            kept -= 2;
        }
        if (kept) _constCalcProgram.insert(_constCalcProgram.end(), code + start, code + start + kept);
        // Code made up only of no-operations leaves 0 bytes, and finish() then treats the program
        // as having no inline code.
        _constCalcInlineSize = kept;
    } else {
        // Out-of-line code is reached by address and its bytes are not read, so code may be null
        // on this path.
        _constCalcAddress = gpuAddress + start;
    }
    _constCalcStart = start;
    return true;
}

// Can run again after finish() to write changed loadShader fields, provided the header form keeps
// its size.
bool ESLStateLoadEncoderGen2::encodeLoadShaderInPlace()
{
    if (_failed || !_finished) return false;
    const size_t bytes = headerBytes(ldshdrForm);
    // The header goes over its own reservation only, never over the instructions around it.
    if (bytes != _ldshdrReservedBytes || size_t{_ldshdrOffset} + bytes > _program.size()) return fail();
    if (!loadShader.emit(ldshdrForm, _program.data() + _ldshdrOffset)) return fail();
    return true;
}

// Points the branch written by finish() at a new address. The branch must be built the same way as
// there, because its bytes are copied over the old ones. A refusal here returns false without
// marking the builder failed, and the program stays as it was.
bool ESLStateLoadEncoderGen2::retargetConstantCalculationBranch(uint64_t target)
{
    // The branch follows the header and a load: offset 0 means none was encoded.
    if (_failed || !_finished || _constCalcBranchOffset == 0) return false;
    auto branch = TarnQuillInstruction_B_1::templateRecord();
    branch.classFlag = true;
    branch.target = target & 0xFFFFFFFFFFFFull;
    unsigned char bytes[kMaxInstructionBytes];
    unsigned char* end = branch.emit(bytes);
    if (!end) return false;
    const size_t count = static_cast<size_t>(end - bytes);
    if (size_t{_constCalcBranchOffset} + count > _program.size()) return false;
    std::memcpy(_program.data() + _constCalcBranchOffset, bytes, count);
    _constCalcAddress = target;
    return true;
}

bool ESLStateLoadEncoderGen2::finish()
{
    // Set before anything else because encodeLoadShaderInPlace() refuses to run on an unfinished
    // program.
    _finished = true;
    if (_variantType == ProgramVariantType::NoLoadShaderHeader) return !_failed;
    if (_failed) return false;
    _program.reserve(_program.size() + 16);
    if (!encodeLoadShaderInPlace()) return false;

    // Fragment programs get a pixel release even for index 0, others only for a nonzero index. The
    // offset is taken before the append so that it names the start of the instruction, and it is
    // kept for fragment programs only.
    if (_variantType == ProgramVariantType::Fragment || pixelReleaseIndex != 0) {
        const auto offset = static_cast<uint16_t>(_program.size());
        auto release = TarnQuillInstruction_PIXREL_0::templateRecord();
        release.index = pixelReleaseIndex & 0x3FF;
        if (!append(release)) return false;
        if (_variantType == ProgramVariantType::Fragment) _pixelReleaseOffset = offset;
    }

    // Inline code takes precedence over an address. With neither, the end word closes the program;
    // with only an address, a load and a branch to it do.
    if (_constCalcProgram.empty()) {
        if (_constCalcAddress == kNoConstCalcAddress) return appendBytes(kEndWord, sizeof kEndWord);
        auto load = TarnQuillInstruction_LDIMM::templateRecord();
        load.immediate = 16;
        if (!append(load)) return false;
        _constCalcBranchOffset = static_cast<uint16_t>(_program.size());
        auto branch = TarnQuillInstruction_B_1::templateRecord();
        branch.classFlag = true;
        branch.target = _constCalcAddress & 0xFFFFFFFFFFFFull;
        return append(branch);
    }
    _constCalcInlineOffset = static_cast<uint32_t>(_program.size());
    const bool appended = appendBytes(_constCalcProgram.data(), _constCalcProgram.size());
    // Swapping with an empty vector releases the memory, which clear() would keep. The copy is
    // gone afterwards, so finish() is meant to be called once.
    std::vector<uint8_t>().swap(_constCalcProgram);
    return appended;
}

}  // namespace Tarn
