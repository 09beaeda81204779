/*
 * Constructs, hashes, compares and serialises the keys of vertex, mesh and object programs. The
 * constructors store the script, links and a few link-time flags, while the remaining pipeline
 * state has to be in `cs` and the shared flags before a key is digested or compared. Each digest
 * walks a row table and then adds what its stage alone needs. Serialisation is driven by the
 * shared base class, which calls addToSerializeStream between the context-state record and the end
 * of the stream.
 */
#include "programs/geometry_program_keys.h"

namespace Tarn {
namespace {

using VF = _TKCVertexContextStateSorrel::Flags;
using MF = _TKCMeshContextStateSorrel::Flags;
using OF = _TKCObjectContextStateSorrel::Flags;
using CF = _TKCCommonContextStateSorrel;

// What the two private tags carry depends on the stage: the mesh key uses them for analysis and a
// missing object shader, the object key for what the mesh stage needs. They lie well above every
// row tag in these tables.
constexpr uint16_t kPrivateTag0 = 0x8000;
constexpr uint16_t kPrivateTag1 = 0x8001;

// The indirect-command-buffer row reads the shared flags through the getter, as that bit is not
// taken from `cs` like the rest. The varyings have no row because they vary in length, so
// addToDigest appends them afterwards.
const KeyDigestRow<VertexProgramKey> kVertexDigestRows[] = {
    {20, 8, 0, [](const VertexProgramKey& k) -> uint64_t { return k.cs.flags.get(VF::step_function); }},
    {24, 8, 0, [](const VertexProgramKey& k) -> uint64_t { return k.cs.flags.get(VF::partition_mode); }},
    {30, 8, 0, [](const VertexProgramKey& k) -> uint64_t { return k.cs.mutableBuffers; }},
    {32, 4, 0, [](const VertexProgramKey& k) -> uint64_t { return k.getSupportIndirectCommandBuffers(); }},
    {28, 8, 0, [](const VertexProgramKey& k) -> uint64_t { return k.cs.flags.get(VF::vertex_amplification_mode); }},
    {26, 8, 1, [](const VertexProgramKey& k) -> uint64_t { return k.cs.flags.get(VF::max_vertex_amplification_count); }},
    {42, 8, 0, [](const VertexProgramKey& k) -> uint64_t { return k.cs.flags.get(VF::customBorderColor); }},
    {8, 8, 0, [](const VertexProgramKey& k) -> uint64_t { return k.cs.flags.get(VF::addDefaultPointSize); }},
    {16, 8, 0, [](const VertexProgramKey& k) -> uint64_t { return k.cs.flags.get(VF::tessFactorFormat); }},
    {34, 8, 0, [](const VertexProgramKey& k) -> uint64_t { return k.cs.flags.get(VF::supportExternalVisibleFunctions); }},
};

// The mesh and object digests read the same fields; only the border-colour slot differs.
template <class Key, uint16_t kCustomBorderColorTag>
constexpr KeyDigestRow<Key> kThreadgroupStageDigestRows[] = {
    {20, 1, 0, [](const Key& k) -> uint64_t { return k.getSupportIndirectCommandBuffers(); }},
    {22, 4, 0, [](const Key& k) -> uint64_t { return k.cs.common.get(CF::mayLinkBinaryFunctions); }},
    {18, 8, 0, [](const Key& k) -> uint64_t { return k.cs.mutableBuffers; }},
    {kCustomBorderColorTag, 4, 0, [](const Key& k) -> uint64_t { return k.cs.flags.get(Key::Flags::customBorderColor); }},
    {14, 4, 1, [](const Key& k) -> uint64_t { return k.cs.flags.get(Key::Flags::maxVertexAmplificationCount); }},
    {6, 4, 0, [](const Key& k) -> uint64_t { return k.cs.maxTotalThreadsPerThreadgroup; }},
    {8, 4, 0, [](const Key& k) -> uint64_t { return k.cs.payloadMemoryLength; }},
};

}  // namespace

VertexProgramKey::VertexProgramKey(FragmentProgramVaryings varyings, std::span<const uint8_t> script,
                                   const KLNLinkedFunctions* linkedFunctions,
                                   std::span<const Ref<KLNDynamicLibrary>> dynamicLibraries, bool hasPrimId)
    : GeometrySharedKey(script, linkedFunctions, dynamicLibraries), fv(std::move(varyings))
{
    // Reads the member `fv` and not the parameter, which has been moved from by now. The copy in
    // `cs.flags` is what carries this setting into equality, since operator== compares only the
    // semantics and types of `fv`.
    cs.flags.set(VF::manufactureUnlinkedVaryings, fv.manufacture_unlinked_varyings);
    // Kept in the shared flags and not in `cs`, so sharedPartEqual tells two keys apart by it, but
    // the context-state record does not carry it.
    geometrySharedKeyFlags.set(GeometrySharedKeyFlags::hasPrimId, hasPrimId);
}

void VertexProgramKey::addToDigest(SysDigestContext& state) const
{
    KeyDigestWriter writer(state);
    feedDigestRows<VertexProgramKey>(writer, FunctionDescriptorKind::Vertex, *this, kVertexDigestRows);
    // Both byte strings are fed without a tag, semantics first, so their order and their place
    // after the rows are part of the digest.
    writer.bytes(fv.varying_semantics);
    writer.bytes(fv.varying_types);
}

void VertexProgramKey::addToSerializeStream() const
{
    // Relies on serialize() having begun the stream and written the context state; it neither
    // begins nor ends a stream itself.
    appendVaryingRecords(fv.varying_semantics, fv.varying_types);
}

bool VertexProgramKey::operator==(const VertexProgramKey& o) const
{
    // The vertex key is the only one of the three that compares `pcf`. Indirect-command-buffer
    // support and `hasPrimId` are covered by sharedPartEqual, since both live in the shared flags.
    return cs.flags == o.cs.flags && cs.common == o.cs.common &&
           cs.mutableBuffers == o.cs.mutableBuffers && sharedPartEqual(o) &&
           fv.varying_semantics == o.fv.varying_semantics && fv.varying_types == o.fv.varying_types && cs.pcf == o.cs.pcf;
}

MeshProgramKey::MeshProgramKey(std::span<const uint8_t> script, bool runAnalysis, bool noObjectShader,
                               FragmentProgramVaryings varyings, const KLNLinkedFunctions* linkedFunctions,
                               std::span<const Ref<KLNDynamicLibrary>> dynamicLibraries, bool hasPrimId)
    : GeometrySharedKey(script, linkedFunctions, dynamicLibraries), fv(std::move(varyings))
{
    cs.flags.set(MF::manufactureUnlinkedVaryings, fv.manufacture_unlinked_varyings);
    // Both settings become bits of `cs.flags`, so operator== needs no separate test for them and
    // the context-state record carries them too.
    cs.flags.set(MF::runAnalysis, runAnalysis);
    cs.flags.set(MF::noObjectShader, noObjectShader);
    geometrySharedKeyFlags.set(GeometrySharedKeyFlags::hasPrimId, hasPrimId);
}

void MeshProgramKey::addToDigest(SysDigestContext& state) const
{
    KeyDigestWriter writer(state);
    // 28 is the mesh stage's tag for the custom border colour, where the object stage passes 26.
    // Neither number clashes with another row of the shared table.
    feedDigestRows<MeshProgramKey>(writer, FunctionDescriptorKind::Mesh, *this,
                                   kThreadgroupStageDigestRows<MeshProgramKey, 28>);
    // Separate tags keep the two flags distinguishable: analysis alone feeds 1 under 0x8000, and a
    // missing object shader alone feeds 1 under 0x8001. With both clear, nothing is fed.
    if (cs.flags.get(MF::runAnalysis)) writer.field(kPrivateTag0, 1, 4);
    if (cs.flags.get(MF::noObjectShader)) writer.field(kPrivateTag1, 1, 4);
    writer.bytes(fv.varying_semantics);
    writer.bytes(fv.varying_types);
}

void MeshProgramKey::addToSerializeStream() const
{
    appendVaryingRecords(fv.varying_semantics, fv.varying_types);
}

bool MeshProgramKey::operator==(const MeshProgramKey& o) const
{
    // The varying types are compared as well as the semantics: a variant links to the fragment stage
    // through both.
    return cs.flags == o.cs.flags && cs.common == o.cs.common &&
           cs.mutableBuffers == o.cs.mutableBuffers && sharedPartEqual(o) &&
           fv.varying_semantics == o.fv.varying_semantics && fv.varying_types == o.fv.varying_types &&
           cs.maxTotalThreadsPerThreadgroup == o.cs.maxTotalThreadsPerThreadgroup &&
           cs.payloadMemoryLength == o.cs.payloadMemoryLength &&
           non_reflection_pipeline_options == o.non_reflection_pipeline_options;
}

ObjectProgramKey::ObjectProgramKey(std::span<const uint8_t> script, const KLNLinkedFunctions* linkedFunctions,
                                   std::span<const Ref<KLNDynamicLibrary>> dynamicLibraries, bool meshNeedsTGCounts,
                                   bool meshNeedsOSGridPosition)
    : GeometrySharedKey(script, linkedFunctions, dynamicLibraries)
{
    // These describe what the mesh stage reads, so one object function gets different keys when it
    // is paired with mesh functions of different needs.
    cs.flags.set(OF::meshNeedsTGCounts, meshNeedsTGCounts);
    cs.flags.set(OF::meshNeedsOSGridPosition, meshNeedsOSGridPosition);
}

void ObjectProgramKey::addToDigest(SysDigestContext& state) const
{
    KeyDigestWriter writer(state);
    feedDigestRows<ObjectProgramKey>(writer, FunctionDescriptorKind::Object, *this,
                                     kThreadgroupStageDigestRows<ObjectProgramKey, 26>);
    // With the grid position needed, the counts flag is fed as 0 or 1 and a 1 follows under the
    // second tag: counts clear gives 0, 1 and counts set gives 1, 1. Otherwise neither is fed, and
    // operator== still tells the keys apart through `cs.flags`.
    if (cs.flags.get(OF::meshNeedsOSGridPosition)) {
        writer.field(kPrivateTag0, cs.flags.get(OF::meshNeedsTGCounts), 4);
        writer.field(kPrivateTag1, 1, 4);
    }
}

bool ObjectProgramKey::operator==(const ObjectProgramKey& o) const
{
    // The plain word comparisons come first, so most of the work of comparing scripts and links is
    // skipped once a word differs.
    return cs.mutableBuffers == o.cs.mutableBuffers && cs.common == o.cs.common && cs.flags == o.cs.flags &&
           cs.maxTotalThreadsPerThreadgroup == o.cs.maxTotalThreadsPerThreadgroup &&
           cs.payloadMemoryLength == o.cs.payloadMemoryLength && sharedPartEqual(o) &&
           non_reflection_pipeline_options == o.non_reflection_pipeline_options;
}

}  // namespace Tarn
