#pragma once
// The load scheduler of state-load programs: turns requests to load words into constant registers
// into instructions of one program. Immediates are written at once; memory loads are queued, each
// holding temporary general registers, and written in rounds: sorted so that loads through one base
// register are adjacent, one device load each, then (flushing rounds) copies of the loaded words into
// their constant (and cprog) registers, second steps of loads through pointers, and the temporaries
// released. The first round also reserves the load-shader header and appends the profile set-up.
//
// Single-threaded: one scheduler per program being built, on the building thread. Failure of any
// instruction marks the builder failed (ESLStateLoadEncoderGen2::ok); every operation then returns
// false.
#include <cstdint>
#include <deque>
#include <map>
#include <utility>

#include "isa/esl_state_load_encoder.h"

namespace Tarn {

class USCProfileControlGen1;
class USCProfileControlStateLoaderGen1;

class ESLStateLoadEncoderGen2::EslBuilder {
public:
    struct InflightLoad {
        Register data;     // destination temporaries (32-bit general registers, completion slot 1)
        Register address;  // base address (64-bit) or SCS offset register (32-bit)
        uint16_t offset = 0;
        uint8_t scs = 0;    // 1: an SCS load relative to the 32-bit offset register
        uint8_t count = 0;  // 32-bit words, 1 to 4
        Register dest;      // first destination constant register
        uint8_t indirect = 0;  // 1: the words at base + offset are a pointer; the load follows through it
        uint32_t indirectOffset = 0;
        uint8_t cprogMask = 0;  // two bits per word (low half, high half) copied to cprog registers
        uint16_t cprogOffset = 0;
        bool emitted = false;
    };

    // Temporaries are the 32-bit general registers 18 to 125.
    static constexpr uint8_t kFirstTemporary = 18;
    static constexpr uint32_t kTemporaryEnd = 126;

    // `loader` is the profile-control code of the program's device (null: no profile set-up is
    // appended); `profileControl` is the pipeline's own configuration, if any.
    EslBuilder(ESLStateLoadEncoderGen2* encoder, const USCProfileControlGen1* profileControl,
               const USCProfileControlStateLoaderGen1* loader);

    // Constant register `dst` + i receives word i of `value` (words beyond the second are 0).
    bool loadImmediate(uint32_t dst, uint32_t count, uint64_t value, uint32_t = 0, uint32_t = 0);
    // Queued memory loads of `count` (1 to 4) words into constant registers dst.., with `mask` and
    // `cprogOffset` selecting halves to copy into cprog registers as well.
    bool loadAbsolute(uint32_t dst, uint32_t count, uint64_t address, uint32_t mask, uint32_t cprogOffset);
    bool loadFromGatherBuffer(uint32_t dst, uint32_t count, uint16_t offset, uint32_t mask, uint32_t cprogOffset);
    bool loadFromUserBuffer(uint32_t dst, uint32_t count, uint32_t offset, uint32_t bufferIndex, uint32_t mask,
                            uint32_t cprogOffset);
    bool loadFromIndirectUserBuffer(uint32_t dst, uint32_t count, uint32_t offset, uint32_t indirectOffset,
                                    uint32_t bufferIndex, uint32_t mask, uint32_t cprogOffset);
    bool loadFromABIBuffer(uint32_t dst, uint32_t count, uint32_t offset, uint32_t abiRegister, uint32_t mask,
                           uint32_t cprogOffset);
    bool loadFromIndirectBuffer(uint32_t dst, uint32_t count, uint32_t offset, uint32_t indirectOffset,
                                uint32_t abiRegister, uint32_t mask, uint32_t cprogOffset);
    bool loadFromSCS(uint32_t dst, uint32_t count, uint16_t offset, uint32_t mask, uint32_t cprogOffset);
    bool loadFromIndirectSCS(uint32_t dst, uint32_t count, uint16_t offset, uint32_t indirectOffset, uint32_t mask,
                             uint32_t cprogOffset);
    // A buffer's 64-bit address (patched per use) into constant registers dst and dst + 1.
    bool loadImmediateUserBuffer(uint32_t dst, uint32_t bufferIndex, uint32_t mask, uint32_t cprogOffset, uint32_t = 0);
    // One 32-bit driver argument (patched per use) into constant register dst.
    bool loadImmediateDriverArgument(uint32_t dst, uint32_t argumentIndex, uint32_t mask, uint32_t cprogOffset,
                                     uint32_t = 0);
    // The hardware-provided pointer of `abiRegister` into constant registers dst and dst + 1.
    bool loadABIBufferBase(uint32_t dst, uint32_t abiRegister, uint32_t = 0);

    // The base register and 16-bit offset for buffer + offset: a shared base holding the buffer's
    // address + 0x8000 for offsets up to 0xFFFF, a fresh base at the offset itself beyond.
    std::pair<Register, uint16_t> loadBufferPointer(const Register& reg, uint32_t offset, uint32_t bufferIndex);
    // Copies the halves of a 32-bit register that `mask` selects into the cprog registers at
    // `cprogOffset` bytes; returns the bytes filled.
    uint32_t copyGprToCprog(Register src, uint32_t mask, uint32_t cprogOffset);
    // Writes the queued device loads; with `flush` also their copies, and re-queues second steps of
    // loads through pointers. Repeat flushing rounds until `inflight()` is empty.
    bool finishRound(bool flush);
    // The header reservation and profile set-up, for an owner that issues no round (each once).
    bool appendLdshdrAndProfile();

    const std::deque<InflightLoad>& inflight() const { return _inflight; }
    uint8_t nextTemp() const { return _nextTemp; }

private:
    enum class Base { Absolute, Gather, UserBuffer, ABI, SCS };
    struct Request {
        Base base;
        uint32_t dst;
        uint32_t count;
        uint64_t where;  // address, offset
        uint32_t selector = 0;  // buffer index or ABI register
        bool indirect = false;
        uint32_t indirectOffset = 0;
        uint32_t mask = 0;
        uint32_t cprogOffset = 0;
    };
    bool queue(const Request& request);
    Register abiPointer(uint32_t abiRegister);
    bool loadImmediateWord(uint32_t index, uint32_t value);
    bool copy(const TarnQuillOperand& destination, const TarnQuillOperand& source, uint8_t controlMask);
    bool copyToConstant(uint32_t dst, const Register& source);
    bool emitLoad(const InflightLoad& load, bool lastUse);

    ESLStateLoadEncoderGen2* _encoder;
    std::map<uint32_t, Register> _bufferBases;    // buffer index (with its user-table bit) -> address + 0x8000
    std::map<uint64_t, Register> _absoluteBases;  // GPU address -> register holding it
    uint8_t _nextTemp = kFirstTemporary;
    std::deque<InflightLoad> _inflight;
    bool _gatherBaseLoaded = false;
    bool _scsBaseLoaded = false;
    bool _ldshdrAppended = false;
    bool _profileAppended = false;
    const USCProfileControlGen1* _profileControl;
    const USCProfileControlStateLoaderGen1* _loader;
};

}  // namespace Tarn
