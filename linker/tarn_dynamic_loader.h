#pragma once
// The dynamic loader: links a program out of placed modules (its own code and the dynamic libraries it
// uses). One symbol table across the modules resolves every import; each entry point gets its runtime
// state (register, spill and interface maxima, the module data layout, resource masks); the GOT and the
// module table the linked code reads are made or shared; the imported references are patched into the
// placed code, its data words and the GOT.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "linker/tarn_link_info.h"
#include "platform/kiln/object.h"

class TarnSorrelFamilyDynamicLibrary;

namespace Tarn {

class Device;
class HeapBuffer;

namespace DylibBuiltinState {
// The main pipeline's builtin state, read by linked code from the first 152 bytes of the GOT.
struct MainBuiltinPsoState {
    uint8_t bytes[152] = {};
};
static_assert(sizeof(MainBuiltinPsoState) == 152);
}  // namespace DylibBuiltinState

namespace DynamicLoader {

// Link failure texts.
inline constexpr const char* kUndefinedSymbolsHeader = "Undefined symbols:\n";
inline constexpr const char* kTemporaryRegistersExceeded = "Exceeds maximum temporary register allocation";
inline constexpr const char* kInterfaceRegistersExceeded = "Exceeds maximum interface register allocation";
inline constexpr const char* kGOTSpaceExceeded = "Exceeds maximum global offset table size";
inline constexpr const char* kInvalidRelocation = "Invalid relocation";

// Register budgets of one entry point: the temporary register count must stay below 127, the interface
// register total below 16324 bytes.
inline constexpr uint32_t kTemporaryRegisterLimit = 127;
inline constexpr uint32_t kInterfaceRegisterLimit = 16324;
inline constexpr uint32_t kMaxThreadsPerThreadgroup = 1024;

// One module as placed for this link: its link information and the sections of its placed copy (the text
// address is the one instructions use).
struct ModuleInfo {
    const LinkInfo* linkInfo = nullptr;
    SectionView text;
    SectionView textConst;
    SectionView data;
    SectionView dataCommon;
};

// The result of linking one entry point. Fields the link does not compute are the template's.
struct RuntimeState {
    std::shared_ptr<HeapBuffer> got;
    std::shared_ptr<HeapBuffer> global_constructors;  // the module table
    uint32_t max_temporary_register_count = 0;
    uint32_t mxu_operand_gpr_bytes = 0;
    uint32_t mxu_accumulator_gpr_bytes = 0;
    uint32_t total_spill_buffer_bytes = 0;
    uint32_t base_spill_buffer_bytes = 0;
    uint32_t entry_function_group_non_main_spill_buffer_bytes = 0;
    uint32_t total_ipr_buffer_bytes = 0;
    uint32_t base_ipr_buffer_bytes = 0;
    uint32_t max_call_stack_depth = 0;
    uint32_t max_spill_per_function_bytes = 0;
    uint32_t max_spill_per_stateless_pso_function_bytes = 0;
    uint32_t max_ipr_per_function_bytes = 0;
    uint32_t tls_alloc_size = 0;   // module data area, a multiple of 16
    uint32_t total_tls_size = 0;   // plus the caller's extra bytes
    uint32_t global_constructor_count = 0;  // modules with module data
    RayPayloadSizeAlignImpl ray_payload_size_align;
    uint32_t ray_ifb_payload_variants = 0;
    uint8_t has_side_effects = 0;
    uint8_t uses_dpg = 0;
    uint8_t reads_tgsrs = 0;
    uint8_t requires_builtin_state = 0;
    uint8_t has_texture_stores = 0;
    uint64_t got_size = 0;
    uint32_t max_lm_spill_size = 0;
    uint32_t max_sgpr_lm_size = 0;
    uint32_t entry_spill_buffer_bytes = 0;
    uint32_t entry_ipr_bytes = 0;
    uint32_t max_tptg_from_dylibs = 0;
    uint8_t allocate_from_ei_heap = 0;
    struct GlobalBindingTableLayout {
        uint32_t sampler_state_registers_count = 0;
        uint64_t global_binding_buffers = 0;
        std::array<uint64_t, 2> global_binding_textures{};
        uint64_t global_binding_samplers = 0;
        uint64_t global_binding_tgbuffers = 0;
    } global_binding_table_layout;
};

// One entry point: the state to fill and the state it starts from (the same object when it is linked from
// scratch).
struct EntryPointInfo {
    const void* description = nullptr;  // the entry's module, for the caller
    RuntimeState* state = nullptr;
    const RuntimeState* templateState = nullptr;
};

// Per module identity: its section addresses and module data offset.
struct DependentModuleDetail {
    uint64_t textAddress = 0;
    uint64_t textConstAddress = 0;
    uint64_t dataAddress = 0;
    uint64_t dataCommonAddress = 0;
    uint32_t moduleDataOffset = 0;
};
using DependentModuleDetails = std::unordered_map<const LinkInfo*, DependentModuleDetail>;

// A defined name of the link and the module defining it (the first module that defines it).
struct LinkSymbol {
    const ExternalSymbolInfo* record = nullptr;
    const ModuleInfo* module = nullptr;
};
using SymbolTable = std::unordered_map<std::string, LinkSymbol>;
using SymbolAliases = std::unordered_map<std::string, std::string>;

// The identities of the modules the linked imports resolved to.
class DynamicLibraryFilter {
public:
    std::unordered_set<const LinkInfo*> owners;

    // The libraries (in order) whose link information's identity is in the filter.
    std::vector<Ref<TarnSorrelFamilyDynamicLibrary>> newFilteredLinkedDynamicLibraries(
        const std::vector<Ref<TarnSorrelFamilyDynamicLibrary>>& libraries) const;
};

// Links the entry points. `modules`: every module of the program; `modulesToLink`: those whose imports
// this call resolves and patches (all of them for a first link). The first entry point is the main one.
// On failure `errorOut` (when given) receives the error text; states may already hold new buffers.
bool load(Device& device, const std::vector<ModuleInfo>& modules, const std::vector<ModuleInfo>& modulesToLink,
          const std::vector<EntryPointInfo>& entryPoints, uint32_t extraDataSize, DynamicLibraryFilter* filter,
          std::string* errorOut, bool useIndirectCommandBufferHeaps,
          const DylibBuiltinState::MainBuiltinPsoState* mainBuiltinState, const SymbolAliases* aliases);

// "Undefined symbols:\n" and one line per import of `modules` that does not resolve.
std::string createErrorString(const std::vector<ModuleInfo>& modules, const SymbolTable& symbolTable,
                              const SymbolAliases* aliases);

// The entry of an import's name: the name up to ".KLN_VISIBLE_FN_REF", looked up in the table and then,
// when missing, through the aliases (repeatedly); null when undefined.
const LinkSymbol* resolveImport(const std::string& symbol, const SymbolTable& symbolTable, const SymbolAliases* aliases);

}  // namespace DynamicLoader
}  // namespace Tarn
