// The classic render encoder's draws: direct, indexed and indirect draws write the shared VDM draw
// records (vdm_draw_records.h) after the shared draw preparation (draw parameters, indexed flag,
// primitive type, state emission); the index and argument buffers enter the kick's resource lists
// first. Patch draws go to the tessellation context (hw_tessellation_context.h), which writes their
// records.
#include <cstring>

#include "memory/tarna_buffer.h"
#include "memory/tarna_resource_group_template.h"
#include "platform/gantry/resource.h"
#include "platform/kiln/failure.h"
#include "platform/kiln/resource.h"
#include "render/hw_tessellation_context.h"
#include "render/render_context.h"
#include "render/render_pipeline_binding.h"
#include "render/tarn_render_pipeline.h"
#include "render/vdm_draw_records.h"

namespace Tarn {

namespace {

// These strings name the API call in failure reports. The checks below are shared by several
// draws, so __LINE__ there gives the helper's own line, and only the method string tells which
// draw was refused.
constexpr const char* kDrawMethod = "-[TarnSorrelFamilyRenderContext drawPrimitives:vertexStart:vertexCount:...]";
constexpr const char* kIndexedMethod =
    "-[TarnSorrelFamilyRenderContext drawIndexedPrimitives:indexCount:indexType:indexBuffer:indexBufferOffset:...]";
constexpr const char* kIndirectMethod = "-[TarnSorrelFamilyRenderContext drawPrimitives:indirectBuffer:indirectBufferOffset:]";
constexpr const char* kIndexedIndirectMethod =
    "-[TarnSorrelFamilyRenderContext drawIndexedPrimitives:indexType:indexBuffer:indexBufferOffset:indirectBuffer:"
    "indirectBufferOffset:]";

// Bytes of the indirect arguments: non-indexed {count, instances, start, base instance}, indexed
// {count, instances, first index, base vertex, base instance}.
constexpr uint64_t kIndirectArgumentBytes = 16, kIndexedIndirectArgumentBytes = 20;

// Keeps the low half without a check, so 0x100000003 would become 3. The draws pass their
// arguments through fitsRecordWords before they use this.
uint32_t low32(uint64_t v) { return static_cast<uint32_t>(v); }

// The record words of counts, starts and instances are 32 bits wide: a larger value would be cut.
[[gnu::noinline, gnu::cold]] bool reportUnfitRecordWords(const char* method, std::initializer_list<uint64_t> values)
{
    // The first value that is too large is reported and ends the loop, so a call with several bad
    // values gives one report.
    for (uint64_t v : values) {
        if (v <= UINT32_MAX) continue;
        KLNReportFailure(method, __LINE__, "a count, start or instance of 0x%llx does not fit a 32-bit record word",
                         static_cast<unsigned long long>(v));
        return false;
    }
    // fitsRecordWords calls this only once some value has a high bit set, so the loop above
    // returns first on that path.
    return true;
}
// Takes unsigned values only: the braces in uint64_t{values} refuse a signed variable at compile
// time, which is why the base vertex has a range check of its own.
template <class... Values>
bool fitsRecordWords(const char* method, Values... values)
{
    // ORing the values first lets one shift and one branch test them together, since a bit above
    // bit 31 in any of them survives the OR. With 3 and 0x100000000 the OR is 0x100000003, the
    // shift leaves 1, and the cold path then looks for the culprit.
    if (((uint64_t{values} | ...) >> 32) == 0) return true;
    return reportUnfitRecordWords(method, {uint64_t{values}...});
}

// The caller passes the table that matches its kind of draw, because the four draw kinds have
// separate ones. An entry of zero counts as no code. The draws dereference the built record
// without testing the optional, so this check has to come before the record is built.
bool primitiveTypeHasCode(const char* method, const uint32_t (&table)[VDMEncoderGen6::kPrimitiveTypes], uint64_t type)
{
    if (VDMEncoderGen6::entry(table, type)) return true;
    KLNReportFailure(method, __LINE__, "primitive type %llu has no code for this draw",
                     static_cast<unsigned long long>(type));
    return false;
}

// Index types are 0 (16-bit) and 1 (32-bit); another would give the record an index size the hardware
// does not have.
bool indexTypeValid(const char* method, uint64_t indexType)
{
    if (indexType == kIndexType16 || indexType == kIndexType32) return true;
    KLNReportFailure(method, __LINE__, "index type %llu is neither 16-bit (0) nor 32-bit (1)",
                     static_cast<unsigned long long>(indexType));
    return false;
}

// The index buffer must be given and its first index aligned to the index size (2 or 4 bytes): the
// hardware would read indices across their boundaries.
bool indexBufferValid(const char* method, const TarnBuffer* buffer, uint64_t indexType, uint64_t offset)
{
    // The callers read the buffer's address and length straight after these checks, so null has to
    // be refused here.
    if (!buffer) {
        KLNReportFailure(method, __LINE__, "the index buffer is null");
        return false;
    }
    // Any type other than 32-bit is taken as 2 bytes, which is right only after indexTypeValid has
    // passed. With 4-byte indices the mask is 3, so offset 6 is refused (6 & 3 = 2), while with
    // 2-byte indices the mask is 1 and offset 6 passes.
    const uint64_t indexBytes = indexType == kIndexType32 ? 4 : 2;
    // The size is a power of two: a mask instead of a division.
    if ((offset & (indexBytes - 1)) == 0) return true;
    KLNReportFailure(method, __LINE__, "index buffer offset %llu is not a multiple of the index size %llu",
                     static_cast<unsigned long long>(offset), static_cast<unsigned long long>(indexBytes));
    return false;
}

// The arguments must be word-aligned (the record keeps address bits 2-31) and lie inside their buffer.
bool indirectArgumentsValid(const char* method, const TarnBuffer* buffer, uint64_t offset, uint64_t bytes)
{
    if (!buffer) {
        KLNReportFailure(method, __LINE__, "the indirect buffer is null");
        return false;
    }
    const uint64_t length = buffer->_res.length();
    // The order matters: offset > length is tested before the subtraction, which would otherwise
    // wrap to a huge unsigned value and pass. In a 64-byte buffer, 16 bytes of arguments at offset
    // 48 just fit, while offset 52 leaves 12 bytes and is refused.
    if (offset % 4 != 0 || offset > length || length - offset < bytes) {
        KLNReportFailure(method, __LINE__, "indirect arguments at offset %llu (%llu bytes) are misaligned or outside the "
                         "buffer of %llu bytes",
                         static_cast<unsigned long long>(offset), static_cast<unsigned long long>(bytes),
                         static_cast<unsigned long long>(length));
        return false;
    }
    return true;
}

// The index bytes the record's last index word covers: from the word holding the first index to the
// end of the buffer (none when the offset is at or past the end, which gives the word all ones).
uint64_t indexBytesFrom(const TarnBuffer* buffer, uint64_t offset)
{
    // The start is rounded down to a 4-byte word, so a 16-bit index in the upper half of a word
    // still counts from that word. For a 100-byte buffer and offset 6, start is 4 and the result
    // 96. The comparison keeps the unsigned subtraction from wrapping when the offset lies beyond
    // the end.
    const uint64_t length = buffer->_res.length();
    const uint64_t start = offset & ~uint64_t{3};
    return length > start ? length - start : 0;
}

// Dereferences the buffer with no test, so it may be called only after the checks for null have
// passed.
uint64_t gpuAddressOf(const TarnBuffer* buffer, uint64_t offset) { return buffer->_res.gpuAddress + offset; }

}  // namespace

// Each of the three lists is optional and is skipped when it is not there. The caller decides
// whether an entry is needed; this function always makes it and then records the buffer and the
// kick for the next comparison.
template <class Policy>
void RenderContext<Policy>::enterDrawBuffer(TarnBuffer* buffer, uint32_t usage, Ref<TarnBuffer>& last, uint32_t& lastKick)
    requires Policy::kClassic
{
    GantryKilnResource* resource = buffer;
    if (resourceGroupUsage) resourceGroupUsage->setAndBindResource(resource, usage);
    if (resourceList) GantryResourceListAddResource(resourceList, &resource->_res, usage);
    if (apiResourceList) KLNResourceListAddResource(apiResourceList, resource);
    last = Ref<TarnBuffer>(buffer);
    // Storing the split count with the buffer limits the shortcut to one kick: once splitCount
    // changes, the same buffer no longer counts as entered.
    lastKick = splitCount;
}

// Common tail of the four non-patch draws: enter the buffers, prepare the state, append the
// record, then update the pass. Direct draws pass their start and base instance by value with an
// indirect address of 0, and indirect draws pass zeros and the address. A false result means the
// record was not appended, and the caller must then not count its primitives.
template <class Policy>
bool RenderContext<Policy>::finishDrawClassic(const VDMDrawRecord& record, DrawKind kind, uint64_t type,
                                              uint32_t drawStart, uint32_t baseInstance, uint64_t indirectAddress,
                                              TarnBuffer* indexBuffer, TarnBuffer* indirectBuffer) requires Policy::kClassic
{
    // A buffer is entered unless it is the last one entered in this kick.
    const auto use = [this](TarnBuffer* buffer, uint32_t usage, Ref<TarnBuffer>& last, uint32_t& lastKick) {
        // Both the pointer and the kick have to match for the entry to be skipped. Repeated draws
        // from one buffer therefore cost two comparisons, and a switch from A to B and back to A
        // enters A again.
        if (buffer && (buffer != last.get() || lastKick != splitCount)) enterDrawBuffer(buffer, usage, last, lastKick);
    };
    // Index and indirect buffers have separate memories of the last entry, so one buffer that
    // serves both roles is entered once for each usage.
    const auto enterBuffers = [&] {
        use(indexBuffer, kUsageIndexBuffer, lastIndexBuffer, lastIndexBufferKick);
        use(indirectBuffer, kUsageIndirectBuffer, lastIndirectBuffer, lastIndirectBufferKick);
    };
    enterBuffers();
    prepareDrawNext(kind, type, drawStart, baseInstance, indirectAddress, indirectBuffer ? &indirectBuffer->_res : nullptr);
    // The state emission may have split the pass: the record's buffers go into the new kick's lists too.
    enterBuffers();
    // The record goes in after the state it depends on. On failure the function leaves before the
    // pass flags change, so a draw that was not recorded does not mark the pass as drawn.
    if (!appendDrawRecordInline(record.bytes, record.size)) return false;
    // A pass with a draw is not turned into fast clears at its end.
    passHasDraws = true;
    // The counts of an indirect draw lie in a GPU buffer and are not read here, so the pass's
    // primitive total can no longer be called exact.
    if (kind == DrawKind::Indirect || kind == DrawKind::IndirectIndexed) {
        telemetryWords[1] |= kTelemetryIndirectDraw;
        primitiveCountExact = false;
    }
    return true;
}

template <class Policy>
void RenderContext<Policy>::drawPrimitivesClassic(uint64_t type, uint64_t vertexStart, uint64_t vertexCount,
                                                  uint64_t instanceCount, uint64_t baseInstance) requires Policy::kClassic
{
    // Both tokens start at the current record count, so a refused draw leaves first and next
    // equal, an empty range. The last line moves only next, past whatever records were added in
    // between.
    userDrawTokenFirst = userDrawTokenNext = drawRecordCount;
    if (!fitsRecordWords(kDrawMethod, vertexStart, vertexCount, instanceCount, baseInstance)) return;
    if (!primitiveTypeHasCode(kDrawMethod, VDMEncoderGen6::PrimitiveTypeToVDMCTRLTypeNonIndexedDraw, type)) return;
    // The record takes the counts cut to 32 bits, which loses nothing after the check above.
    const std::optional<VDMDrawRecord> record =
        vdmNonIndexedDraw(type, low32(vertexCount), low32(instanceCount), low32(vertexStart));
    // The record always carries vertexStart. The state preparation receives it only when
    // passDrawStart is set, and 0 otherwise. Primitives are added only if the record was really
    // appended.
    if (finishDrawClassic(*record, DrawKind::Direct, type, passDrawStart ? low32(vertexStart) : 0, low32(baseInstance), 0,
                          nullptr, nullptr))
        passPrimitiveCount += vdmPrimitiveCount(type, low32(vertexCount), low32(instanceCount));
    userDrawTokenNext = drawRecordCount;
}

template <class Policy>
void RenderContext<Policy>::drawIndexedPrimitivesClassic(uint64_t type, uint64_t indexCount, uint64_t indexType,
                                                         TarnBuffer* indexBuffer, uint64_t indexBufferOffset,
                                                         uint64_t instanceCount, int64_t baseVertex,
                                                         uint64_t baseInstance) requires Policy::kClassic
{
    userDrawTokenFirst = userDrawTokenNext = drawRecordCount;
    // The base vertex is signed and may be negative, so it is compared with the int32 range
    // instead of going through fitsRecordWords, where -1 would look like a huge unsigned number.
    if (baseVertex < INT32_MIN || baseVertex > INT32_MAX) {
        KLNReportFailure(kIndexedMethod, __LINE__, "base vertex %lld does not fit a 32-bit record word",
                         static_cast<long long>(baseVertex));
        return;
    }
    // The checks stop at the first failure, and their order counts: the index type must be known
    // to be valid before indexBufferValid derives the index size from it.
    if (!fitsRecordWords(kIndexedMethod, indexCount, instanceCount, baseInstance) ||
        !primitiveTypeHasCode(kIndexedMethod, VDMEncoderGen6::PrimitiveTypeToVDMCTRLTypeIndexedDraw, type) ||
        !indexTypeValid(kIndexedMethod, indexType) ||
        !indexBufferValid(kIndexedMethod, indexBuffer, indexType, indexBufferOffset))
        return;
    const bool restart = vdmRestartEnable(type, stripRestartFlag, rasterState.primitiveRestartEnabled != 0);
    // The record word holds the two's complement bits of the signed value: -1 becomes 0xFFFFFFFF.
    const uint32_t base = static_cast<uint32_t>(static_cast<int32_t>(baseVertex));
    // The address keeps the full byte offset, while the size counts from the word that holds the
    // first index. At offset 6 the address ends 6 bytes into the buffer and the size is the length
    // minus 4.
    const std::optional<VDMDrawRecord> record =
        vdmIndexedDraw(type, indexType, restart, gpuAddressOf(indexBuffer, indexBufferOffset),
                       indexBytesFrom(indexBuffer, indexBufferOffset), low32(indexCount), low32(instanceCount), base,
                       rasterState.primitiveRestartIndex);
    if (finishDrawClassic(*record, DrawKind::DirectIndexed, type, base, low32(baseInstance), 0, indexBuffer, nullptr))
        passPrimitiveCount += vdmPrimitiveCount(type, low32(indexCount), low32(instanceCount));
    userDrawTokenNext = drawRecordCount;
}

template <class Policy>
void RenderContext<Policy>::drawPrimitivesIndirectClassic(uint64_t type, TarnBuffer* indirectBuffer,
                                                          uint64_t indirectBufferOffset) requires Policy::kClassic
{
    userDrawTokenFirst = userDrawTokenNext = drawRecordCount;
    // Only the type and the place of the arguments can be checked here; the counts themselves are
    // not looked at on the CPU. The null test inside the second check also has to pass before the
    // address is formed below.
    if (!primitiveTypeHasCode(kIndirectMethod, VDMEncoderGen6::PrimitiveTypeToVDMCTRLTypeNonIndexedDrawIndirect, type) ||
        !indirectArgumentsValid(kIndirectMethod, indirectBuffer, indirectBufferOffset, kIndirectArgumentBytes))
        return;
    // The same address goes into the record and to the state preparation, so both refer to one set
    // of arguments.
    const uint64_t arguments = gpuAddressOf(indirectBuffer, indirectBufferOffset);
    const std::optional<VDMDrawRecord> record = vdmNonIndexedIndirectDraw(type, arguments);
    // The result is not used: there is no primitive count to add for an indirect draw, and
    // finishDrawClassic has already handled the pass flags.
    finishDrawClassic(*record, DrawKind::Indirect, type, 0, 0, arguments, nullptr, indirectBuffer);
    userDrawTokenNext = drawRecordCount;
}

template <class Policy>
void RenderContext<Policy>::drawIndexedPrimitivesIndirectClassic(uint64_t type, uint64_t indexType, TarnBuffer* indexBuffer,
                                                                 uint64_t indexBufferOffset, TarnBuffer* indirectBuffer,
                                                                 uint64_t indirectBufferOffset) requires Policy::kClassic
{
    userDrawTokenFirst = userDrawTokenNext = drawRecordCount;
    // Two buffers are checked here, each with its own rule: index alignment for the first, word
    // alignment and room for 20 bytes for the second. In a 64-byte buffer the last offset that
    // fits is 44.
    if (!primitiveTypeHasCode(kIndexedIndirectMethod, VDMEncoderGen6::PrimitiveTypeToVDMCTRLTypeIndexedDrawIndirect, type) ||
        !indexTypeValid(kIndexedIndirectMethod, indexType) ||
        !indexBufferValid(kIndexedIndirectMethod, indexBuffer, indexType, indexBufferOffset) ||
        !indirectArgumentsValid(kIndexedIndirectMethod, indirectBuffer, indirectBufferOffset, kIndexedIndirectArgumentBytes))
        return;
    // Restart is worked out for each draw because it depends on the primitive type as well as on
    // the rasterizer state.
    const bool restart = vdmRestartEnable(type, stripRestartFlag, rasterState.primitiveRestartEnabled != 0);
    const uint64_t arguments = gpuAddressOf(indirectBuffer, indirectBufferOffset);
    const std::optional<VDMDrawRecord> record =
        vdmIndexedIndirectDraw(type, indexType, restart, gpuAddressOf(indexBuffer, indexBufferOffset),
                               indexBytesFrom(indexBuffer, indexBufferOffset), arguments, rasterState.primitiveRestartIndex);
    // Start and base instance are passed as 0 because their real values are in the argument
    // buffer, which the address and the buffer pointer identify.
    finishDrawClassic(*record, DrawKind::IndirectIndexed, type, 0, 0, arguments, indexBuffer, indirectBuffer);
    userDrawTokenNext = drawRecordCount;
}

// ---- patch draws ----

template <class Policy>
typename Policy::TessellationContext* RenderContext<Policy>::patchDrawContext(const char* method) requires Policy::kClassic
{
    // Returns the tessellation context ready for a patch draw, or null after reporting why not.
    // The bound pipeline, its vertex variant and the context may each be null, so each is tested
    // before use.
    const RenderPipeline* pipeline = boundPipeline();
    const VertexProgramVariant* vertex = pipeline ? pipeline->vertex_variant : nullptr;
    // The tessellation settings and the program's patch type come from a post-tessellation vertex
    // program; any other pipeline would give the hardware settings it has no value for.
    if (!vertex || vertex->tessellationMode != 1) {
        KLNReportFailure(method, __LINE__, "the bound render pipeline has no post-tessellation vertex function");
        return nullptr;
    }
    typename Policy::TessellationContext* tessellation = tessellationContext.object();
    if (!tessellation) {
        KLNReportFailure(method, __LINE__, "no tessellation context could be made");
        return nullptr;
    }
    // The context takes over the bound pipeline at every patch draw. This happens before the
    // factor buffer is tested, so a draw refused for a missing buffer has still set the pipeline.
    tessellation->setRenderPipelineState(pipeline);
    if (!tessellation->factorBuffer) {
        KLNReportFailure(method, __LINE__, "no tessellation factor buffer is bound");
        return nullptr;
    }
    return tessellation;
}

// Writes the values for the vertex program into the driver arguments and marks them changed. It
// has to run before drawPatches, and only after patchDrawContext has accepted the draw, so that a
// refused draw leaves the arguments as they were.
template <class Policy>
void RenderContext<Policy>::beginPatchDraw(uint32_t controlPointsPerPatch, bool hasPatchIndexBuffer,
                                           std::optional<uint32_t> baseInstance) requires Policy::kClassic
{
    telemetryWords[1] |= kTelemetryPatchDraw;
    using V = VertexTessellationValuesLayout;
    const std::span<uint8_t> values(reinterpret_cast<uint8_t*>(vertexBindings.driverArguments->rest), V::kSize);
    sysRecordSet(values, V::controlPointsPerPatch, controlPointsPerPatch);
    sysRecordSet(values, V::hasPatchIndexBuffer, hasPatchIndexBuffer ? 1 : 0);
    // An indirect draw passes no base instance, and the field then keeps the value it already had.
    if (baseInstance) sysRecordSet(values, V::baseInstance, *baseInstance);
    // The values were changed only in the CPU's copy. Without these marks the draw could go out
    // with the arguments of an earlier one.
    dirtyBits.mark(RenderDirtyBits::kVertex).flags |= kVertexFlagTessellation;
    dirtyBits.drawDirtyBits |= kDrawDirtyVertexArguments;
}

template <class Policy>
void RenderContext<Policy>::setTessellationFactorScaleClassic(float scale) requires Policy::kClassic
{
    // When there is no context the scale is dropped without a report.
    if (auto* tessellation = tessellationContext.object()) tessellation->setTessellationFactorScale(scale);
}

template <class Policy>
void RenderContext<Policy>::setTessellationFactorBufferClassic(TarnBuffer* buffer, uint64_t offset, uint64_t instanceStride)
    requires Policy::kClassic
{
    constexpr const char* method = "-[TarnSorrelFamilyRenderContext setTessellationFactorBuffer:offset:instanceStride:]";
    // The stride is a 32-bit value of the context and the factors must start inside the buffer.
    if (instanceStride > UINT32_MAX) {
        KLNReportFailure(method, __LINE__, "instance stride 0x%llx does not fit 32 bits",
                         static_cast<unsigned long long>(instanceStride));
        return;
    }
    // An offset equal to the length is refused too, as no byte is left there: with 256 bytes, 255
    // passes and 256 does not. A null buffer skips this test, and its offset is passed on as 0.
    if (buffer && offset >= buffer->_res.length()) {
        KLNReportFailure(method, __LINE__, "factor offset %llu is not inside the buffer of %llu bytes",
                         static_cast<unsigned long long>(offset), static_cast<unsigned long long>(buffer->_res.length()));
        return;
    }
    if (auto* tessellation = tessellationContext.object())
        tessellation->setTessellationFactorBuffer(buffer, buffer ? offset : 0, static_cast<uint32_t>(instanceStride));
}

// The method name comes from the caller, so failures are reported under the API call that was
// made. A null patch index buffer is allowed and is passed to the vertex program as a flag of 0.
template <class Policy>
void RenderContext<Policy>::drawPatchesClassic(uint64_t controlPointsPerPatch, uint64_t patchStart, uint64_t patchCount,
                                               TarnBuffer* patchIndexBuffer, uint64_t patchIndexBufferOffset,
                                               TarnBuffer* controlPointIndexBuffer, uint64_t controlPointIndexBufferOffset,
                                               uint64_t instanceCount, uint64_t baseInstance, const char* method)
    requires Policy::kClassic
{
    userDrawTokenFirst = userDrawTokenNext = drawRecordCount;
    // This has to come before the low32 calls below, which would otherwise cut large values
    // without notice.
    if (!fitsRecordWords(method, controlPointsPerPatch, patchStart, patchCount, instanceCount, baseInstance)) return;
    auto* tessellation = patchDrawContext(method);
    if (!tessellation) return;
    beginPatchDraw(low32(controlPointsPerPatch), patchIndexBuffer != nullptr, low32(baseInstance));
    // Records are written by the tessellation context, so finishDrawClassic and its buffer entry
    // and primitive count play no part here.
    tessellation->drawPatches(low32(controlPointsPerPatch), low32(patchStart), low32(patchCount), patchIndexBuffer,
                              patchIndexBufferOffset, controlPointIndexBuffer, controlPointIndexBufferOffset,
                              low32(instanceCount), low32(baseInstance));
    userDrawTokenNext = drawRecordCount;
}

template <class Policy>
void RenderContext<Policy>::drawPatchesIndirectClassic(uint64_t controlPointsPerPatch, TarnBuffer* patchIndexBuffer,
                                                       uint64_t patchIndexBufferOffset, TarnBuffer* controlPointIndexBuffer,
                                                       uint64_t controlPointIndexBufferOffset, TarnBuffer* indirectBuffer,
                                                       uint64_t indirectBufferOffset, const char* method)
    requires Policy::kClassic
{
    userDrawTokenFirst = userDrawTokenNext = drawRecordCount;
    // The control point count is the only number given by value. The rest is in the arguments,
    // four 32-bit words as for a non-indexed indirect draw, hence the 16 bytes.
    if (!fitsRecordWords(method, controlPointsPerPatch) ||
        !indirectArgumentsValid(method, indirectBuffer, indirectBufferOffset, kIndirectArgumentBytes))
        return;
    auto* tessellation = patchDrawContext(method);
    if (!tessellation) return;
    beginPatchDraw(low32(controlPointsPerPatch), patchIndexBuffer != nullptr, std::nullopt);
    // This overload takes the argument buffer and offset instead of counts. The buffer was checked
    // for null and range above, before the context was touched.
    tessellation->drawPatches(low32(controlPointsPerPatch), patchIndexBuffer, patchIndexBufferOffset, controlPointIndexBuffer,
                              controlPointIndexBufferOffset, indirectBuffer, indirectBufferOffset);
    userDrawTokenNext = drawRecordCount;
}

// The template members are defined in this source file, so other sources can link to them only
// through this explicit instantiation. A policy not instantiated here would leave its draws
// undefined at link time.
template class RenderContext<CommandEncoding>;

}  // namespace Tarn
