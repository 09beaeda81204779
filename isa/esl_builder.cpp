/*
 * Fills constant registers from immediates, buffers, absolute addresses and SCS memory by
 * appending instructions to an encoder. Immediates pass through register 0 straight away. Memory
 * loads are queued instead: queue reserves temporaries and emits whatever builds the base address,
 * and finishRound later issues the loads together and, when flushing, copies the results to the
 * constants and, under a mask, to cprog registers. An indirect load takes two rounds, since the
 * first only fetches its pointer. Queued data therefore reaches its constants only through
 * finishRound(true), and a flush that leaves follow-ups behind needs another one.
 */
#include "isa/esl_builder.h"

#include <algorithm>
#include <iterator>

#include "isa/esl_scs_load.h"
#include "isa/quill_copy.h"
#include "isa/quill_lddev.h"
#include "isa/tarna_usc_profile_control_gen1_template.h"
#include "raytracing/raytracing_scs_layout.h"

namespace Tarn {

using Builder = ESLStateLoadEncoderGen2::EslBuilder;
using Register = ESLInstructionEncoderGen3::Register;

namespace {

// Register classes of the scheduler.
constexpr uint32_t kConstant32 = 1;
constexpr uint32_t kGeneral32 = 3;
constexpr uint32_t kGeneral64 = 4;

// Fixed registers (indices in 16-bit halves): the gather base pair at 4 and 6, the SCS offset
// register at 8; everything below the first temporary belongs to hardware-provided values.
constexpr uint32_t kGatherBaseIndex = 4;
constexpr uint32_t kScsOffsetIndex = 8;
constexpr uint8_t kLoadSlot = 1;  // completion slot of every queued load

// The SCS area starts after its first section; its end is loaded into the offset register.
constexpr uint64_t kScsLayoutWord = 0x1000000;

// Qualifiers 0 to 5 name completion slots and become one wait bit each, so slot 1 gives mask 2.
// Higher values, such as the 8 used throughout, mean there is nothing to wait for.
uint8_t slotMask(uint32_t qualifier) { return qualifier <= 5 ? static_cast<uint8_t>(1u << qualifier) : 0; }

// True when the load's result lands on the registers holding its own address, as happens when the
// base was built in the load's own temporaries.
bool overlapsAddress(const Builder::InflightLoad& load)
{
    // The first step of an indirect load writes a two-word pointer, whatever its final count is.
    const uint32_t words = load.indirect ? 2 : load.count;
    const uint32_t first = load.data.index, end = first + words * load.data.step();
    // The address is taken as a 64-bit pair, four halves wide: a pair at index 20 covers 20 to 23,
    // so data starting at 24 does not overlap it.
    return first < load.address.index + 4 && load.address.index < end;
}

}  // namespace

Builder::EslBuilder(ESLStateLoadEncoderGen2* encoder, const USCProfileControlGen1* profileControl,
                    const USCProfileControlStateLoaderGen1* loader)
    : _encoder(encoder), _profileControl(profileControl), _loader(loader)
{
}

// The index counts 16-bit halves, so neighbouring 32-bit registers are two apart and a 64-bit
// value needs calls with index and index + 2.
bool Builder::loadImmediateWord(uint32_t index, uint32_t value)
{
    auto load = TarnQuillInstruction_LDIMM::templateRecord();
    load.destination.value = index;
    load.immediate = value;
    return _encoder->append(load);
}

bool Builder::copy(const TarnQuillOperand& destination, const TarnQuillOperand& source, uint8_t controlMask)
{
    auto c = TarnQuillInstruction_COPY::templateRecord();
    c.destination = destination;
    c.source = source;
    c.controlMask = controlMask;
    return _encoder->append(c);
}

// The destination counts 32-bit constants and is doubled into halves. The copy waits for no slot,
// so the source must already hold its value.
bool Builder::copyToConstant(uint32_t dst, const Register& source)
{
    return copy(Register{2 * dst, kConstant32, 8}.operand(), source.operand(), 0);
}

bool Builder::loadImmediate(uint32_t dst, uint32_t count, uint64_t value, uint32_t, uint32_t)
{
    if (count == 0) return _encoder->fail();
    for (uint32_t i = 0; i < count; ++i) {
        // Words past the second are zero: a value of 0x100000002 with a count of 3 stores 2, 1 and
        // 0.
        const uint32_t word = i == 0 ? static_cast<uint32_t>(value) : i == 1 ? static_cast<uint32_t>(value >> 32) : 0;
        if (!loadImmediateWord(0, word) || !copyToConstant(dst + i, {0, kGeneral32, 8})) return false;
    }
    return true;
}

// Gives the register pair that holds an ABI pointer; for the listed registers the index is twice
// the register number, in halves. Asking for register 4 has a side effect: the next SCS load must
// load its offset again.
Register Builder::abiPointer(uint32_t abiRegister)
{
    uint32_t index;
    switch (abiRegister) {
    case 4:
        index = 8;
        _scsBaseLoaded = false;  // the pointer occupies the SCS offset register
        break;
    case 6: index = 12; break;
    case 8: index = 16; break;
    case 12: index = 24; break;
    case 14: index = 28; break;
    case 16: index = 32; break;
    default: index = 4; break;
    }
    return {index, kGeneral64, 8};
}

// Returns the base register and the 16-bit immediate that together reach the offset in the buffer.
// The base is built in the given register unless this round already has one for the buffer.
std::pair<Register, uint16_t> Builder::loadBufferPointer(const Register& reg, uint32_t offset, uint32_t bufferIndex)
{
    if (offset > 0xFFFF) {
        // An offset beyond 16 bits is folded into the pointer itself. Such a base suits only this
        // offset, so it is not remembered for other loads.
        _encoder->addBufferPointerLoad(reg.narrower(), offset, bufferIndex);
        return {reg, 0};
    }
    // Flipping the top bit subtracts 0x8000 in signed 16-bit terms: offset 0x10 becomes 0x8010,
    // which is -0x7FF0, and the base at +0x8000 brings it back to 0x10.
    const auto rebased = static_cast<uint16_t>(offset ^ 0x8000);
    if (auto it = _bufferBases.find(bufferIndex); it != _bufferBases.end()) return {it->second, rebased};
    // The base holds the address + 0x8000, so the signed 16-bit offset reaches bytes 0 to 0xFFFF.
    if (_encoder->addBufferPointerLoad(reg.narrower(), 0x8000, bufferIndex)) _bufferBases[bufferIndex] = reg;
    return {reg, rebased};
}

// Reserves temporaries for one load of one to four words and resolves its address, but does not
// issue the load. Instructions that build a base are appended here, so they precede every load
// that finishRound issues for them.
bool Builder::queue(const Request& r)
{
    if (!_encoder->ok()) return false;
    if (r.count == 0 || r.count > 4) return _encoder->fail();
    // At least two temporaries are taken even for one word, because the same registers may first
    // hold a 64-bit base or an indirect pointer.
    const uint32_t n = std::max<uint32_t>(r.count, 2);
    // One flush may not free enough room, since follow-ups of indirect loads keep their
    // temporaries. The next flush completes them, as a follow-up is never indirect itself.
    while (_nextTemp + n > kTemporaryEnd)
        if (!finishRound(true)) return false;
    const uint32_t t = _nextTemp;
    _nextTemp = static_cast<uint8_t>(_nextTemp + n);

    InflightLoad load;
    load.data = {2 * t, kGeneral32, kLoadSlot, 0};
    load.count = static_cast<uint8_t>(r.count);
    load.dest = {2 * r.dst, kConstant32, 8};
    load.indirect = r.indirect ? 1 : 0;
    load.indirectOffset = r.indirect ? r.indirectOffset : 0;
    load.cprogMask = static_cast<uint8_t>(r.mask);
    load.cprogOffset = static_cast<uint16_t>(r.cprogOffset);

    switch (r.base) {
    case Base::Absolute: {
        const uint64_t a = r.where;
        auto it = _absoluteBases.lower_bound(a);
        // The immediate is signed, so a base serves addresses from 0x8000 below it to 0x7FFF above
        // it. With a base at 0x10000, address 0xC000 gets the immediate 0xC000, meaning -0x4000.
        if (it != _absoluteBases.end() && it->first - a <= 0x8000) {
            load.address = it->second;
            load.offset = static_cast<uint16_t>(a - it->first);
        } else if (it != _absoluteBases.begin() && a - std::prev(it)->first <= 0x7FFF) {
            load.address = std::prev(it)->second;
            load.offset = static_cast<uint16_t>(a - std::prev(it)->first);
        } else {
            // With no base in reach, the address is built in this load's own temporaries, which
            // its data will later overwrite. The sort in finishRound keeps that from hurting other
            // loads that share the base.
            if (!loadImmediateWord(2 * t, static_cast<uint32_t>(a)) || !loadImmediateWord(2 * t + 2, static_cast<uint32_t>(a >> 32)))
                return false;
            load.address = {2 * t, kGeneral64, 8};
            _absoluteBases[a] = load.address;
        }
        break;
    }
    case Base::Gather:
        if (!_gatherBaseLoaded) {
            _gatherBaseLoaded = true;
            _encoder->_gatherBaseLoaded = true;
            // Taken before the appends, so the recorded offset is that of the first of the two
            // zero loads.
            _encoder->_gatherBaseOffset = static_cast<uint32_t>(_encoder->_program.size());
            for (uint32_t index : {kGatherBaseIndex, kGatherBaseIndex + 2}) {
                auto zero = TarnQuillInstruction_LDIMM::templateRecord();
                zero.destination.value = index;
                if (!_encoder->appendInstruction(zero)) return false;
            }
        }
        load.address = {kGatherBaseIndex, kGeneral64, 8};
        load.offset = static_cast<uint16_t>(r.where);
        break;
    case Base::UserBuffer: {
        const auto [base, offset] = loadBufferPointer({2 * t, kGeneral64, 8}, static_cast<uint32_t>(r.where), r.selector);
        load.address = base;
        load.offset = offset;
        break;
    }
    case Base::ABI:
        load.address = abiPointer(r.selector);
        load.offset = static_cast<uint16_t>(r.where);
        break;
    case Base::SCS:
        // The offset register is loaded once and shared by later SCS loads until abiPointer claims
        // it for ABI register 4.
        if (!_scsBaseLoaded) {
            const RaytracingConstantsGen2::ScsLayoutGen2 layout{{kScsLayoutWord}};
            if (!loadImmediateWord(kScsOffsetIndex, layout.getSectionEnd(RaytracingConstantsCommon::ScsSection::Section1)))
                return false;
            _scsBaseLoaded = true;
        }
        load.address = {kScsOffsetIndex, kGeneral32, 8};
        load.offset = static_cast<uint16_t>(r.where);
        load.scs = 1;
        break;
    }
    // loadBufferPointer returns no status of its own, so an encoder failure inside it is caught
    // here, before the load is queued.
    if (!_encoder->ok()) return false;
    _inflight.push_back(load);
    return true;
}

bool Builder::loadAbsolute(uint32_t dst, uint32_t count, uint64_t address, uint32_t mask, uint32_t cprogOffset)
{
    return queue({Base::Absolute, dst, count, address, 0, false, 0, mask, cprogOffset});
}

bool Builder::loadFromGatherBuffer(uint32_t dst, uint32_t count, uint16_t offset, uint32_t mask, uint32_t cprogOffset)
{
    return queue({Base::Gather, dst, count, offset, 0, false, 0, mask, cprogOffset});
}

bool Builder::loadFromUserBuffer(uint32_t dst, uint32_t count, uint32_t offset, uint32_t bufferIndex, uint32_t mask,
                                 uint32_t cprogOffset)
{
    return queue({Base::UserBuffer, dst, count, offset, bufferIndex, false, 0, mask, cprogOffset});
}

bool Builder::loadFromIndirectUserBuffer(uint32_t dst, uint32_t count, uint32_t offset, uint32_t indirectOffset,
                                         uint32_t bufferIndex, uint32_t mask, uint32_t cprogOffset)
{
    return queue({Base::UserBuffer, dst, count, offset, bufferIndex, true, indirectOffset, mask, cprogOffset});
}

bool Builder::loadFromABIBuffer(uint32_t dst, uint32_t count, uint32_t offset, uint32_t abiRegister, uint32_t mask,
                                uint32_t cprogOffset)
{
    return queue({Base::ABI, dst, count, offset, abiRegister, false, 0, mask, cprogOffset});
}

bool Builder::loadFromIndirectBuffer(uint32_t dst, uint32_t count, uint32_t offset, uint32_t indirectOffset,
                                     uint32_t abiRegister, uint32_t mask, uint32_t cprogOffset)
{
    return queue({Base::ABI, dst, count, offset, abiRegister, true, indirectOffset, mask, cprogOffset});
}

bool Builder::loadFromSCS(uint32_t dst, uint32_t count, uint16_t offset, uint32_t mask, uint32_t cprogOffset)
{
    return queue({Base::SCS, dst, count, offset, 0, false, 0, mask, cprogOffset});
}

bool Builder::loadFromIndirectSCS(uint32_t dst, uint32_t count, uint16_t offset, uint32_t indirectOffset, uint32_t mask,
                                  uint32_t cprogOffset)
{
    return queue({Base::SCS, dst, count, offset, 0, true, indirectOffset, mask, cprogOffset});
}

// Stores the buffer's address itself, low word in dst and high word in dst + 1, without using the
// queue. Mask bits 0 and 1 select the halves of the low word for cprog, bits 2 and 3 those of the
// high word.
bool Builder::loadImmediateUserBuffer(uint32_t dst, uint32_t bufferIndex, uint32_t mask, uint32_t cprogOffset, uint32_t)
{
    const Register low{0, kGeneral32, 8}, high{2, kGeneral32, 8};
    if (!_encoder->addBufferPointerLoad(low, 0, bufferIndex)) return false;
    if (!copyToConstant(dst, low) || !copyToConstant(dst + 1, high)) return false;
    if (mask != 0) {
        const uint32_t filled = copyGprToCprog(low, mask, cprogOffset);
        copyGprToCprog(high, mask >> 2, cprogOffset + filled);
    }
    return _encoder->ok();
}

// Appends a zero immediate and registers its program offset with the argument index at the
// encoder. The destination is not set here, so the copy below relies on the template naming
// register 0.
bool Builder::loadImmediateDriverArgument(uint32_t dst, uint32_t argumentIndex, uint32_t mask, uint32_t cprogOffset,
                                          uint32_t)
{
    if (!_encoder->ok()) return false;
    const auto offset = static_cast<uint32_t>(_encoder->_program.size());
    auto zero = TarnQuillInstruction_LDIMM::templateRecord();
    if (!_encoder->appendInstruction(zero)) return false;
    _encoder->addDriverArgumentLoad({argumentIndex, offset});
    const Register word{0, kGeneral32, 8};
    if (!copyToConstant(dst, word)) return false;
    if (mask != 0) copyGprToCprog(word, mask, cprogOffset);
    return _encoder->ok();
}

bool Builder::loadABIBufferBase(uint32_t dst, uint32_t abiRegister, uint32_t)
{
    const Register pointer = abiPointer(abiRegister);
    // The pointer indices are multiples of 4, so setting bit 1 selects the upper 32-bit half of
    // the pair.
    return copyToConstant(dst, {pointer.index, kGeneral32, 8}) && copyToConstant(dst + 1, {pointer.index | 2, kGeneral32, 8});
}

// Copies the halves of one 32-bit register chosen by the low two mask bits and returns the bytes
// filled, by which the caller advances its offset. For instance, mask 13 over two words at offset
// 0 fills 2 bytes from the first word, then 4 from the second, starting at offset 2.
uint32_t Builder::copyGprToCprog(Register src, uint32_t mask, uint32_t cprogOffset)
{
    const uint32_t lowClear = (mask & 1) ? 0 : 1;
    const uint32_t d = (mask & 3) >> lowClear;  // 1 -> 1, 2 -> 1, 3 -> 3, 0 -> 0
    // Cprog registers are counted in halves; the first 16 bytes of the cprog file are never filled.
    const uint32_t first = (cprogOffset + 16) / 2;
    const uint8_t wait = slotMask(src.qualifier);
    auto cprog = [](uint32_t index, uint32_t sizeCode) {
        TarnQuillOperand op;
        op.kind = 4;
        op.value = index;
        op.sizeCode = sizeCode;
        op.qualifier = 5;
        return op;
    };
    auto source = [](Register r) {
        r.qualifier = 8;
        TarnQuillOperand op = r.operand();
        op.flagB = 1;
        return op;
    };
    // A whole word goes in one 32-bit copy only at a 4-byte aligned offset. At offset 2 it is
    // split into two 16-bit copies, to cprog halves 9 and 10.
    if (d == 3 && (cprogOffset & 2) == 0) {
        copy(cprog(first & ~1u, 2), source(src), wait);
        return 4;
    }
    // Gives 0, 1 and 2 copies for d of 0, 1 and 3.
    const uint32_t halves = d - d / 2;
    for (uint32_t h = 0; h < halves; ++h) {
        Register half = src.narrower();
        half.index = src.index + lowClear + h;
        copy(cprog(first + h, 1), source(half), wait);
    }
    return 2 * halves;
}

bool Builder::emitLoad(const InflightLoad& load, bool lastUse)
{
    // The first step of an indirect load asks for the two pointer words; the requested count
    // applies to the second step. A direct load of 3 words has mask 7.
    const uint32_t wordMask = load.indirect ? 3 : (1u << load.count) - 1;
    if (load.scs) {
        ESLInstructionEncoderGen3::ScsLoad scs;
        scs.dataIndex = load.data.index;
        scs.dataClass = load.data.regClass;
        scs.dataSlot = load.data.qualifier;
        scs.addressIndex = load.address.index;
        scs.addressClass = load.address.regClass;
        scs.addressQualifier = load.address.qualifier;
        scs.lastUse = lastUse;
        scs.immediateOffset = load.offset;
        scs.wordMask = wordMask;
        return _encoder->append(scs);
    }
    auto dev = TarnQuillInstruction_LDDEV::templateRecord();
    // If the address itself came from a load, its slot is waited for here; the operand then
    // carries the neutral qualifier 8.
    dev.controlMask = slotMask(load.address.qualifier);
    dev.componentMask = static_cast<uint8_t>(wordMask);
    dev.address = load.address.operand();
    dev.address.qualifier = 8;
    dev.address.flagB = lastUse ? 1 : 0;
    dev.immediateOffset = load.offset;
    dev.data = load.data.operand();
    return _encoder->append(dev);
}

// Appends the two pieces at most once per builder. finishRound calls it after issuing loads and
// before copying their results.
bool Builder::appendLdshdrAndProfile()
{
    if (!_ldshdrAppended) {
        if (!_encoder->appendLdshdr()) return false;
        _ldshdrAppended = true;
    }
    if (!_profileAppended) {
        if (_loader && !_loader->appendStateLoaderInstructions(_profileControl, _encoder)) return false;
        _profileAppended = true;
    }
    return _encoder->ok();
}

// Issues the loads not yet emitted. Without a flush they stay in the queue, marked as emitted, so
// a later flush copies their results without issuing them twice.
bool Builder::finishRound(bool flush)
{
    if (!_encoder->ok()) return false;
    // Loads through one base are adjacent; among them the one with the highest data registers comes
    // first, so the load that built the base in its own temporaries is the last to use it.
    std::stable_sort(_inflight.begin(), _inflight.end(), [](const InflightLoad& a, const InflightLoad& b) {
        if (registerLess(a.address, b.address)) return true;
        if (registerLess(b.address, a.address)) return false;
        return registerLess(b.data, a.data);
    });

    const Register firstTemporary{2 * kFirstTemporary, kGeneral32, 8};
    for (size_t i = 0; i < _inflight.size(); ++i) {
        InflightLoad& load = _inflight[i];
        if (load.emitted) continue;
        // The base may be released only if it lives in temporaries, the next load uses another
        // base, and this load does not write over it. Fixed registers below the temporaries keep
        // their values for later loads.
        const bool lastUse = !registerLess(load.address, firstTemporary) &&
                             (i + 1 == _inflight.size() || !(_inflight[i + 1].address == load.address)) &&
                             !overlapsAddress(load);
        if (!emitLoad(load, lastUse)) return false;
        load.emitted = true;
    }
    if (!appendLdshdrAndProfile()) return false;
    if (!flush) return true;

    _nextTemp = kFirstTemporary;
    uint32_t waited = 0;  // completion slots already waited for in this round
    std::deque<InflightLoad> followUps;
    for (const InflightLoad& load : _inflight) {
        if (load.indirect) {
            // The second step loads through the pointer now in the data registers, once it arrived.
            InflightLoad next = load;
            next.address = load.data.wider();
            next.offset = static_cast<uint16_t>(load.indirectOffset);
            next.scs = 0;
            next.indirect = 0;
            next.emitted = false;
            followUps.push_back(next);
            // Temporaries of follow-ups must survive the reset above, because they hold the
            // pointer and will receive the data. An indirect load of one word at data index 24
            // moves the next free temporary to 14.
            _nextTemp = static_cast<uint8_t>(std::max<uint32_t>(_nextTemp, std::max<uint32_t>(load.count, 2) + load.data.index / 2));
            continue;
        }
        uint32_t q = load.data.qualifier;
        if (q <= 5) {
            // All loads were issued before the first copy, so one wait per slot covers every load
            // on it; later copies in the round go without.
            if (waited & (1u << q)) q = 8;
            waited |= 1u << load.data.qualifier;
        }
        uint32_t mask = load.cprogMask;
        uint32_t cprogOffset = load.cprogOffset;
        // Each word uses two mask bits, hence the shift by 2 per step.
        for (uint32_t w = 0; w < load.count; ++w, mask >>= 2) {
            Register word = load.data;
            word.index += load.data.step() * w;
            word.qualifier = 8;
            TarnQuillOperand source = word.operand();
            // Marks the final read of the word, unless a cprog copy below still needs it.
            source.flagB = (mask & 3) == 0 ? 1 : 0;
            TarnQuillOperand destination = load.dest.operand();
            destination.value = load.dest.index + load.dest.step() * w;
            if (!copy(destination, source, slotMask(q))) return false;
            q = 8;
            if (mask & 3) cprogOffset += copyGprToCprog(word, mask, cprogOffset);
        }
        // copyGprToCprog reports bytes, not success, so failures of its copies show up only in the
        // encoder's state.
        if (!_encoder->ok()) return false;
    }
    // Follow-ups wait in the queue for the next round. The remembered bases must go, since their
    // temporaries are about to be handed out again.
    _inflight = std::move(followUps);
    _bufferBases.clear();
    _absoluteBases.clear();
    return true;
}

}  // namespace Tarn
