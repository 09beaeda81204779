// Render pipeline construction: the pipeline object, the descriptor's fixed-function state, the stages
// bound and linked (vertex, then object and mesh, then fragment), the mesh-stage limits, the specialisable
// fragment state, and then compile statistics, reflection and debug data.
#include <map>
#include <type_traits>

#include "compiler/user_render_pipeline.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "linker/tarn_dynamic_library.h"
#include "platform/kiln/compile_statistics.h"
#include "platform/kiln/compute_pipeline_reflection.h"
#include "platform/kiln/mesh_render_pipeline_descriptor.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "platform/kiln/render_pipeline_reflection.h"
#include "programs/intersection_program_variant.h"
#include "render/tarn_render_pipeline_state.h"

namespace Tarn {

// The table lookup picks the row by partition mode and the column by whether the mode value is
// zero. Partition mode 2 with mode value 5 reads row 2, column 0 and gives 5; with mode value 0 it
// gives 4.
uint32_t tessellationResourceType(uint64_t partitionMode, int32_t tessellationMode, uint32_t previous)
{
    // Rows: power of two, integer, fractional odd, fractional even; columns: mode value non-zero, zero.
    static constexpr uint32_t table[4][2] = {{7, 6}, {1, 0}, {5, 4}, {3, 2}};
    // This bound check has to come before the lookup, since the table has four rows and the mode
    // arrives from the descriptor as a 64-bit number.
    if (partitionMode > 3) return previous;
    return table[partitionMode][tessellationMode != 0 ? 0 : 1];
}

// The flags are raised on the device, not on the pipeline, and nothing in these four setters
// lowers them again. A flag raised for one pipeline therefore outlives it, even when construction
// fails later.
void setFragmentIndirectCommandBufferFlags(Device& device, const ProgramVariant* fragment)
{
    if (!fragment) return;
    const StageVariantProperties& p = fragment->properties;
    // A variant with side effects raises flag 1 in either case, and flag 0 as well when kIcbP1 is
    // absent. With side effects and kIcbP1 set, the result is flag 1 alone of these two.
    if (p.hasSideEffects && !p.fragment(FragmentProperty::kIcbP1)) device.setIndirectCommandBufferFlag(0);
    if (p.hasSideEffects) device.setIndirectCommandBufferFlag(1);
    if (p.fragment(FragmentProperty::kIcbP2)) device.setIndirectCommandBufferFlag(3);
    // The usesDPG property maps to a different flag by stage: 5 for fragment, 6 for vertex, and 7
    // shared by object and mesh.
    if (p.usesDPG) device.setIndirectCommandBufferFlag(5);
    // Flag 8 is common to all four stages, so its presence on the device does not tell which stage
    // asked for it.
    if (p.rayIfbPayloadVariants) device.setIndirectCommandBufferFlag(8);
}

void setVertexIndirectCommandBufferFlags(Device& device, const ProgramVariant* vertex)
{
    if (!vertex) return;
    if (vertex->properties.usesDPG) device.setIndirectCommandBufferFlag(6);
    if (vertex->properties.rayIfbPayloadVariants) device.setIndirectCommandBufferFlag(8);
}

void setObjectIndirectCommandBufferFlags(Device& device, const ObjectProgramVariant* object)
{
    if (!object) return;
    // An object stage that passes no payload has length 0 and leaves flag 2 alone.
    if (object->payload_length) device.setIndirectCommandBufferFlag(2);
    if (object->properties.usesDPG) device.setIndirectCommandBufferFlag(7);
    if (object->properties.rayIfbPayloadVariants) device.setIndirectCommandBufferFlag(8);
}

void setMeshIndirectCommandBufferFlags(Device& device, const ProgramVariant* mesh)
{
    if (!mesh) return;
    if (mesh->properties.usesDPG) device.setIndirectCommandBufferFlag(7);
    if (mesh->properties.rayIfbPayloadVariants) device.setIndirectCommandBufferFlag(8);
}

namespace {

// The format must hold exactly one %u. The text is cut at 95 characters by snprintf; the longest
// format used here needs 48 with a ten-digit number, so a longer message needs a look at the
// buffer size.
std::string formatLimit(const char* format, uint32_t limit)
{
    char text[96];
    std::snprintf(text, sizeof text, format, limit);
    return text;
}

// Decides whether a grid counts as stated: one zero dimension makes the whole grid unset, so {8,
// 0, 1} is treated like {0, 0, 0}.
template <class T, size_t N>
bool allNonZero(const std::array<T, N>& v)
{
    for (const T& x : v)
        if (!x) return false;
    return true;
}

// One thread-count rule: both set and different is a mismatch; the descriptor's value wins, then the
// shader's, then the limit; above the limit fails.
std::optional<std::string> threadRule(uint32_t shader, uint64_t descriptor, uint32_t limit, const char* mismatch,
                                      const char* above, uint32_t& kept)
{
    // Zero means "not stated", so a mismatch needs two stated values. The shader's count is
    // widened for the comparison, so a descriptor value above 32 bits can't match by losing its
    // upper half.
    if (shader && descriptor && shader != descriptor) return std::string(mismatch);
    // With a shader count of 64 and no descriptor count the value is 64; with neither stated it is
    // the limit itself, which then passes the check below.
    const uint64_t value = descriptor ? descriptor : shader ? shader : limit;
    // The value is clamped instead of cut, because a plain cast would turn 2^32 + 1 into 1. It is
    // stored before the limit check, so on failure `kept` already holds the rejected number.
    kept = static_cast<uint32_t>(std::min<uint64_t>(value, UINT32_MAX));
    if (value > limit) return formatLimit(above, limit);
    return std::nullopt;
}

}  // namespace

// Works through grid, payload, primitive and vertex counts, object threads and mesh threads, and
// stops at the first failure. The fields written up to that point keep their new values, so the
// state is fit for use only when nothing is returned.
std::optional<std::string> checkMeshState(const MeshStateLimits& l, uint32_t threadLimit, GeometryPipelineState& state)
{
    constexpr const char* kObjectMismatch = "maxTotalThreadsPerObjectThreadgroup mismatch between shader and descriptor";
    // The grids are compared only when both are fully stated; a grid with a zero dimension can't
    // cause a mismatch.
    if (allNonZero(l.descriptorGrid) && allNonZero(l.shaderGrid)) {
        for (size_t i = 0; i < 3; ++i)
            if (l.descriptorGrid[i] != l.shaderGrid[i]) return std::string(kObjectMismatch);
    }
    // The descriptor's grid wins over the shader's, and 1024 x 1 x 1 stands in when neither is
    // stated. For a descriptor grid of {4, 0, 1} and a shader grid of {8, 8, 1}, the state gets
    // {8, 8, 1}.
    if (allNonZero(l.descriptorGrid)) {
        for (size_t i = 0; i < 3; ++i)
            state.max_mesh_tgs[i] = static_cast<uint32_t>(std::min<uint64_t>(l.descriptorGrid[i], UINT32_MAX));
    } else if (allNonZero(l.shaderGrid)) {
        state.max_mesh_tgs = l.shaderGrid;
    } else {
        state.max_mesh_tgs = {1024, 1, 1};
    }

    // A non-zero descriptor payload replaces the shader's with no mismatch check, unlike the grids
    // and thread counts: descriptor 256 with shader 512 keeps 256. When both are zero the payload
    // size is zero.
    const uint64_t payload = static_cast<uint32_t>(l.descriptorPayload) ? static_cast<uint32_t>(l.descriptorPayload)
                                                                        : l.shaderPayload;
    // The limit itself is allowed: 17408 bytes pass and 17409 fail. The same holds for the
    // primitive and vertex limits below.
    if (payload > kMaxMeshPayloadBytes) return formatLimit("Payload size > %u", kMaxMeshPayloadBytes);
    state.payload_size = static_cast<uint32_t>(payload);

    // These two counts are checked but not stored in the state. Zero, the default of the limits
    // struct, passes.
    if (l.maxPrimitives > kMaxMeshPrimitives) return formatLimit("max_primitives > %u", kMaxMeshPrimitives);
    if (l.maxVertices > kMaxMeshVertices) return formatLimit("max_vertices > %u", kMaxMeshVertices);

    // Each kept thread limit is the x of its stage's threadgroup size in the mesh state, y and z 1.
    state.object_threadgroup_height = state.object_threadgroup_depth = 1;
    state.mesh_threadgroup_height = state.mesh_threadgroup_depth = 1;
    // The object rule runs first, so when both stages break a rule the caller sees the object
    // message and the mesh thread count is left unwritten.
    if (auto m = threadRule(l.shaderObjectThreads, l.descriptorObjectThreads, threadLimit, kObjectMismatch,
                            "maxTotalThreadsPerObjectThreadgroup > %u", state.object_max_threads_per_tg))
        return m;
    // The result of the last rule is the result of the whole check; an empty optional here means
    // that all limits held.
    return threadRule(l.shaderMeshThreads, l.descriptorMeshThreads, threadLimit,
                      "maxTotalThreadsPerMeshThreadgroup mismatch between shader and descriptor",
                      "maxTotalThreadsPerMeshThreadgroup > %u", state.mesh_max_threads_per_tg);
}

// ---- Statistics and reflection helpers

uint64_t UserCommonShaderFactory::getRenderPipelineFlags(const ProgramVariant* fragment, const ProgramVariant* vertex)
{
    // Starts from zero, so a null variant simply leaves its bits clear. The fragment owns bits 0,
    // 1, 2, 4, 5, 6 and 10, the vertex argument bits 3, 7 and 9. If both variants spill and
    // nothing else applies, the result is 0x18.
    uint64_t flags = 0;
    // The flag is widened to 64 bits before the shift, so bit numbers up to 63 are possible. It
    // only adds bits: a false condition does not clear one set earlier.
    const auto bit = [&flags](unsigned n, bool on) { flags |= uint64_t{on} << n; };
    if (fragment) {
        const StageVariantProperties& p = fragment->properties;
        bit(0, p.fragment(FragmentProperty::kR0));
        bit(1, p.fragment(FragmentProperty::kR1));
        bit(2, p.fragment(FragmentProperty::kR2));
        bit(4, fragment->spillBytes != 0);
        // Two separate conditions share bit 5, so a reader of the flags can't tell which of them
        // raised it.
        bit(5, p.fragment(FragmentProperty::kSpecializableFirst) || p.reflectionValue != 0);
        bit(6, p.fragment(FragmentProperty::kR3));
        bit(10, p.privateMemorySize != 0);
    }
    if (vertex) {
        bit(3, vertex->spillBytes != 0);
        bit(7, (vertex->properties.outputFlags >> 18) & 1);
        bit(9, vertex->properties.privateMemorySize != 0);
    }
    return flags;
}

// The position in the list is the buffer index, which is why gaps get an entry of their own. With
// buffers 0 and 2 used and 2 promoted, the list is "not promoted", "unused", "promoted".
KLNStringList UserCommonShaderFactory::bufferPrefetchList(const ProgramVariant& variant)
{
    KLNStringList list;
    list.reserve(35);
    const StageVariantProperties& p = variant.properties;
    const BufferMask128 promoted = p.promotedBuffers();
    // Kept as a signed int, so that a negative highest index would end the loop before its first
    // pass and give an empty list.
    const int highest = p.usedBuffers.highest();
    for (int n = 0; n <= highest; ++n) {
        const auto bind = static_cast<unsigned>(n);
        // Use is tested before promotion, so an index outside the used mask reads "unused"
        // whatever the promoted mask says.
        if (!p.usedBuffers.test(bind)) list.emplace_back("unused");
        else if (promoted.test(bind)) list.emplace_back("promoted");
        else list.emplace_back("not promoted");
    }
    return list;
}

// Builds one entry per stage present, each made from the variant's own statistics and its buffer
// list. `compileStatistics` is optional; its entry for the same stage is nested inside the stage's
// entry. With both variants null the result is an empty dictionary, not null.
Ref<KLNMutableDictionary> UserCommonShaderFactory::getRenderPipelinePerformanceStatistics(
    const ProgramVariant* fragment, const ProgramVariant* vertex, const KLNMutableDictionary* compileStatistics) const
{
    auto statistics = makeRef<KLNMutableDictionary>();
    const auto stage = [&](const ProgramVariant* variant, const char* stageKey, const char* listName) {
        if (!variant) return;
        Ref<KLNMutableDictionary> entry = createPerformanceStatisticsDictionary(variant->statistics,
                                                                              listName, bufferPrefetchList(*variant));
        // A stage for which no dictionary could be made is left out, and the other stage is still
        // reported.
        if (!entry) return;
        // The compile-time figures go in under a key of their own, so they don't mix with the
        // figures already in the stage's entry.
        if (compileStatistics)
            if (const KLNDictionaryValue* v = compileStatistics->objectForKey(stageKey))
                entry->setObject_forKey(*v, KLNPipelinePerformanceKeyCompileTimeStatistics);
        statistics->setObject_forKey(entry, stageKey);
    };
    stage(vertex, KLNPipelinePerformanceKeyVertexShader, "VertexBufferPrefetch");
    stage(fragment, KLNPipelinePerformanceKeyFragmentShader, "FragmentBufferPrefetch");
    return statistics;
}

// The two arrays are parallel: descriptor i belongs to identifier i, and both must hold `count`
// elements.
template <class Reflection>
void UserCommonShaderFactory::setConstantSamplerIdentifiersOnReflection(const std::array<uint64_t, 2>* descriptors,
                                                                        const uint64_t* identifiers, size_t count,
                                                                        Reflection* reflection)
{
    // Leaves the reflection untouched if one of the inputs is null. That can include a call with
    // no samplers, because data() of an empty vector may return null.
    if (!descriptors || !identifiers || !reflection) return;
    std::vector<std::array<uint64_t, 2>> words(descriptors, descriptors + count);
    std::vector<KLNNumber> ids;
    ids.reserve(count);
    for (size_t i = 0; i < count; ++i) ids.push_back(KLNNumber::numberWithUnsignedLongLong(identifiers[i]));
    // The stride of 16 is the size in bytes of one descriptor, two 64-bit words. It must change
    // together with the element type of `words`.
    reflection->setConstantSamplerDescriptorsFromBitmasks_stride_count(words.data(), 16, count);
    reflection->setConstantSamplerUniqueIdentifiers(std::move(ids));
}

// Splits the records into the parallel arrays that the setter above expects. Order and repeated
// identifiers are kept, whereas finishRenderPipeline merges samplers by identifier before it calls
// that setter.
template <class Reflection>
void UserCommonShaderFactory::setConstantSamplersOnReflection(const std::vector<ConstantSamplerRecord>& samplers,
                                                              Reflection* reflection)
{
    std::vector<std::array<uint64_t, 2>> pairs;
    std::vector<uint64_t> ids;
    for (const ConstantSamplerRecord& r : samplers) {
        pairs.push_back(r.descriptor);
        ids.push_back(r.identifier);
    }
    setConstantSamplerIdentifiersOnReflection(pairs.data(), ids.data(), ids.size(), reflection);
}

// The two template bodies are in this source file, so callers elsewhere can link only against the
// instantiations listed here. Another reflection type needs its own pair of lines.
template void UserCommonShaderFactory::setConstantSamplerIdentifiersOnReflection(const std::array<uint64_t, 2>*,
                                                                                 const uint64_t*, size_t,
                                                                                 KLNRenderPipelineReflection*);
template void UserCommonShaderFactory::setConstantSamplerIdentifiersOnReflection(const std::array<uint64_t, 2>*,
                                                                                 const uint64_t*, size_t,
                                                                                 KLNComputePipelineReflection*);
template void UserCommonShaderFactory::setConstantSamplersOnReflection(const std::vector<ConstantSamplerRecord>&,
                                                                       KLNRenderPipelineReflection*);
template void UserCommonShaderFactory::setConstantSamplersOnReflection(const std::vector<ConstantSamplerRecord>&,
                                                                       KLNComputePipelineReflection*);

namespace {

// Drives the `if constexpr` branches below. The branch not taken is never instantiated, so each
// may call getters that the other descriptor type lacks.
template <class Descriptor>
constexpr bool kClassic = std::is_same_v<Descriptor, KLNRenderPipelineDescriptor>;

using Libraries = std::vector<Ref<KLNDynamicLibrary>>;
using Filter = DynamicLoader::DynamicLibraryFilter;

// The threads-per-threadgroup limit of object and mesh stages, read once per process.
uint32_t objectAndMeshThreadLimit(const TarnSorrelFamilyDevice& device)
{
    // The initialiser runs once even if several threads arrive together, and the device passed to
    // that first call supplies the number for all later ones.
    static const uint32_t limit = static_cast<uint32_t>(device.maxThreadsPerThreadgroup().width);
    return limit;
}

// Returns a borrowed pointer to the list, not a copy, so the function must stay alive while a
// loading step reads it. A null function gives null.
const std::vector<Ref<KLNFunctionRelocation>>* relocationsOf(const KLNFunction* function)
{
    return function ? &function->relocations() : nullptr;
}

// Allocates, then initialises according to the descriptor type, and hands the reference over to
// the Ref. Initialisation replaces the pointer and may give null, which constructRenderPipeline
// checks before touching the object.
template <class Descriptor>
Ref<TarnSorrelFamilyRenderPipeline> newPipelineObject(TarnSorrelFamilyDevice* device, const Descriptor& d)
{
    TarnSorrelFamilyRenderPipeline* p = TarnSorrelFamilyRenderPipeline::alloc();
    if constexpr (kClassic<Descriptor>) {
        p = p->initWithDevice_pipelineStateDescriptor(device, &d);
    } else {
        // Zero in the descriptor means that no limit was stated; 0x400000, or 4194304
        // threadgroups, is passed instead.
        const uint64_t grid = d.maxTotalThreadgroupsPerMeshGrid() ? d.maxTotalThreadgroupsPerMeshGrid() : 0x400000;
        p = p->initWithDevice_meshRenderPipelineStateDescriptor_objectThreadExecutionWidth_meshThreadExecutionWidth_maxTotalThreadgroupsPerMeshGrid(
            device, &d, 32, 32, grid);
    }
    return Ref<TarnSorrelFamilyRenderPipeline>::adopt(p);
}

template <class ProgramType>
Ref<KLNData> stageReflectionData(ProgramType* program, const ReflectionKey& key)
{
    return program ? program->getReflectionData(key) : nullptr;
}

// Narrows a stage's libraries in two steps: the cast drops null entries and libraries of another
// class, then the stage's filter, which was handed to that stage's loading step, picks from the
// rest. It must therefore run after loading. A null list gives an empty result.
KLNRenderPipelineReflection::Libraries filteredLibraries(const Libraries* libraries, const Filter& filter)
{
    KLNRenderPipelineReflection::Libraries out;
    if (!libraries) return out;
    std::vector<Ref<TarnSorrelFamilyDynamicLibrary>> driver;
    for (const Ref<KLNDynamicLibrary>& l : *libraries)
        if (auto* lib = dynamic_cast<TarnSorrelFamilyDynamicLibrary*>(l.get())) driver.emplace_back(lib);
    for (Ref<TarnSorrelFamilyDynamicLibrary>& l : filter.newFilteredLinkedDynamicLibraries(driver)) out.emplace_back(l.get());
    return out;
}

// Gives null when the stage is absent or its variant carries no debug data, so the caller can ask
// for each stage without checking first.
Ref<KLNDebugInstrumentationData> debugData(const ProgramVariant* variant, const KLNRenderPipelineReflection::Libraries& libs)
{
    if (!variant || !variant->properties.debugInstrumentationData) return nullptr;
    return KLNDebugInstrumentationData::initWithData_linkedDynamicLibraries(
        variant->properties.debugInstrumentationData.get(), libs);
}

// Statistics, reflection and debug data of a linked pipeline, then the completion.
template <class Descriptor>
void finishRenderPipeline(UserCommonShaderFactory& factory, const Descriptor&, const RenderPipelineBuild& build,
                          const RenderPipelineStages& s, TarnSorrelFamilyRenderPipeline* pipeline,
                          const std::array<Filter, RenderPipeline::kStageCount>& filters,
                          const UserCommonShaderFactory::RenderPipelineCompletion& completion)
{
    const uint64_t options = build.options;
    // With no option bit set everything below is skipped, including reflection requested through
    // `build.needReflection`; the completion then gets the pipeline alone.
    if (options == 0) return completion(pipeline, nullptr, nullptr);
    // The variant whose figures stand for the geometry stage in statistics and flags.
    const ProgramVariant* geometry = kClassic<Descriptor> ? static_cast<const ProgramVariant*>(s.vertexVariant) : nullptr;

    // Stays null unless the option is set and at least one stage brought compile statistics. Later
    // code passes it on as it is, since the statistics builder accepts null.
    Ref<KLNMutableDictionary> compileStatistics;
    if ((options & kOptionCompilePerformanceStatistics) && (s.geometryStatistics || s.fragmentStatistics)) {
        compileStatistics = makeRef<KLNMutableDictionary>();
        if (s.geometryStatistics)
            compileStatistics->setObject_forKey(Ref<KLNMutableDictionary>(s.geometryStatistics),
                                                KLNPipelinePerformanceKeyVertexShader);
        if (s.fragmentStatistics)
            compileStatistics->setObject_forKey(Ref<KLNMutableDictionary>(s.fragmentStatistics),
                                                KLNPipelinePerformanceKeyFragmentShader);
        // Null is passed for the compile statistics because the flow here is the reverse: figures
        // from these performance entries are copied into the compile entries.
        const Ref<KLNMutableDictionary> performance =
            factory.getRenderPipelinePerformanceStatistics(s.fragmentVariant, geometry, nullptr);
        for (const char* key : {KLNPipelinePerformanceKeyVertexShader, KLNPipelinePerformanceKeyFragmentShader}) {
            const KLNDictionaryValue* entry = performance->objectForKey(key);
            const KLNDictionaryValue* target = compileStatistics->objectForKey(key);
            // A stage is merged only if it appears on both sides. For a mesh pipeline `geometry`
            // is null, so the performance dictionary has no vertex entry and the geometry compile
            // statistics go on without the two copied figures.
            if (!entry || !target) continue;
            // The dictionary's values are variants; get_if returns null if the value is not a
            // nested dictionary, and the stage is then skipped.
            const auto* from = std::get_if<Ref<KLNMutableDictionary>>(entry);
            const auto* to = std::get_if<Ref<KLNMutableDictionary>>(target);
            if (!from || !to) continue;
            for (const char* figure : {KLNPipelinePerformanceKeyInstructionCount, KLNPipelinePerformanceKeyTemporaryRegisterCount})
                if (const KLNDictionaryValue* v = (*from)->objectForKey(figure)) (*to)->setObject_forKey(*v, figure);
        }
        // Must follow the merge loop, so that the instruction and register counts are in the
        // dictionaries when they are handed over.
        _KLNAddCompilePipelinePerformanceStatistics(compileStatistics.get(), KLNCompileTimeStatisticsKeyPipelinesRender);
    }

    // Both arrays are indexed by stage: 0 vertex, 1 fragment, 3 object, 4 mesh. Without
    // `needReflection` they stay empty, which the code at the end of this function relies on.
    Ref<KLNData> data[RenderPipeline::kStageCount];
    KLNRenderPipelineReflection::Libraries libs[RenderPipeline::kStageCount];
    Ref<KLNRenderPipelineReflection> reflection;
    if (build.needReflection) {
        UserCommonShaderFactory& f = factory;
        // Fills one stage's slots in `data` and `libs` together. If the factory has no program for
        // the function, both slots stay empty and the stage is missing from the reflection.
        const auto take = [&](RenderPipeline::Stage stage, auto* program, const ReflectionKey& key,
                              const std::vector<Ref<KLNDynamicLibrary>>* stageLibraries) {
            if (!program) return;
            data[stage] = stageReflectionData(program, key);
            libs[stage] = filteredLibraries(stageLibraries, filters[stage]);
        };
        if (s.vertexFunction) take(RenderPipeline::kVertexStage, f.vertexProgramForFunction(s.vertexFunction), s.vertexKey, s.vertexLibraries);
        if (s.fragmentFunction) take(RenderPipeline::kFragmentStage, f.fragmentProgramForFunction(s.fragmentFunction), s.fragmentKey, s.fragmentLibraries);
        if (s.objectFunction) take(RenderPipeline::kObjectStage, f.objectProgramForFunction(s.objectFunction), s.objectKey, s.objectLibraries);
        if (s.meshFunction) take(RenderPipeline::kMeshStage, f.meshProgramForFunction(s.meshFunction), s.meshKey, s.meshLibraries);

        KLNDevice* device = build.device;
        // The two lowest option bits are forced on for the reflection alone; `options` itself
        // stays as the caller gave it for the tests below.
        const uint64_t reflectionOptions = options | 3;
        const bool any = data[0] || data[1] || data[3] || data[4];
        // With no data from any stage the branch is empty on purpose: `reflection` stays null and
        // the completion still reports success. Otherwise the choice goes by the data found, not
        // by the descriptor type, so a classic descriptor with mesh data takes the mesh form.
        if (!any) {
        } else if (!data[RenderPipeline::kObjectStage] && !data[RenderPipeline::kMeshStage]) {
            reflection = KLNRenderPipelineReflection::
                initWithVertexData_vertexDynamicLibraries_fragmentData_fragmentDynamicLibraries_serializedVertexDescriptor_device_options_flags(
                    data[0].get(), libs[0], data[1].get(), libs[1], s.serializedVertexData, device, reflectionOptions,
                    UserCommonShaderFactory::getRenderPipelineFlags(s.fragmentVariant, s.vertexVariant));
        } else {
            // This form has no place for vertex data. The mesh variant is passed where the flags
            // function expects a vertex, so bits 3, 7 and 9 describe the mesh stage here.
            reflection = KLNRenderPipelineReflection::
                initWithObjectData_objectDynamicLibraries_meshData_meshDynamicLibraries_fragmentData_fragmentDynamicLibraries_device_options_flags(
                    data[3].get(), libs[3], data[4].get(), libs[4], data[1].get(), libs[1], device, reflectionOptions,
                    UserCommonShaderFactory::getRenderPipelineFlags(s.fragmentVariant, s.meshVariant));
        }
        if (reflection) {
            // For mesh pipelines `geometry` is null, so their statistics cover the fragment stage
            // alone and are skipped if there is none.
            if ((options & kOptionPerformanceStatistics) && (s.fragmentVariant || geometry))
                reflection->setPerformanceStatistics(
                    factory.getRenderPipelinePerformanceStatistics(s.fragmentVariant, geometry, compileStatistics.get()).get());
            if (options & kOptionConstantSamplers) {
                // The map merges samplers shared by the stages and orders them by identifier. The
                // fragment goes first, so the vertex record wins for a shared identifier: fragment
                // 9 and 4 with vertex 4 gives 4, 9, with 4 taken from the vertex.
                std::map<uint64_t, std::array<uint64_t, 2>> samplers;
                for (const ProgramVariant* v : {static_cast<const ProgramVariant*>(s.fragmentVariant), geometry})
                    if (v)
                        for (const ConstantSamplerRecord& r : v->properties.constantSamplers) samplers[r.identifier] = r.descriptor;
                std::vector<std::array<uint64_t, 2>> pairs;
                std::vector<uint64_t> ids;
                for (const auto& [id, pair] : samplers) {
                    ids.push_back(id);
                    pairs.push_back(pair);
                }
                UserCommonShaderFactory::setConstantSamplerIdentifiersOnReflection(pairs.data(), ids.data(), ids.size(),
                                                                                   reflection.get());
            }
        }
    }

    // The library lists used here are filled only in the reflection block above, so without
    // `needReflection` the debug data is built with empty lists. Stages that have no debug data
    // are given null.
    if (options & kOptionDebugInstrumentationData) {
        pipeline->setVertexDebugInstrumentationData(debugData(s.vertexVariant, libs[0]).get());
        pipeline->setFragmentDebugInstrumentationData(debugData(s.fragmentVariant, libs[1]).get());
        pipeline->setMeshDebugInstrumentationData(debugData(s.meshVariant, libs[4]).get());
        pipeline->setObjectDebugInstrumentationData(debugData(s.objectVariant, libs[3]).get());
    }
    // Raw reflection data is stored on the pipeline for the stages that produced it; the others
    // keep what initialisation left.
    if (data[0]) pipeline->setVertexReflectionData(data[0].get());
    if (data[1]) pipeline->setFragmentReflectionData(data[1].get());
    if (data[3]) pipeline->setObjectReflectionData(data[3].get());
    if (data[4]) pipeline->setMeshReflectionData(data[4].get());
    // Both arguments are plain pointers held by Refs of this function and its caller, so a
    // completion that keeps them must take its own references.
    completion(pipeline, reflection.get(), nullptr);
}

}  // namespace

// Carries `ok` and `failure` through all stages. After a failure the loading steps are skipped,
// but some setters and the intersection sets still run, and the error is reported at one place
// near the end. The fixed-function state is filled first, and statistics and reflection come last
// because they need the filters of the loaded stages.
template <class Descriptor>
void constructRenderPipeline(UserCommonShaderFactory& factory, const Descriptor& d, const RenderPipelineBuild& build,
                             const RenderPipelineStages& s, const UserCommonShaderFactory::RenderPipelineCompletion& completion)
{
    // `build.device` is dereferenced without a check, so the caller must supply one.
    TarnSorrelFamilyDevice* apiDevice = build.device;
    Device& device = *apiDevice->_impl;
    const Ref<TarnSorrelFamilyRenderPipeline> pipeline = newPipelineObject(apiDevice, d);
    if (!pipeline) {
        const Ref<KLNError> error =
            KLNError::errorWithDomain_code_description(kTarnErrorDomain, 2, kRenderPipelineInternalErrorMessage);
        completion(nullptr, nullptr, error.get());
        return;
    }
    // A reference into the pipeline object: all writes below land there directly, and a failed
    // build drops them together with the object.
    RenderPipeline& rp = pipeline->_impl;
    const bool icb = d.supportIndirectCommandBuffers();

    rp.max_vertex_amplification_count = static_cast<uint32_t>(d.maxVertexAmplificationCount());
    rp.sample_coverage = d.sampleCoverage();
    rp.sample_count = static_cast<uint32_t>(d.rasterSampleCount());
    rp.sample_mask = d.sampleMask();
    // Both descriptor kinds carry the flag (a converted mesh descriptor sets it too).
    const bool rasterization = d.isRasterizationEnabled();
    rp.rasterization_enabled = rasterization;
    // The field has the opposite sense of the flag above: rasterization enabled stores 0, disabled
    // stores 1. The two must be kept in step.
    setRasterStateField(rp.rasterStateWords, RasterStateWordsLayout::RasterizerDiscard, rasterization ? 0 : 1);
    rp.supports_indirect_command_buffers = icb;

    const bool postTessellation = s.meshVariant && s.meshVariant->properties.postTessellation;
    if constexpr (kClassic<Descriptor>) {
        // Either condition guarantees that the variant read for `mode` below is not null:
        // `postTessellation` implies a mesh variant, and otherwise the vertex variant was tested
        // here.
        if (s.vertexVariant || postTessellation) {
            // Only winding value 1 is stored as 1; other values become 0.
            rp.tess_winding = d.tessellationOutputWindingOrder() == 1 ? 1 : 0;
            rp.tess_partition_mode = static_cast<uint32_t>(d.tessellationPartitionMode());
            rp.tess_factor_step_function = static_cast<uint32_t>(d.tessellationFactorStepFunction());
            rp.max_tessellation_factor = static_cast<float>(d.maxTessellationFactor());
            rp.tess_factor_format = static_cast<uint32_t>(d.tessellationFactorFormat());
            rp.tessellation_factor_scale_enabled = d.isTessellationFactorScaleEnabled();
            const int32_t mode = postTessellation ? s.meshVariant->properties.tessellationMode : s.vertexVariant->tessellationMode;
            // The current value goes in as the fallback, so a partition mode above 3 leaves the
            // resource type unchanged.
            rp.tess_resource_type = tessellationResourceType(d.tessellationPartitionMode(), mode, rp.tess_resource_type);
        }
    }

    // One filter per stage, passed to that stage's loading step and read again by
    // finishRenderPipeline to choose the libraries shown in reflection.
    std::array<Filter, RenderPipeline::kStageCount> filters;
    for (Filter& f : filters) f.owners.max_load_factor(1.0f);
    // Holds the text of the failure. If a step fails without writing here, the general internal
    // error message is used.
    std::string failure;
    bool ok = true;

    if constexpr (kClassic<Descriptor>) {
        if (HAL300::VertexProgramVariant* v = s.vertexVariant) {
            if (icb) setVertexIndirectCommandBufferFlags(device, v);
            ok = rp.setVertexVariant(v, d.maxVertexCallStackDepth(), &failure);
            // The sets are created whether or not the variant was accepted; `ok` guards only the
            // loading below.
            rp.intersection_pipeline_sets[RenderPipeline::kVertexStage] = factory.createIntersectionPipelineSets(
                device, v->linked_intersection_sets, d.vertexLinkedFunctions().get(),
                static_cast<uint32_t>(d.maxVertexCallStackDepth()));
            if (ok)
                ok = rp.loadStage(device, RenderPipeline::kVertexStage, *v, s.vertexLibraries,
                                  d.vertexLinkedFunctions().get(), relocationsOf(s.vertexFunction),
                                  filters[RenderPipeline::kVertexStage], failure);
        }
    }

    if (MeshProgramVariant* mesh = s.meshVariant) {
        if (postTessellation) rp.tessellation_tables = device._tessellationTables;
        // The object variant is not set if the mesh variant is refused, so the mesh stage's
        // message is the one kept. A null object variant is passed on as well, for pipelines
        // without an object stage.
        if (!rp.setMeshVariant(mesh, &failure) || !rp.setObjectVariant(s.objectVariant, &failure)) ok = false;
        rp.intersection_pipeline_sets[RenderPipeline::kMeshStage] = factory.createIntersectionPipelineSets(
            device, mesh->linked_intersection_sets, d.meshLinkedFunctions().get(),
            static_cast<uint32_t>(d.maxMeshCallStackDepth()));
        if (s.objectVariant)
            rp.intersection_pipeline_sets[RenderPipeline::kObjectStage] = factory.createIntersectionPipelineSets(
                device, s.objectVariant->linked_intersection_sets, d.objectLinkedFunctions().get(),
                static_cast<uint32_t>(d.maxObjectCallStackDepth()));
        if (icb) {
            setMeshIndirectCommandBufferFlags(device, mesh);
            setObjectIndirectCommandBufferFlags(device, s.objectVariant);
        }
        // The limits are checked before either stage is loaded, and not at all after an earlier
        // failure, so the first message is not overwritten.
        if (ok) {
            MeshStateLimits limits;
            // The two descriptor types state the same grid and payload limits under different
            // names; from here on both are handled alike.
            if constexpr (kClassic<Descriptor>) {
                limits.descriptorGrid = {d.maxPipelineChildren().width, d.maxPipelineChildren().height,
                                         d.maxPipelineChildren().depth};
                limits.descriptorPayload = d.pipelineMemoryLength();
            } else {
                limits.descriptorGrid = {d.maxThreadgroupsPerMeshGrid().width, d.maxThreadgroupsPerMeshGrid().height,
                                         d.maxThreadgroupsPerMeshGrid().depth};
                limits.descriptorPayload = d.payloadMemoryLength();
            }
            // Without an object stage the shader's grid, payload and object thread count stay
            // zero, which the check reads as "not stated", leaving the descriptor's values or the
            // defaults.
            if (const ObjectProgramVariant* o = s.objectVariant) {
                limits.shaderGrid = o->properties.maxMeshGrid;
                limits.shaderPayload = o->payload_length;
                limits.shaderObjectThreads = o->declared_max_total_threads_per_threadgroup;
            }
            limits.maxPrimitives = mesh->properties.maxPrimitives;
            limits.maxVertices = mesh->properties.maxVertices;
            limits.descriptorObjectThreads = d.maxTotalThreadsPerObjectThreadgroup();
            limits.shaderMeshThreads = mesh->maxTotalThreadsPerThreadgroup;
            limits.descriptorMeshThreads = d.maxTotalThreadsPerMeshThreadgroup();
            if (auto m = checkMeshState(limits, objectAndMeshThreadLimit(*apiDevice), rp.geometry_pipeline_state)) {
                failure = *m;
                ok = false;
            }
        }
        // The object stage is loaded before the mesh stage, and a failure there also stops the
        // mesh from loading.
        if (ok && s.objectVariant)
            ok = rp.loadObject(device, s.objectLibraries, d.objectLinkedFunctions().get(), relocationsOf(s.objectFunction),
                               filters[RenderPipeline::kObjectStage], failure);
        if (ok)
            ok = rp.loadMesh(device, s.meshLibraries, d.meshLinkedFunctions().get(), relocationsOf(s.meshFunction),
                             filters[RenderPipeline::kMeshStage], failure);
    }

    if (HAL300::FragmentProgramVariant* f = s.fragmentVariant) {
        // Runs even after an earlier failure, but then passes null for the message so that the
        // first failure's text survives.
        const bool fragmentOk = rp.setFragmentVariant(f, d.maxFragmentCallStackDepth(),
                                                      (apiDevice->deviceCreationFlags() & kDeviceRestrictRasterCode) != 0,
                                                      ok ? &failure : nullptr);
        rp.intersection_pipeline_sets[RenderPipeline::kFragmentStage] = factory.createIntersectionPipelineSets(
            device, f->linked_intersection_sets, d.fragmentLinkedFunctions().get(),
            static_cast<uint32_t>(d.maxFragmentCallStackDepth()));
        if (icb) setFragmentIndirectCommandBufferFlags(device, f);
        // The fragment result can only turn success into failure; it never revives a build that
        // failed in an earlier stage.
        ok = ok && fragmentOk;
        if (ok) {
            const StageVariantProperties& p = f->properties;
            // The two state objects are created only for fragments with one of these properties,
            // and before loadFragment, so they are in place when the stage is loaded. For other
            // fragments neither is created here.
            if (p.fragment(FragmentProperty::kSpecializableFirst) || p.fragment(FragmentProperty::kSpecializableSecond)) {
                rp.specializableState =
                    std::make_unique<SpecializableRenderPipelineState>(SpecializableRenderPipelineState::unspecialized());
                rp.specializableLinkerState = std::make_unique<SpecializableRenderPipelineLinkerState>();
                rp.specializableState->specialize(d, false);
                // Set after specialize(), so this mode stands whatever the descriptor led to.
                if (device._renderTargetViewMode == 4) rp.specializableState->mode = 2;
            }
            ok = rp.loadFragment(device, s.fragmentLibraries, d.fragmentLinkedFunctions().get(),
                                 relocationsOf(s.fragmentFunction), filters[RenderPipeline::kFragmentStage], failure);
        }
    } else {
        // The fragment stage is set to null explicitly, with call depth 0 and no raster
        // restriction; the result is not examined.
        rp.setFragmentVariant(nullptr, 0, false);
    }

    // Failures of all stages meet here. The return keeps the completion to a single call, since
    // finishRenderPipeline would call it again.
    if (!ok) {
        const Ref<KLNError> error = KLNError::errorWithDomain_code_description(
            kTarnErrorDomain, 2, failure.empty() ? std::string(kRenderPipelineInternalErrorMessage) : failure);
        completion(nullptr, nullptr, error.get());
        return;
    }
    finishRenderPipeline(factory, d, build, s, pipeline.get(), filters, completion);
}

// The template body is in this source file, so these two instantiations are what other files link
// against. A third descriptor type would need its own line here.
template void constructRenderPipeline(UserCommonShaderFactory&, const KLNRenderPipelineDescriptor&,
                                      const RenderPipelineBuild&, const RenderPipelineStages&,
                                      const UserCommonShaderFactory::RenderPipelineCompletion&);
template void constructRenderPipeline(UserCommonShaderFactory&, const KLNMeshRenderPipelineDescriptor&,
                                      const RenderPipelineBuild&, const RenderPipelineStages&,
                                      const UserCommonShaderFactory::RenderPipelineCompletion&);

}  // namespace Tarn
