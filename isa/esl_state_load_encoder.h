#pragma once
// The state-load program builder: one program per program variant that loads the shader's constant
// registers, starts the shader with its load-shader header and runs or branches to its
// constant-calculation code. Values that change per use (buffer addresses, driver arguments, the
// gather-buffer base) are written as 8-byte load-immediates at recorded offsets, so that every use
// copies the finished program and patches those immediates in place (esl_state_load_use.h).
//
// Failure: every instruction is encoded by its form; when a form cannot hold a record nothing is
// written, the builder is marked failed and every later step (finish, per-use emission) refuses.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "isa/esl_load_shader.h"
#include "isa/quill_ldimm.h"

namespace Tarn {

// The kinds of program a state-load program starts. Stage variants of other kinds pass their own
// values (3, 5, 7, 11, 17, 19); only NoLoadShaderHeader and Fragment change the builder.
enum class ProgramVariantType : uint32_t {
    Vertex = 0,
    Fragment = 1,
    TileDispatchVertex = 2,
    Object = 4,
    Mesh = 6,
    Compute = 8,
    BackgroundObject = 9,
    EndOfTile = 10,
    Intersection = 12,
    BlitVertex = 13,
    BlitFragment = 14,
    BlitCompute = 15,
    BlitFastClearVertex = 16,
    ClearVisibilityVertex = 17,
    PassthroughVertex = 18,
    DummyFeedbackFragment = 19,
    NoLoadShaderHeader = 20,
};

namespace ESLInstructionEncoderGen3 {

// A register operand of state-load code. `index` counts 16-bit halves (32-bit register r is index 2r);
// `regClass` gives the operand kind, size code and width (table in the source).
struct Register {
    uint32_t index = 0;
    uint32_t regClass = 0;
    uint32_t qualifier = 8;  // completion slot 0 to 7 of the value held, 8 = none
    uint8_t flag = 0;

    // Kind, value (index, 0 for classes 10 and above), size code and qualifier as an operand.
    TarnQuillOperand operand() const;
    uint32_t kind() const;
    uint32_t sizeCode() const;
    // Distance in halves to the next register of the class (0 for classes 10 and above).
    uint32_t step() const;
    // The same register in the narrower (16/32-bit half) or wider (64-bit) class.
    Register narrower() const;
    Register wider() const;

    friend bool operator==(const Register&, const Register&) = default;
};

// Registers are ordered by operand kind, then index (16 bits), then size code, then qualifier.
bool registerLess(const Register& a, const Register& b);

}  // namespace ESLInstructionEncoderGen3

class ESLStateLoadEncoderGen2 {
public:
    class EslBuilder;
    using Register = ESLInstructionEncoderGen3::Register;
    using LoadShader = ESLInstructionEncoderGen3::LoadShader;
    // The load-immediate record, written by the builder in one fixed 8-byte form.
    using LoadImmediate32 = TarnQuillLdimmRecord;

    // One patchable 64-bit buffer address: two load-immediates at `programOffset` and + 8.
    struct BufferPointer {
        uint32_t addend = 0;       // added to the buffer's address when patching
        uint32_t bufferIndex = 0;  // index into the user or driver address table (user-table bit removed)
        uint32_t programOffset = 0;
        friend bool operator==(const BufferPointer&, const BufferPointer&) = default;
    };
    // One load-immediate whose immediate is a 32-bit word of the driver table.
    struct DriverArgumentLoad {
        uint32_t argumentIndex = 0;
        uint32_t programOffset = 0;
        friend bool operator==(const DriverArgumentLoad&, const DriverArgumentLoad&) = default;
    };

    // A buffer index with this bit names an entry of the user buffer table.
    static constexpr uint32_t kUserTableBit = 0x20000000;
    static constexpr uint64_t kNoConstCalcAddress = 0x00000000FFFFFFFFull;
    static constexpr size_t kReservedBytes = 1280;
    // The program's offsets are kept in 16 bits; a program may not grow beyond this.
    static constexpr size_t kMaxProgramBytes = 0xFFFF;

    explicit ESLStateLoadEncoderGen2(ProgramVariantType type);

    // Appends the record in the 8-byte LDIMM_2 form, whatever its immediate.
    bool appendInstruction(const LoadImmediate32& record);
    // Two patchable load-immediates of 0 for a 64-bit address in `reg` and the next register of its
    // class, recorded as a user (index with kUserTableBit) or driver buffer pointer.
    bool addBufferPointerLoad(Register reg, uint32_t addend, uint32_t bufferIndex);
    // Reserves the load-shader header (28 bytes in form 0, 20 in form 1) at the end of the program.
    bool appendLdshdr();
    // Attaches the shader's constant-calculation code [start, end) of `code` (codeSize bytes; when
    // end <= start the range runs to codeSize). Up to 256 bytes are inlined without trailing
    // no-operations unless `outOfLine`; longer code is branched to at gpuAddress + start. Refused
    // (the builder fails) when the range does not lie inside the code.
    bool setConstantCalculationProgramInfo(uint32_t start, uint32_t end, uint32_t, uint64_t gpuAddress,
                                           const uint8_t* code, uint64_t codeSize, bool outOfLine);
    // Encodes the header, appends the pixel release and the constant-calculation part or end word.
    bool finish();
    // Encodes `loadShader` again over its reservation (an owner changing header fields after finish;
    // refused before finish).
    bool encodeLoadShaderInPlace();
    // Encodes the branch to the out-of-line constant-calculation program again with `target` (a copy of
    // the program placed with other code). False, with nothing changed, when the program has no such
    // branch.
    bool retargetConstantCalculationBranch(uint64_t target);

    // Appends any instruction record (its `emit` writes at most 16 bytes or refuses with nullptr).
    template <class Instruction>
    bool append(const Instruction& instruction)
    {
        if (_failed) return false;
        unsigned char bytes[kMaxInstructionBytes];
        unsigned char* end = instruction.emit(bytes);
        if (!end) return fail();
        return appendBytes(bytes, static_cast<size_t>(end - bytes));
    }
    bool appendBytes(const unsigned char* bytes, size_t count);

    // Copies the finished program to `destination` (`capacity` bytes) and patches it for one use;
    // defined with the header transforms in esl_state_load_use.h (always inline, as the copy it calls).
    template <class Transform>
    [[gnu::always_inline]] bool emitUscStateLoad(unsigned char* destination, size_t capacity, unsigned char** end, uint64_t gatherAddress,
                          std::span<const uint64_t> userTable, std::span<const uint64_t> driverTable,
                          const Transform& transform) const;

    // ---- Read access
    bool ok() const { return !_failed; }
    bool finished() const { return _finished; }
    ProgramVariantType variantType() const { return _variantType; }
    std::span<const uint8_t> program() const { return _program; }
    const std::vector<BufferPointer>& userBufferPointers() const { return _userBufferPointers; }
    const std::vector<BufferPointer>& driverBufferPointers() const { return _driverBufferPointers; }
    const std::vector<DriverArgumentLoad>& driverArgumentLoads() const { return _driverArgumentLoads; }
    // The shortest user and driver tables (in 64-bit entries) that hold every index recorded so far: a
    // driver argument's 32-bit word lies in entry argumentIndex / 2. Kept as the lists grow, so that a
    // use checks its tables with one comparison each.
    uint64_t userTableEntriesNeeded() const { return _userTableEntriesNeeded; }
    uint64_t driverTableEntriesNeeded() const { return _driverTableEntriesNeeded; }
    bool gatherBaseLoaded() const { return _gatherBaseLoaded; }
    uint32_t gatherBaseOffset() const { return _gatherBaseOffset; }
    uint16_t ldshdrOffset() const { return _ldshdrOffset; }
    uint16_t pixelReleaseOffset() const { return _pixelReleaseOffset; }
    uint32_t constCalcStart() const { return _constCalcStart; }
    uint64_t constCalcAddress() const { return _constCalcAddress; }
    uint64_t constCalcInlineSize() const { return _constCalcInlineSize; }
    uint32_t constCalcInlineOffset() const { return _constCalcInlineOffset; }
    uint16_t constCalcBranchOffset() const { return _constCalcBranchOffset; }

    // ---- Written by the owner
    LoadShader loadShader;
    uint16_t pixelReleaseIndex = 0;  // low 10 bits used
    LoadShaderEmitType ldshdrForm = LoadShaderEmitLong;  // set before the header is reserved
    uint32_t registerCounts[2] = {};  // recorded by program variants; never read here

private:
    friend class EslBuilder;
    static constexpr size_t kMaxInstructionBytes = 16;

    bool fail()
    {
        _failed = true;
        return false;
    }
    static size_t headerBytes(LoadShaderEmitType form);
    void addUserBufferPointer(const BufferPointer& pointer);
    void addDriverBufferPointer(const BufferPointer& pointer);
    void addDriverArgumentLoad(const DriverArgumentLoad& load);

    std::vector<uint8_t> _program;
    std::vector<uint8_t> _constCalcProgram;
    ProgramVariantType _variantType;
    bool _finished = false;
    bool _failed = false;
    std::vector<BufferPointer> _userBufferPointers;
    std::vector<BufferPointer> _driverBufferPointers;
    std::vector<DriverArgumentLoad> _driverArgumentLoads;
    uint64_t _userTableEntriesNeeded = 0;
    uint64_t _driverTableEntriesNeeded = 0;
    bool _gatherBaseLoaded = false;
    uint32_t _gatherBaseOffset = 0;
    uint32_t _constCalcStart = 0;
    uint64_t _constCalcAddress = kNoConstCalcAddress;
    uint64_t _constCalcInlineSize = 0;
    uint32_t _constCalcInlineOffset = 0;
    uint16_t _constCalcBranchOffset = 0;
    uint16_t _ldshdrOffset = 0;
    uint16_t _ldshdrReservedBytes = 0;  // bytes reserved for the header (0: not reserved)
    uint16_t _pixelReleaseOffset = 0;
};

namespace HAL300 {
using ESLEncoder = Tarn::ESLStateLoadEncoderGen2;
}

}  // namespace Tarn
