// Shader-core profile control: the kernel's system-wide profiling setting and the process's shared
// profile-control programs that every state-load program calls.
#pragma once

#include <cstdint>
#include <mutex>

#include "isa/esl_state_load_encoder.h"
#include "memory/tarn_heap.h"
#include "platform/dockyard/records.h"
#include "platform/kiln/pipeline_state_binary.h"
#include "platform/kiln/program_address_table_mapped_binary.h"

namespace Tarn {

class Device;

struct ProfileConfiguration {
    uint8_t cliqueTraceLevel = 2;
    bool emitPosition = false;
    bool emitThreadControlFlow = false;
};

// The two configurations of the kernel's profile-control record.
struct ProfileControlKernelRecord {
    static ProfileConfiguration decodeConfiguration(const DockyardProfileControlRecord& record, int which);
    static void encodeConfigurations(DockyardProfileControlRecord& record, const ProfileConfiguration (&configs)[2]);
};

class USCProfileControlGen1 {
public:
    USCProfileControlGen1(Device& device, uint32_t blockCount, uint32_t slotsPerBlock);

    // Reads the kernel's setting (structure method 261). On failure the object keeps its defaults
    // (both configurations at trace level 2, no table) and the failure is reported.
    bool initializeWithKernelState();

    // Program layout (per core group a 256-byte block: one 16-byte slot per core, then the two
    // configuration sequences) is written by these; the encodings come with the instruction layer.
    void emitGlobalConfigurationInit(unsigned mode, unsigned char* code) const;
    void emitGlobalConfigurationUpdate(unsigned mode, const unsigned char* code) const;
    void atomicWriteBranchBlocks(const uint16_t (&table)[16], const unsigned char* code, bool toFirst) const;

    uint16_t branchBlocks[16] = {};
    bool hasBranchBlocks = false;
    bool initialized = false;
    Device* device;
    uint32_t blockCount;
    uint32_t slotsPerBlock;
    ProfileConfiguration configurations[2];
};

// Owner of the profile-control programs in the code heap. Each device owns its own loader, so no
// device ever runs code in another device's heap; the process-wide instance is the most recently
// created loader of a live device.
class USCProfileControlStateLoaderGen1 {
public:
    // Builds both programs for the device (allocation in its code heap, kernel setting, emission).
    // Returns null when the code heap cannot provide the block.
    static USCProfileControlStateLoaderGen1* create(Device& device);
    ~USCProfileControlStateLoaderGen1();

    // The process-wide loader, or null. The returned pointer stays valid while `processLock()` is held.
    static USCProfileControlStateLoaderGen1* processInstance();
    static std::mutex& processLock();

    // A profile-control change from the kernel: re-reads the setting and rewrites both programs.
    void handleProfileControlChanged();

    // The profile set-up of a state-load program, appended after its load-shader header: the
    // pipeline's own configuration when it has one, else a call of the program that the variant type
    // selects (through the calling core's slot, or straight past the slots when the boot argument
    // tarn_disable_per_usc_profilectl is 1). `configuration` may be null.
    bool appendStateLoaderInstructions(const USCProfileControlGen1* configuration, HAL300::ESLEncoder* encoder) const;
    // Publishes the code for profiling tools: its address range and a copy of its bytes under the type
    // "usc-profile-ctl-sl".
    void appendProgramAddressTables(KLNProgramAddressTableMappedBinaries& mappedBinaries,
                                    KLNPipelineStateBinariesByType& binariesByType) const;
    static constexpr const char* kProgramAddressTableType = "usc-profile-ctl-sl";

    // Program 0 or 1 for a state-load program's variant type; program 0 exactly where position
    // emission is allowed.
    static int programForVariantType(ProgramVariantType type);

    uint64_t programGPUAddress(int program) const { return allocation.gpuAddress + alignmentOffset + programOffsets[program]; }
    unsigned char* programCPUAddress(int program) const
    {
        return static_cast<unsigned char*>(allocation.cpuAddress) + alignmentOffset + programOffsets[program];
    }
    // Bytes of one program (256 per die, at most 16 dies) and the stride between the two programs.
    static uint64_t programBytes(uint32_t dieCount);
    static uint64_t programStride(uint32_t dieCount);

    Device* device = nullptr;
    Heap<true>::Allocation allocation;
    const GantryKilnResource* resource = nullptr;
    uint64_t alignmentOffset = 0;
    uint64_t uniqueId = 0;
    uint64_t programOffsets[2] = {};
    bool enabled = false;
    uint16_t branchBlocks[16] = {};
    // Taken while the code is rewritten by a change and while it is copied for profiling tools.
    mutable std::mutex codeLock;

private:
    USCProfileControlStateLoaderGen1() = default;
};

}  // namespace Tarn
