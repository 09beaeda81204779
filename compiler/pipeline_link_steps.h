// The link of a user pipeline, step by step, shared by compute, render and tile pipeline creation: the
// binary functions give the library list (or fail the link), the stages' own API relocations are
// written, the intersection pipeline sets add their modules and entry points (shared sets through
// snapshots of their runtime states), the libraries are placed and get their own API relocations, and
// the dynamic loader links everything. Pipelines differ in the stages they link (one runtime state per
// stage), the library filter and whether the code runs from indirect command buffers.
//
// Use:
//   PipelineLinkSteps::LinkRequest request{...};   // device, libraries, linked functions, stages, sets
//   PipelineLinkSteps::DylibResources dylibs;      // kept by the pipeline: its placed libraries
//   std::optional<std::string> message;            // the compile message; the link's failure text
//   const LinkOutcome outcome = PipelineLinkSteps::linkPipeline(request, dylibs, message);
//
// Ownership: the request borrows everything it names for the call. `DylibResources` holds one placement
// use of each library it names and gives it back when destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "linker/tarn_dynamic_loader.h"
#include "linker/tarn_link_info.h"
#include "platform/kiln/function.h"
#include "platform/kiln/linked_functions.h"

class TarnSorrelFamilyDevice;
class TarnSorrelFamilyDynamicLibrary;
class _KLNPipelineStateBinary;

namespace Tarn {

class Device;
class DynamicLibrary;
class HeapBlock;
class ProgramVariant;
namespace HAL300 {
class DynamicLibrary;
class IntersectionPipelineSet;
}  // namespace HAL300

// Applies the library's own API relocations (buffer addresses and constant bytes) to its placed copy.
// False when one could not be written; the others are.
bool applySPIRelocations(DynamicLibrary& library, const std::vector<Ref<KLNFunctionRelocation>>& relocations);

namespace PipelineLinkSteps {

// The libraries a pipeline placed for its link; each keeps one placement use until the holder goes.
class DylibResources {
public:
    DylibResources() = default;
    DylibResources(const DylibResources&) = delete;
    DylibResources& operator=(const DylibResources&) = delete;
    ~DylibResources();

    // Places the library's code (one use) and keeps it.
    void place(std::shared_ptr<HAL300::DynamicLibrary> library);
    // Gives back every library's use and forgets the libraries.
    void release();
    // One pipeline-state binary per library, in order (compiler/pipeline_binaries.cpp).
    std::vector<Ref<_KLNPipelineStateBinary>> getPipelineBinaries() const;

    std::vector<std::shared_ptr<HAL300::DynamicLibrary>> dylibs;
};

// One compiled stage of the pipeline: its placed module, its runtime state (filled by the loader) and the
// API relocations of its function (null: none).
struct StageEntry {
    DynamicLoader::ModuleInfo module;
    DynamicLoader::RuntimeState* runtimeState = nullptr;
    const std::vector<Ref<KLNFunctionRelocation>>* apiRelocations = nullptr;
    // The stage's variant when the pipeline keeps its variants' binary image: its relocated code is
    // copied into the variant's retained reply after the loader ran.
    ProgramVariant* retainedImageVariant = nullptr;
};

// The module of a placed variant: its link information, its code block as text and its data block.
DynamicLoader::ModuleInfo variantModule(const DynamicLoader::LinkInfo& linkInfo, const HeapBlock& code,
                                        const HeapBlock* textConst, const HeapBlock& data, const HeapBlock* dataCommon);

// Whether the pipeline links at all: any of the linked functions' three arrays is set (even empty), a
// stage has imports or internal relocations, or a stage function carries API relocations.
bool linkNeeded(const KLNLinkedFunctions* linkedFunctions, const std::vector<StageEntry>& stages);

// The library list: the pipeline's dynamic libraries, then each binary function's library (which gets the
// function's relocations). Binary intersection functions add nothing. False for any other binary function
// (no library, nothing attached): the link fails without a loader call.
bool collectLinkLibraries(const std::vector<Ref<KLNDynamicLibrary>>& dynamicLibraries,
                          const KLNLinkedFunctions* linkedFunctions,
                          std::vector<Ref<TarnSorrelFamilyDynamicLibrary>>& libraries);

// Writes the function's API relocations into the module's text constants and common data; other
// sections are not written. False when one could not be written.
bool applyStageRelocations(const DynamicLoader::ModuleInfo& module,
                           const std::vector<Ref<KLNFunctionRelocation>>& relocations);

// False when a set is missing (a binary intersection function that has no compiled variants).
bool intersectionSetsComplete(const std::vector<std::shared_ptr<HAL300::IntersectionPipelineSet>>& sets);

// What one link needs.
struct LinkRequest {
    Device* device = nullptr;
    const std::vector<Ref<KLNDynamicLibrary>>* dynamicLibraries = nullptr;
    const KLNLinkedFunctions* linkedFunctions = nullptr;
    // The stages, main stage first; each gives one module and one entry point.
    std::vector<StageEntry> stages;
    const std::vector<std::shared_ptr<HAL300::IntersectionPipelineSet>>* intersectionPipelineSets = nullptr;
    uint32_t interfaceRegisterBudget = 0;  // the loader's extra data bytes
    DynamicLoader::DynamicLibraryFilter* libraryFilter = nullptr;
    bool supportsIndirectCommandBuffers = false;
    // Modules linked after the stages without entry points of their own (a fragment stage's stateless
    // framebuffer libraries, placed by their holder); any makes the link needed.
    std::vector<DynamicLoader::ModuleInfo> extraModules;
    // The main pipeline's built-in state the linked code reads (null: none).
    const DylibBuiltinState::MainBuiltinPsoState* builtinState = nullptr;
};

enum class LinkOutcome {
    NotNeeded,       // nothing to link: counts as linked
    Linked,          // the loader linked the pipeline
    LoaderFailed,    // the loader refused; the message holds its text
    BadBinaryFunction,  // a binary function without a library or intersection program; no loader call
    MissingIntersectionSet,  // an intersection set is missing; no loader call
};
inline bool linkSucceeded(LinkOutcome o) { return o == LinkOutcome::NotNeeded || o == LinkOutcome::Linked; }
inline bool loaderCalled(LinkOutcome o) { return o == LinkOutcome::Linked || o == LinkOutcome::LoaderFailed; }

// The whole sequence. Placed libraries go to `dylibs` (also when the loader then fails); `message` holds
// the compile message on entry and the loader's text after a loader failure.
LinkOutcome linkPipeline(const LinkRequest& request, DylibResources& dylibs, std::optional<std::string>& message);

// A second link of a derived pipeline's stage: the stage's module (writing `state`, starting from
// `sourceState`), the sets' pipelines (sets below the size of `sourceSets` count as inherited and keep
// their places; added sets join the link), the libraries of `stageLibraries` (the first
// `inheritedLibraries` keep their places, the others join the link), the extra library records and
// the functions' libraries (placed into `stageLibraries` unless there already, also when the link then
// fails; their relocations written). Intersection functions add no library unless the device emulates
// ray tracing. False when a function has no driver dynamic library or a relocation of it cannot be
// written (`message` untouched), or the linker fails (`message` gets its text); shared sets take the
// raised maxima of a successful link.
bool relinkStage(DylibResources& stageLibraries, size_t inheritedLibraries, TarnSorrelFamilyDevice& device,
                 const DynamicLoader::ModuleInfo& stageModule, uint32_t extraDataSize,
                 const std::vector<Ref<KLNFunction>>& functions,
                 const std::vector<std::shared_ptr<HAL300::IntersectionPipelineSet>>& sets,
                 const std::vector<std::shared_ptr<HAL300::IntersectionPipelineSet>>& sourceSets,
                 DynamicLoader::RuntimeState& state, const DynamicLoader::RuntimeState& sourceState,
                 bool supportsIndirectCommandBuffers, std::string* message,
                 const DylibBuiltinState::MainBuiltinPsoState* builtinState,
                 const std::vector<DynamicLoader::ModuleInfo>& extraLibraries);

}  // namespace PipelineLinkSteps
}  // namespace Tarn
