/*
 * Builds two small GPU programs that set profile control core by core, and writes the shader
 * instructions that call them. The programs hold one block per die, with a branch slot per core
 * followed by two configuration sequences. create fills them from the kernel's settings, and
 * handleProfileControlChanged later patches them in place with atomic 16-byte stores, because
 * shaders may be running them. Program 0 may emit positions and program 1 does not; the shader's
 * variant type picks between them. codeLock guards patching and copying the code, while
 * processLock guards the list of live loaders.
 */
#include "isa/tarna_usc_profile_control_gen1_template.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "device/support/tarns_process_state.h"
#include "device/tarn_device.h"
#include "isa/quill_branch.h"
#include "isa/quill_nop_rld_pixel.h"
#include "isa/quill_setprofilectl.h"
#include "platform/system/config.h"
#include "device/support/tarns_util.h"
#include "platform/dockyard/dockyard.h"
#include "platform/gantry/device.h"

namespace {
constexpr const char kTarnSourceName[] = "tarna_usc_profile_control_gen1_template";

// Live loaders in creation order; the last is the process-wide instance.
std::vector<Tarn::USCProfileControlStateLoaderGen1*>& liveLoaders()
{
    // Every use of the returned vector needs processLock().
    static auto* v = Tarn::keepForProcess(new std::vector<Tarn::USCProfileControlStateLoaderGen1*>);
    return *v;
}
}  // namespace

namespace Tarn {

ProfileConfiguration ProfileControlKernelRecord::decodeConfiguration(const DockyardProfileControlRecord& r, int which)
{
    using F = DockyardProfileControlLayout;
    ProfileConfiguration c;
    // `which` is tested for zero or nonzero: 0 reads the first configuration, anything else the
    // second.
    c.cliqueTraceLevel = static_cast<uint8_t>(r.get(which ? F::secondTraceLevel : F::firstTraceLevel));
    c.emitPosition = r.get(which ? F::secondEmitPosition : F::firstEmitPosition) != 0;
    c.emitThreadControlFlow = r.get(which ? F::secondEmitThreadControlFlow : F::firstEmitThreadControlFlow) != 0;
    return c;
}

void ProfileControlKernelRecord::encodeConfigurations(DockyardProfileControlRecord& r,
                                                      const ProfileConfiguration (&configs)[2])
{
    using F = DockyardProfileControlLayout;
    for (int i = 0; i < 2; ++i) {
        // Keeps the two low bits, so a level of 5 would be stored as 1.
        r.set(i ? F::secondTraceLevel : F::firstTraceLevel, configs[i].cliqueTraceLevel & 3u);
        r.set(i ? F::secondEmitPosition : F::firstEmitPosition, configs[i].emitPosition ? 1 : 0);
        r.set(i ? F::secondEmitThreadControlFlow : F::firstEmitThreadControlFlow, configs[i].emitThreadControlFlow ? 1 : 0);
    }
}

USCProfileControlGen1::USCProfileControlGen1(Device& d, uint32_t blocks, uint32_t slots)
    : device(&d), blockCount(blocks), slotsPerBlock(slots)
{
}

bool USCProfileControlGen1::initializeWithKernelState()
{
    // Cleared first, so that a failed refresh cannot leave an earlier success standing. It is set
    // again as the last step, once the other fields are filled.
    initialized = false;
    using F = DockyardProfileControlLayout;
    DockyardProfileControlRecord record;
    record.set(F::requestCode, F::kRequestCode);
    size_t outSize = sizeof record.bytes;
    // One buffer carries the request in and the answer out, and outSize changes from the room
    // offered to the bytes returned.
    DockyardReturn r = DockyardConnectCallStructMethod(GantryDeviceGetConnect(device->_deviceRef),
                                                       kDockyardSelectorProfileControl, record.bytes, sizeof record.bytes,
                                                       record.bytes, &outSize);
    // A successful call with a short answer counts as failure too, since the fields read below
    // would not all have been delivered. The configurations and the branch table then keep their
    // earlier values.
    if (r != kDockyardSuccess || outSize < F::kSize) {
        TARN_REPORT("initializeWithKernelState", "Error, failed to get global USC profile control setting from kernel!\n");
        return false;
    }
    configurations[0] = ProfileControlKernelRecord::decodeConfiguration(record, 0);
    configurations[1] = ProfileControlKernelRecord::decodeConfiguration(record, 1);
    // Without a valid table the entries are zeroed, so no core is marked for the second sequence.
    hasBranchBlocks = record.get(F::tableValid) != 0;
    for (uint32_t i = 0; i < F::kBranchBlockCount; ++i)
        branchBlocks[i] = hasBranchBlocks ? static_cast<uint16_t>(record.get(F::branchBlock(i))) : 0;
    initialized = true;
    return true;
}

namespace {

// The two-byte no-operation the programs are padded with.
uint16_t nopUnit() { return TarnQuillInstruction_NOP_0::templateUnit(); }

// A block is 256 / 16 = 16 slots. With n cores, slots 0 to n - 1 hold their branches, slot n the
// first sequence and slot n + 1 the second, which leaves room for at most 14 cores.
constexpr uint32_t kBlockBytes = 256;
constexpr uint32_t kSlotBytes = 16;
// Slots and both sequences must fit in a block; the kernel's table has one entry per block.
constexpr uint32_t kMaxSlotsPerBlock = kBlockBytes / kSlotBytes - 2;
constexpr uint32_t kMaxTableBlocks = 16;

using Slot = std::array<unsigned char, kSlotBytes>;

Slot nopSlot()
{
    Slot s;
    // Eight two-byte units fill the slot, low byte first; no byte of the uninitialised array is
    // left unset.
    for (size_t i = 0; i < s.size(); i += 2) {
        s[i] = nopUnit() & 0xFF;
        s[i + 1] = static_cast<unsigned char>(nopUnit() >> 8);
    }
    return s;
}

// A core's slot: a branch to sequence 1 (or 2) of its block, then no-operations.
Slot branchSlot(uint32_t slots, uint32_t core, bool toFirst)
{
    Slot s = nopSlot();
    auto b = TarnQuillInstruction_B_1::templateRecord();
    b.classFlag = false;
    // The target is a distance from the core's own slot. With 10 slots, core 3 sits at byte 48: 16
    // * (10 - 3) = 112 leads to byte 160, the first sequence, and 128 leads to byte 176, the
    // second. The slot count must be the clamped one that placed the sequences.
    b.target = (uint64_t{kSlotBytes} * (slots - core) + (toFirst ? 0 : kSlotBytes)) & 0x0000FFFFFFFFFFF0ull;
    b.emit(s.data());
    return s;
}

// A configuration sequence: set profile control, conditional return, a no-operation.
Slot sequenceSlot(const ProfileConfiguration& c, bool positionAllowed)
{
    Slot s = nopSlot();
    auto spc = TarnQuillInstruction_SETPROFILECTL_0::templateRecord();
    spc.uscCliqueTraceLevel = c.cliqueTraceLevel & 3;
    // Position output needs both the setting and the program's permission; program 1 passes false.
    spc.uscEmitPosition = positionAllowed && c.emitPosition ? 1 : 0;
    spc.uscEmitThreadControlFlow = c.emitThreadControlFlow ? 1 : 0;
    // emit returns the place for the next instruction, 6 bytes into the slot, and the return
    // instruction goes there. What remains keeps the no-operations from nopSlot.
    unsigned char* p = spc.emit(s.data());
    auto ret = TarnQuillInstruction_CNDRET_0::templateRecord();
    ret.classFlag = true;
    if (p) ret.emit(p);
    return s;
}

// One 16-byte store that a core executing the code sees either wholly old or wholly new.
void atomicStoreSlot(const unsigned char* dst, const Slot& slot)
{
    unsigned __int128 value;
    // Copied because a Slot is a byte array without the alignment of a 128-bit integer. The
    // destination is accessed directly and so must be 16-byte aligned.
    std::memcpy(&value, slot.data(), sizeof value);
    auto* target = reinterpret_cast<unsigned __int128*>(const_cast<unsigned char*>(dst));
    unsigned __int128 expected = __atomic_load_n(target, __ATOMIC_RELAXED);
    // Used as an unconditional store: a failed exchange reloads `expected` with the current
    // contents, and the loop repeats until the new value is in.
    while (!__atomic_compare_exchange_n(target, &expected, value, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
    }
}

}  // namespace

// Writes with plain copies, so it is for code that no core runs yet; create calls it before the
// loader is published. Running code has to be changed through emitGlobalConfigurationUpdate.
void USCProfileControlGen1::emitGlobalConfigurationInit(unsigned mode, unsigned char* code) const
{
    const uint32_t n = std::min(slotsPerBlock, kMaxSlotsPerBlock);
    const Slot sequence = sequenceSlot(configurations[0], mode == 0);
    const uint32_t blocks = std::min(blockCount, kMaxTableBlocks);
    for (uint32_t b = 0; b < blocks; ++b) {
        unsigned char* block = code + size_t{kBlockBytes} * b;
        for (uint32_t j = 0; j < n; ++j) {
            Slot s = branchSlot(n, j, true);
            // Copies the branch alone. The rest of the slot relies on the no-operations that
            // create has already filled in.
            std::memcpy(block + kSlotBytes * j, s.data(), TarnQuillInstruction_B_1::kBytes);
        }
        std::memcpy(block + kSlotBytes * n, sequence.data(), sequence.size());
        // Both sequences start with the first configuration, so a core gets valid settings
        // whichever one its branch reaches.
        std::memcpy(block + kSlotBytes * (n + 1), sequence.data(), sequence.size());
    }
    // The branches above all lead to the first sequence; this call redirects the marked cores and
    // writes the second configuration.
    if (hasBranchBlocks) emitGlobalConfigurationUpdate(mode, code);
}

// Each slot changes atomically, but the slots change one after another. The method only points
// branches at the second sequence and never back, so a caller that replaces an older table must
// first undo it with atomicWriteBranchBlocks and toFirst true.
void USCProfileControlGen1::emitGlobalConfigurationUpdate(unsigned mode, const unsigned char* code) const
{
    const uint32_t n = std::min(slotsPerBlock, kMaxSlotsPerBlock);
    const Slot first = sequenceSlot(configurations[0], mode == 0);
    const Slot second = sequenceSlot(configurations[1], mode == 0);
    if (hasBranchBlocks) atomicWriteBranchBlocks(branchBlocks, code, false);
    const uint32_t blocks = std::min(blockCount, kMaxTableBlocks);
    for (uint32_t b = 0; b < blocks; ++b) {
        const unsigned char* block = code + size_t{kBlockBytes} * b;
        atomicStoreSlot(block + kSlotBytes * n, first);
        // Without a table no branch should lead to the second sequence, so it is left as it is.
        if (hasBranchBlocks) atomicStoreSlot(block + kSlotBytes * (n + 1), second);
    }
}

// Rewrites the slots of the cores whose bit is set and leaves the others alone. A table entry of
// 0b101 changes cores 0 and 2 of that block.
void USCProfileControlGen1::atomicWriteBranchBlocks(const uint16_t (&table)[16], const unsigned char* code,
                                                    bool toFirst) const
{
    const uint32_t n = std::min(slotsPerBlock, kMaxSlotsPerBlock);
    const uint32_t blocks = std::min(blockCount, kMaxTableBlocks);
    for (uint32_t b = 0; b < blocks; ++b) {
        // Bits at or above the slot count name no core of this block.
        uint32_t bits = table[b] & ((1u << n) - 1);
        // Ends when no set bit remains, so j stays below n and the sequences after the slots are
        // not overwritten.
        for (uint32_t j = 0; bits; ++j, bits >>= 1)
            if (bits & 1) atomicStoreSlot(code + size_t{kBlockBytes} * b + kSlotBytes * j, branchSlot(n, j, toFirst));
    }
}

// The programs hold one 256-byte block per die for at most 16 dies (the kernel's table has 16
// entries); a kernel record naming more dies sizes the programs as for 16.
uint64_t USCProfileControlStateLoaderGen1::programBytes(uint32_t dieCount)
{
    // A count of 0 still gives one block of 256 bytes, and 20 gives 16 * 256 = 4096.
    return uint64_t{kBlockBytes} * std::clamp<uint32_t>(dieCount, 1, kMaxTableBlocks);
}

uint64_t USCProfileControlStateLoaderGen1::programStride(uint32_t dieCount)
{
    // Rounds up to a power of two, which the alignment mask in create depends on: 3 dies need 768
    // bytes and get a stride of 1024.
    uint64_t n = programBytes(dieCount);
    uint64_t a = 1;
    while (a < n) a <<= 1;
    return a;
}

USCProfileControlStateLoaderGen1* USCProfileControlStateLoaderGen1::create(Device& device)
{
    const uint32_t dies = device._gpuCoreConfig.field32(TarnGPUCoreConfig::Fields::dieCount);
    const uint64_t n = programBytes(dies);
    const uint64_t stride = programStride(dies);
    auto* loader = new USCProfileControlStateLoaderGen1;
    loader->device = &device;
    // Leaves room for aligning the start as well as for both programs. With 3 dies the size is 2 *
    // 1024 + 768 = 2816, and the worst case needs 1023 of padding, 1024 to reach program 1 and its
    // 768 bytes, 2815 together.
    loader->allocation = device._heaps->code().allocateImpl(2 * stride + n, &loader->resource);
    if (!loader->allocation) {
        // The destructor takes processLock(), so this path must not be reached with that lock
        // held.
        delete loader;
        return nullptr;
    }
    // Fill with two-byte no-operations.
    auto* units = static_cast<uint16_t*>(loader->allocation.cpuAddress);
    // Covers the whole allocation, including the alignment padding and the gap between the
    // programs.
    std::fill(units, units + loader->allocation.length / 2, nopUnit());
    uintptr_t cpu = reinterpret_cast<uintptr_t>(loader->allocation.cpuAddress);
    // Distance to the next multiple of the stride: an address ending in 0x100 with stride 0x400
    // gives 0x300, an aligned one gives 0.
    loader->alignmentOffset = ((cpu + stride - 1) & ~(stride - 1)) - cpu;
    loader->uniqueId = device._nextUniqueId.fetch_add(1);
    loader->programOffsets[0] = 0;
    loader->programOffsets[1] = stride;

    USCProfileControlGen1 control(device, dies, device._gpuCoreConfig.field32(TarnGPUCoreConfig::Fields::coresPerDie));
    // A failed query does not fail create; the programs are then written from the default
    // configuration.
    if (control.initializeWithKernelState()) {
        loader->enabled = control.hasBranchBlocks;
        // Remembers which slots point at the second sequence, so that a later change can turn them
        // back.
        if (loader->enabled) std::memcpy(loader->branchBlocks, control.branchBlocks, sizeof loader->branchBlocks);
    }
    control.emitGlobalConfigurationInit(0, loader->programCPUAddress(0));
    control.emitGlobalConfigurationInit(1, loader->programCPUAddress(1));

    // Published last, so a loader found through the list already has complete programs.
    std::lock_guard<std::mutex> g(processLock());
    liveLoaders().push_back(loader);
    return loader;
}

USCProfileControlStateLoaderGen1::~USCProfileControlStateLoaderGen1()
{
    {
        std::lock_guard<std::mutex> g(processLock());
        auto& v = liveLoaders();
        // Leaves the list before its code memory is released, so a lookup under processLock()
        // cannot return a loader whose programs are gone.
        v.erase(std::remove(v.begin(), v.end(), this), v.end());
    }
    if (allocation) device->_heaps->code().deallocateImpl(allocation);
    allocation = {};
    resource = nullptr;
}

// Takes no lock itself. The caller holds processLock() for the lookup and while it uses the
// result, as the destructor needs the same lock. Returns null when no loader is live.
USCProfileControlStateLoaderGen1* USCProfileControlStateLoaderGen1::processInstance()
{
    auto& v = liveLoaders();
    return v.empty() ? nullptr : v.back();
}

std::mutex& USCProfileControlStateLoaderGen1::processLock()
{
    static auto* m = Tarn::keepForProcess(new std::mutex);
    return *m;
}

void USCProfileControlStateLoaderGen1::handleProfileControlChanged()
{
    // Held to the end, so that two changes cannot interleave and appendProgramAddressTables cannot
    // copy half-patched code.
    std::lock_guard<std::mutex> code(codeLock);
    USCProfileControlGen1 control(*device, device->_gpuCoreConfig.field32(TarnGPUCoreConfig::Fields::dieCount), device->_gpuCoreConfig.field32(TarnGPUCoreConfig::Fields::coresPerDie));
    if (!control.initializeWithKernelState()) {
        std::fputs("Tarn: Cannot determine the current kernel state of USC profile control. Falling back on default "
                   "settings\n",
                   stderr);
        // Marks no core for the second sequence, so the update below writes just the first
        // configuration into the first sequences.
        control.hasBranchBlocks = false;
    }
    if (enabled) {
        // Undoes the old table while branchBlocks still holds it. If core 2 was marked and now
        // core 5 is, slot 2 goes back to the first sequence here, and the update below redirects
        // slot 5.
        control.atomicWriteBranchBlocks(branchBlocks, programCPUAddress(0), true);
        control.atomicWriteBranchBlocks(branchBlocks, programCPUAddress(1), true);
    }
    enabled = control.hasBranchBlocks;
    if (enabled) std::memcpy(branchBlocks, control.branchBlocks, sizeof branchBlocks);
    control.emitGlobalConfigurationUpdate(0, programCPUAddress(0));
    control.emitGlobalConfigurationUpdate(1, programCPUAddress(1));
}

int USCProfileControlStateLoaderGen1::programForVariantType(ProgramVariantType type)
{
    const auto t = static_cast<uint32_t>(type);
    // The listed types, and values outside 1 to 20, use program 1; the rest use program 0. So 5
    // gives 0, while 12, 0 and 21 give 1.
    switch (t) {
    case 2:
    case 12:
    case 13:
    case 16:
    case 17:
    case 18: return 1;
    default: return t >= 1 && t <= 20 ? 0 : 1;
    }
}

namespace {

// Forms in register 0 the address of the calling core's slot from register 0 and the core number
// read into register 2.
constexpr uint16_t kSlotAddressUnits[] = {0x0427, 0x1A04, 0x0021, 0x02A3, 0x8088, 0x0000};
// The core number's source of the RLD.
constexpr uint32_t kCoreNumberSource = 14;

TarnQuillOperand generalRegister(uint32_t number, uint32_t sizeCode, uint32_t qualifier)
{
    TarnQuillOperand op;
    op.kind = 2;
    op.value = number;
    op.sizeCode = sizeCode;
    op.qualifier = qualifier;
    return op;
}

// Returns the encoder's result, so calls can be chained with && and stop at the first failure.
bool appendLoadImmediate(HAL300::ESLEncoder& encoder, uint32_t number, uint32_t value)
{
    HAL300::ESLEncoder::LoadImmediate32 load = TarnQuillInstruction_LDIMM::templateRecord();
    load.destination = generalRegister(number, 2, 8);
    load.immediate = value;
    return encoder.appendInstruction(load);
}

}  // namespace

bool USCProfileControlStateLoaderGen1::appendStateLoaderInstructions(const USCProfileControlGen1* configuration,
                                                                     HAL300::ESLEncoder* encoder) const
{
    const int program = programForVariantType(encoder->variantType());
    // A caller with its own initialised configuration gets the setting inline, with no call into
    // the shared programs.
    if (configuration && configuration->initialized) {
        const ProfileConfiguration& c = configuration->configurations[0];
        // Trace level 0 adds no instruction, even if a switch is on, and reports the encoder's
        // present state.
        if (c.cliqueTraceLevel == 0) return encoder->ok();
        auto set = TarnQuillInstruction_SETPROFILECTL_0::templateRecord();
        set.uscCliqueTraceLevel = c.cliqueTraceLevel & 3u;
        // Follows the same rule as sequenceSlot, so inline code and program 1 agree on leaving
        // positions out.
        set.uscEmitPosition = c.emitPosition && program == 0 ? 1 : 0;
        set.uscEmitThreadControlFlow = c.emitThreadControlFlow ? 1 : 0;
        return encoder->append(set);
    }

    const uint64_t p = programGPUAddress(program);
    int64_t disabled = 0;
    if (SysBootArgGetInt("tarn_disable_per_usc_profilectl", &disabled) && disabled == 1) {
        // Straight to the sequences after the slots: every core takes the first configuration.
        auto link = TarnQuillInstruction_BL_1::templateRecord();
        link.classFlag = true;
        // An absolute address cut to 48 bits, unlike the relative branch targets inside the
        // blocks. With p at 0x10000 and 10 cores it is 0x100A0, in the first block.
        link.target = (p + 16 * uint64_t{device->maxActiveUSCsInMGPU()}) & 0xFFFFFFFFFFFFull;
        return encoder->append(link);
    }

    auto rld = TarnQuillInstruction_RLD_1::templateRecord();
    // RLD encodes one size for both operands, so this sizeCode has to equal operand B's, here 1.
    rld.operandA = generalRegister(2, 1, 0);
    rld.operandB.kind = 7;
    rld.operandB.value = kCoreNumberSource;
    rld.operandB.sizeCode = 1;
    rld.operandB.qualifier = 8;
    auto call = TarnQuillInstruction_CNDCALL_0::templateRecord();
    call.controlMask = 1;
    call.classFlag = true;
    // The call reads a 64-bit address starting at register 0, so both halves must be loaded before
    // it.
    call.targetOperand = generalRegister(0, 3, 8);
    unsigned char slotAddress[sizeof kSlotAddressUnits];
    QuillCodec::storeUnits(kSlotAddressUnits, std::size(kSlotAddressUnits), slotAddress);
    // The order matters because register 2 is used twice. It is cleared, receives the core number
    // and is consumed by the slot address step together with the low half of p in register 0; only
    // then is it overwritten with the high half of p for the call.
    return appendLoadImmediate(*encoder, 2, 0) && encoder->append(rld) &&
           appendLoadImmediate(*encoder, 0, static_cast<uint32_t>(p)) &&
           encoder->appendBytes(slotAddress, sizeof slotAddress) &&
           appendLoadImmediate(*encoder, 2, static_cast<uint32_t>(p >> 32)) && encoder->append(call);
}

void USCProfileControlStateLoaderGen1::appendProgramAddressTables(KLNProgramAddressTableMappedBinaries& mappedBinaries,
                                                                  KLNPipelineStateBinariesByType& binariesByType) const
{
    // This entry and the binary added below carry the same uniqueId and type, which ties the
    // mapped address to its contents. Both cover the whole allocation, padding included.
    mappedBinaries.push_back(_KLNProgramAddressTableMappedBinary::initWithMappedAddress_mappedSize_binaryUniqueId_type(
        allocation.gpuAddress, allocation.length, uniqueId, kProgramAddressTableType));
    std::vector<uint8_t> bytes;
    {
        // Held just for the copy, so that a profile change cannot patch the code midway through
        // it.
        std::lock_guard<std::mutex> code(codeLock);
        const auto* cpu = static_cast<const uint8_t*>(allocation.cpuAddress);
        bytes.assign(cpu, cpu + allocation.length);
    }
    binariesByType[kProgramAddressTableType].push_back(
        _KLNPipelineStateBinary::initWithBinary_uniqueIdentifier_debugIdentifier(std::move(bytes), uniqueId, 0));
}

}  // namespace Tarn
