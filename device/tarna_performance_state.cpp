// Performance states, the consistent performance state of tools, the shader profiler's sample memory
// and the shader debug-information switch of the device.
#include "device/tarna_performance_state.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "device/support/tarns_util.h"
#include "device/tarn_device.h"
#include "platform/dockyard/dockyard.h"
#include "platform/kiln/dictionary.h"
#include "platform/kiln/error.h"
#include "platform/system/config.h"

namespace {

// Holds the GPU at a performance level through kernel calls on the device's connection, and turns
// collected profiling samples into legacy records in a caller's memory.
// newPerformanceStateAssertion_error asks the kernel for a level and shares one live assertion
// object, whose destructor gives the level back through the device. For sampling,
// mapShaderSampleBufferWithBuffer_capacity_size comes first: it starts the counter source and
// stores the caller's memory pointer. unmapShaderSampleBuffer then stops sampling, converts the
// data block by block and fills in encoder identifiers that were unknown. The caller's memory is
// written during that unmap, so it must stay valid until the unmap returns.
constexpr const char kTarnSourceName[] = "tarna_device_template";
constexpr uint64_t kSampleOutputBlockSize = 256 * 1024;

DockyardConnection* connectionOf(TarnSorrelFamilyDevice* device)
{
    return device ? GantryDeviceGetConnect(device->deviceRef()) : nullptr;
}

// An 8-byte performance-state call (selector 269): operation 1 with a level, 4 releasing.
DockyardReturn callPerformanceState(TarnSorrelFamilyDevice* device, uint8_t level)
{
    using L = DockyardPerformanceStateLayout;
    DockyardPerformanceStateRecord in;
    // Acquiring and releasing both send this operation; a release differs only in its level field,
    // which then carries kLevelRelease.
    in.set(L::operation, L::kOperationAssert);
    in.set(L::level, level);
    uint8_t out[L::kSize] = {};
    size_t size = sizeof out;
    return DockyardConnectCallStructMethod(connectionOf(device), kDockyardSelectorPerformanceState, in.bytes,
                                           sizeof in.bytes, out, &size);
}

// A consistent-performance-state call (selector 265) over one 8-byte buffer.
DockyardReturn callConsistent(TarnSorrelFamilyDevice* device, uint8_t operation, uint8_t argument, uint8_t (&buffer)[8])
{
    using L = DockyardConsistentPerfStateLayout;
    // The buffer is both input and output, so the request must be built from zeroes and the reply
    // replaces it. A caller reads its answer from the same eight bytes.
    std::memset(buffer, 0, sizeof buffer);
    sysRecordSet(buffer, L::operation, operation);
    sysRecordSet(buffer, L::argument, argument);
    size_t size = sizeof buffer;
    return DockyardConnectCallStructMethod(connectionOf(device), kDockyardSelectorConsistentPerfState, buffer,
                                           sizeof buffer, buffer, &size);
}

// For requests whose reply bytes are of no interest; only the return code survives.
DockyardReturn callConsistent(TarnSorrelFamilyDevice* device, uint8_t operation, uint8_t argument)
{
    uint8_t buffer[8];
    return callConsistent(device, operation, argument, buffer);
}

void failAssertion(Ref<KLNError>* error, int64_t code, const std::string& description)
{
    KLNSetError(error, kKLNPerformanceStateAssertionDomain, code, description);
}

// Text beyond 255 characters is cut off, still terminated. The format must consume exactly one
// long, as with %ld.
std::string format(const char* f, long value)
{
    char text[256];
    std::snprintf(text, sizeof text, f, value);
    return text;
}

}  // namespace

// ---- assertions ----------------------------------------------------------------------------------------

TarnSorrelFamilyPerformanceStateAssertion* TarnSorrelFamilyPerformanceStateAssertion::initWithDevice_level(
    TarnSorrelFamilyDevice* device, uint32_t level)
{
    _device = Ref<TarnSorrelFamilyDevice>(device);
    _requestedLevel = level;
    return this;
}

uint8_t TarnSorrelFamilyPerformanceStateAssertion::requestedPerformanceState() const
{
    // Levels 0, 1 and 2 come back unchanged. The check precedes the narrowing, so 256 gives 255
    // and not 0.
    return _requestedLevel < 3 ? static_cast<uint8_t>(_requestedLevel) : 255;
}

bool TarnSorrelFamilyPerformanceStateAssertion::wasPerformanceStateAssertionMaintained() const
{
    // Passing false asks for the state without a reset, so checking an assertion does not request
    // that the record be restarted. No device or a failed query counts as not maintained.
    Ref<KLNDictionary> info = _device ? _device->getConsistentPerfStateInfoAndReset(false) : nullptr;
    if (!info) return false;
    const KLNValue* v = info->objectForKey("was_consistent");
    return v && v->boolValue();
}

TarnSorrelFamilyPerformanceStateAssertion::~TarnSorrelFamilyPerformanceStateAssertion()
{
    std::fprintf(stderr, "Tarn: Attempting to destroy performance state assertion\n\n");
    if (!_device) return;
    // The kernel release goes first, while the device reference held by this object is still
    // alive. The second call then forgets the pointer even if the release failed. Both take the
    // device's assertion lock, so the last reference must not be dropped while that lock is held.
    _device->removePerformanceStateAssertion(this);
    _device->performanceStateAssertionDestroyed(this);
}

Ref<TarnSorrelFamilyPerformanceStateAssertion> TarnSorrelFamilyDevice::newPerformanceStateAssertion_error(
    uint64_t level, Ref<KLNError>* error)
{
    // Rejected before any narrowing: a level of 256 would otherwise become 0 in the 8-bit kernel
    // field and pass as a valid request.
    if (level > 2) {
        std::fprintf(stderr, "Tarn: PerformanceState: Provided performance state %d is unknown or invalid\n\n",
                     static_cast<int>(level));
        failAssertion(error, 2, "The provided performanceState is invalid");
        return nullptr;
    }
    SysUnfairLockGuard g(_performanceStateAssertionLock);
    // The remembered pointer holds no reference. The lock keeps it usable here, because a
    // destructor has to take the same lock to clear it before the object goes away.
    if (auto* existing = static_cast<TarnSorrelFamilyPerformanceStateAssertion*>(performance_state_assertion)) {
        // One being destroyed on another thread cannot be handed out again.
        if (existing->tryRetain()) {
            Ref<TarnSorrelFamilyPerformanceStateAssertion> held = Ref<TarnSorrelFamilyPerformanceStateAssertion>::adopt(existing);
            // Callers asking for the same level share one object. Two requests for level 1 make
            // one kernel call, and the level is released when the last of the references goes.
            if (existing->requestedPerformanceState() == level) return held;
            std::fprintf(stderr, "Tarn: PerformanceState: Incompatible PerformanceStateAssertion already exists\n\n");
            failAssertion(error, 2,
                          format("Requested KLNDevicePerformanceState (%ld) is incompatible with the performance state "
                                 "currently set on the system.",
                                 static_cast<long>(level)));
            return nullptr;
        }
    }
    // Made with the lock held, so that two threads cannot both find no assertion and both ask the
    // kernel.
    const DockyardReturn r = callPerformanceState(this, static_cast<uint8_t>(level));
    if (r == kDockyardSuccess) {
        auto a = Ref<TarnSorrelFamilyPerformanceStateAssertion>::adopt(
            TarnSorrelFamilyPerformanceStateAssertion::alloc()->initWithDevice_level(this, static_cast<uint32_t>(level)));
        // Stored as a plain pointer: a reference here would keep the assertion alive for ever, and
        // with it the device it retains.
        performance_state_assertion = a.get();
        return a;
    }
    std::fprintf(stderr, "Tarn: PerformanceState: Could not acquire perf state from kernel. Error: 0x%x\n",
                 static_cast<unsigned>(r));
    // Code 2 stands for an invalid or incompatible level, code 3 for missing permission and for
    // the remaining kernel failures.
    if (r == kDockyardReturnNotPrivileged) {
        std::fprintf(stderr, "Tarn: PerformanceState: No entitlement to acquire performance states\n\n");
        failAssertion(error, 3, "This process does not have permission to request performance state changes");
    } else if (r == kDockyardReturnExclusiveAccess) {
        std::fprintf(stderr, "Tarn: PerformanceState: Incompatible performance state requested\n\n");
        failAssertion(error, 2, "This process is attempting to acquire a Performance State Assertion in an incompatible state.");
    } else {
        std::fprintf(stderr, "Tarn: PerformanceState: Failed to acquire performance state with code 0x%x\n\n",
                     static_cast<unsigned>(r));
        failAssertion(error, 3, "Failed to acquire performance state.");
    }
    return nullptr;
}

void TarnSorrelFamilyDevice::removePerformanceStateAssertion(TarnSorrelFamilyPerformanceStateAssertion* assertion)
{
    SysUnfairLockGuard g(_performanceStateAssertionLock);
    const DockyardReturn r = callPerformanceState(this, DockyardPerformanceStateLayout::kLevelRelease);
    if (r == kDockyardSuccess) {
        // Compared first, because a newer assertion may already have taken this place while the
        // old one was being destroyed.
        if (performance_state_assertion == assertion) performance_state_assertion = nullptr;
        return;
    }
    std::fprintf(stderr, "Tarn: Could not release perf state in kernel. Error: 0x%x\n\n", static_cast<unsigned>(r));
    TARN_REPORT("-[TarnSorrelFamilyDevice removePerformanceStateAssertion:]", "Error releasing performance state assertion!\n\n");
}

void TarnSorrelFamilyDevice::performanceStateAssertionDestroyed(TarnSorrelFamilyPerformanceStateAssertion* assertion)
{
    // A release the kernel refused leaves the assertion remembered; once the object is gone no later
    // request may hand it out.
    SysUnfairLockGuard g(_performanceStateAssertionLock);
    if (performance_state_assertion == assertion) performance_state_assertion = nullptr;
}

// Reads the level from the state query. A failed query gives 0, the same value as level 0, and a
// level above 2 gives 255.
uint8_t TarnSorrelFamilyDevice::currentPerformanceState()
{
    uint8_t buffer[8];
    if (callConsistent(this, DockyardConsistentPerfStateLayout::kQueryState, 0, buffer) != kDockyardSuccess) return 0;
    const uint64_t level = sysRecordGet(buffer, DockyardConsistentPerfStateLayout::level).value_or(0);
    return level <= 2 ? static_cast<uint8_t>(level) : 255;
}

// ---- consistent performance state ----------------------------------------------------------------------

bool TarnSorrelFamilyDevice::enableConsistentPerfState(uint8_t level)
{
    using L = DockyardConsistentPerfStateLayout;
    if (!_impl) return false;
    {
        SysUnfairLockGuard g(_impl->_consistentPerfStateLock);
        // The mode is switched on once and remembered; later calls only change the level. If the
        // kernel refuses, the flag stays false and the next call tries again.
        if (!_impl->_consistentPerfStateMode) {
            if (callConsistent(this, L::kSetMode, 1) != kDockyardSuccess) return false;
            _impl->_consistentPerfStateMode = true;
        }
    }
    if (callConsistent(this, L::kSetLevel, level) == kDockyardSuccess) return true;
    // Without its level the mode is switched off again, even if an earlier call had enabled it.
    // The lock was dropped in between, so the flag is tested anew: a concurrent disable may
    // already have done this.
    SysUnfairLockGuard g(_impl->_consistentPerfStateLock);
    if (_impl->_consistentPerfStateMode) {
        callConsistent(this, L::kSetMode, 0);
        _impl->_consistentPerfStateMode = false;
    }
    return false;
}

// Safe to repeat, since the kernel is called only while the flag is set. The result is true in
// every case, whatever the kernel answers.
bool TarnSorrelFamilyDevice::disableConsistentPerfState()
{
    if (!_impl) return true;
    SysUnfairLockGuard g(_impl->_consistentPerfStateLock);
    if (_impl->_consistentPerfStateMode) {
        callConsistent(this, DockyardConsistentPerfStateLayout::kSetMode, 0);
        _impl->_consistentPerfStateMode = false;
    }
    return true;
}

Ref<KLNDictionary> TarnSorrelFamilyDevice::getConsistentPerfStateInfoAndReset(bool reset)
{
    using L = DockyardConsistentPerfStateLayout;
    uint8_t buffer[8];
    // The argument byte asks the kernel to reset (1) or only to report (0). Null means the query
    // failed; a field that cannot be read appears as 0.
    if (callConsistent(this, L::kQueryState, reset ? 1 : 0, buffer) != kDockyardSuccess) return nullptr;
    auto byte = [&](const SysRecordField& f) { return static_cast<uint8_t>(sysRecordGet(buffer, f).value_or(0)); };
    return makeRef<KLNDictionary>(KLNDictionary::Entries{
        {"is_enabled", KLNValue(byte(L::isEnabled))},
        {"was_consistent", KLNValue(byte(L::wasConsistent))},
        {"level", KLNValue(byte(L::level))},
    });
}

Ref<KLNDictionary> TarnSorrelFamilyDevice::getConsistentPerfStateMappingTable()
{
    using M = DockyardPerfStateMappingLayout;
    uint8_t buffer[8];
    if (callConsistent(this, DockyardConsistentPerfStateLayout::kMappingTable, 0, buffer) != kDockyardSuccess) return nullptr;
    auto byte = [&](const SysRecordField& f) { return static_cast<uint8_t>(sysRecordGet(buffer, f).value_or(0)); };
    return makeRef<KLNDictionary>(KLNDictionary::Entries{
        {"min_pstate", KLNValue(byte(M::minimum))},
        {"mid_pstate", KLNValue(byte(M::middle))},
        {"max_pstate", KLNValue(byte(M::maximum))},
    });
}

void TarnSorrelFamilyDevice::setShaderDebugInfoCaching(bool enabled)
{
    // Without an implementation object the setting is dropped, and the getter keeps answering
    // false.
    if (_impl) _impl->_shaderDebugInfoCaching = enabled;
}

bool TarnSorrelFamilyDevice::shaderDebugInfoCaching() const
{
    return _impl && _impl->_shaderDebugInfoCaching;
}

// ---- shader sampling -----------------------------------------------------------------------------------

namespace Tarn {

bool Device::isShaderSamplingEnabled() const
{
    // Sampling counts as enabled in both mapping modes, with the caller's memory or without any.
    return _shaderSampleMemory != nullptr || _shaderSamplingWithoutMemory;
}

uint32_t Device::nextSampledEncoderIdentifier()
{
    uint32_t id = _nextSampledEncoderId.load();
    uint32_t next;
    do {
        // 0xFFFFFFFF means an unknown encoder in sample records, so it is never handed out: after
        // 0xFFFFFFFE the counter goes to 0. When another thread wins the exchange, id is reloaded
        // and next is worked out again.
        next = id + 1 == 0xFFFFFFFF ? 0 : id + 1;
    } while (!_nextSampledEncoderId.compare_exchange_weak(id, next));
    return id;
}

// Builds one legacy record in a zeroed scratch buffer, so reserved fields are zero, then copies it
// out. Returns the bytes written, or 0 after reporting a bad pointer or length. The output must
// have room for the whole record, as its size is not passed in.
uint32_t Device::generateLegacyFormatSample(uint32_t encoderId, const uint8_t* raw, uint64_t rawLength, uint8_t* output)
{
    using L = TarnLegacySampleLayout;
    if (!raw || !output || rawLength < 32 || rawLength > L::kMaxRawLength) {
        tarnsReportFailure("tarna_device_template", __LINE__, "generateLegacyFormatSample",
                           "Error, insufficient sample buffer space!\n");
        return 0;
    }
    uint8_t scratch[L::kMaxRawLength] = {};
    std::span<uint8_t> head(scratch, L::kSize);
    // Counts the 8-byte words after the 32-byte header. A raw length of 48 gives 48 / 8 - 4 = 2,
    // and 32 + 8 * 2 = 48 bytes are written. A length of 44 gives 1 and 40 bytes, so records end
    // on a word boundary.
    const uint64_t code = (rawLength / 8 - 4) & 0xff;
    sysRecordSet(head, L::format, L::kFormat);
    sysRecordSet(head, L::lengthCode, code);
    sysRecordSet(head, L::ones, L::ones.maxValue());
    sysRecordSet(head, L::magic, L::kMagic);
    // The first raw words move to make room for the header: bytes 0 to 7 go to offset 8 and bytes
    // 8 to 11 to offset 16. From byte 32 on, the payload keeps its position.
    std::memcpy(scratch + L::timestamp.byteOffset, raw, 8);
    std::memcpy(scratch + L::word8.byteOffset, raw + 8, 4);
    sysRecordSet(head, L::encoderId, encoderId);
    std::memcpy(scratch + L::kSize, raw + L::kSize, rawLength - L::kSize);
    const uint32_t written = static_cast<uint32_t>(L::kSize + 8 * code);
    std::memcpy(output, scratch, written);
    return written;
}

bool Device::isAfterFragmentMemoryBarrierSupported()
{
    // Depends on the SDK the program was built with, which cannot change while it runs, so it is
    // worked out once.
    static const bool supported = SysGetProgramInfo().sdkVersionSet < 0x07E60301u;
    return supported;
}

void convertProfilingSamples(std::span<const uint8_t> block, uint64_t marker, ProfilingSampleRing& ring,
                             ProfilingSampleWalk& walk)
{
    using R = TallyRawSampleLayout;
    const size_t words = block.size() / 8;
    auto word = [&](size_t i) {
        uint64_t w;
        // Copied rather than read through a cast pointer, as the block need not be aligned for
        // 64-bit access.
        std::memcpy(&w, block.data() + i * 8, 8);
        return w;
    };
    // The ring holds whole 8-byte words up to its size rounded down to 8.
    const uint64_t capacity = ring.memory ? ring.size & ~uint64_t{7} : 0;
    uint8_t converted[TarnLegacySampleLayout::kMaxRawLength];
    // Words ahead of the first marker belong to no record that starts in this block, and are
    // skipped.
    size_t i = 0;
    while (i < words && word(i) != marker) ++i;
    while (i < words) {
        const size_t first = i + 1;
        size_t end = first;
        while (end < words && word(end) != marker) ++end;
        // The end is the next marker or the end of the block, so the next round starts on that
        // marker. Two markers in a row give an empty record, which the size check drops.
        i = end;
        std::span<const uint8_t> raw = block.subspan(first * 8, (end - first) * 8);
        if (raw.size() < R::kSize) continue;
        const uint64_t type = sysRecordGet(raw, R::sampleType).value_or(0);
        const uint32_t id = static_cast<uint32_t>(sysRecordGet(raw, R::encoderId).value_or(0));
        bool endRecord = false;
        // The generation is the identifier drawn at unmap time, so identifiers handed out during
        // sampling lie below it. Larger ones are not taken as a start or end.
        if (id < walk.generation) {
            if (type == 0 || type == 2 || type == 4) walk.startId = id;
            if (type == 1 || type == 3 || type == 5) {
                walk.endId = id;
                endRecord = true;
            }
        }
        // A record of exactly the raw header size only updates the walk; longer ones carry a
        // payload to convert. They are labelled with the latest start record's identifier, which
        // is 0xFFFFFFFF until one has been seen.
        if (raw.size() != R::kSize) {
            const uint32_t n = Device::generateLegacyFormatSample(walk.startId, raw.data(), raw.size(), converted);
            if (n > capacity) {
                tarnsReportFailure("tarna_device_template", __LINE__, "unmapShaderSampleBuffer",
                                   "Error, insufficient sample buffer space!\n");
            } else if (n) {
                // A record that does not fit before the end continues at the start.
                if (ring.writeOffset > capacity) ring.writeOffset = capacity;
                // The clamp above keeps this subtraction from wrapping. With capacity 96, offset
                // 80 and n 48, room is 16: 16 bytes go to the end, 32 to the start, and the offset
                // becomes 32.
                const uint64_t room = capacity - ring.writeOffset;
                if (n <= room) {
                    std::memcpy(ring.memory + ring.writeOffset, converted, n);
                    ring.writeOffset += n;
                } else {
                    std::memcpy(ring.memory + ring.writeOffset, converted, room);
                    std::memcpy(ring.memory, converted + room, n - room);
                    ring.writeOffset = n - room;
                }
            }
        }
        // Set after the append, so the marked position includes the end record's own payload.
        if (endRecord) {
            walk.markedEnd = ring.writeOffset;
            walk.marked = true;
        }
    }
}

void backfillProfilingSampleIdentifiers(ProfilingSampleRing& ring, const ProfilingSampleWalk& walk)
{
    using L = TarnLegacySampleLayout;
    // Runs only if no start record was seen in the whole walk, which is why it has to wait until
    // the last block has been converted.
    if (walk.startId != 0xFFFFFFFF || walk.endId == 0xFFFFFFFF || !walk.marked || !ring.memory) return;
    const uint64_t capacity = ring.size & ~uint64_t{7};
    // Records vary in length but begin on 8-byte boundaries, so the search goes back word by word
    // looking for the magic value. With markedEnd and capacity both 96, offsets 88, 80 and 72
    // cannot hold a 32-byte header, and 64 is the first one tested.
    for (uint64_t p = std::min(walk.markedEnd, capacity) & ~uint64_t{7}; p >= 8;) {
        p -= 8;
        if (p + L::kSize > capacity) continue;
        std::span<uint8_t> header(ring.memory + p, L::kSize);
        if (sysRecordGet(header, L::magic).value_or(0) != L::kMagic) continue;
        // A record that already has an identifier ends the search.
        if (sysRecordGet(header, L::encoderId).value_or(0) != 0xFFFFFFFF) break;
        sysRecordSet(header, L::encoderId, walk.endId);
    }
}

}  // namespace Tarn

bool TarnSorrelFamilyDevice::mapShaderSampleBufferWithBuffer_capacity_size(void* memory, uint64_t, uint64_t size)
{
    if (!_impl) return false;
    Tarn::Device& core = *_impl;
    // No memory and no size together select sampling without memory: only the flag is set, and no
    // counter source is started.
    if (!memory && size == 0) {
        core._shaderSamplingWithoutMemory = true;
        return true;
    }
    // Memory without a size, or a size without memory, gives nothing to write into safely.
    if (!memory || size == 0) return false;
    core._shaderSamplingWithoutMemory = false;
    std::vector<Ref<TallyCounterSourceGroup>> groups = TallyCopyAllCounterSourceGroups();
    if (groups.empty() || groups[0]->sources().empty()) return false;
    TallyCounterSourceGroup* group = groups[0].get();
    const auto& sources = group->sources();
    const bool several = sources.size() > 1;
    TallyCounterSource* source = several ? sources[1].get() : sources[0].get();
    const std::string& name = source->name();
    // With several sources the second is used and its name must begin with RDE; a single source
    // must begin with Firmware. Exactly one ring buffer is required, because the unmap reads only
    // buffer 0.
    if (name.rfind(several ? "RDE" : "Firmware", 0) != 0 || source->ringBufferCount() != 1) return false;

    group->setOption("DisableOverlap", 1);
    group->setOption("DisableMCH", group->feature("SupportOption_DisableMCH") ? 1 : 0);
    if (!source->requestTriggers({{"KickBoundary", {}}, {"TimerFixed", {{"Period", 100}}}})) return false;
    if (!source->requestCounters({"TLY_TIMESTAMP", "TLY_GPU_CYCLES", "TLY_SAMPLE_TYPE", "TLY_ENCODER_ID"})) return false;
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    // The size is rounded up to whole pages, then one page is added. With 16384-byte pages and a
    // size of 100000, a single source gets 7 + 1 pages, or 128 KB; with several, 150000 bytes are
    // wanted and 10 + 1 pages make 176 KB.
    const uint64_t wanted = several ? size * 6 / 4 : size;
    source->setOption("ShaderProfiler", 1);
    source->setOption("BufferSizeInKB", static_cast<int64_t>((page + (wanted + page - 1) / page * page) / 1024));
    if (!source->setEnabled(true) || !group->startSampling()) {
        source->setEnabled(false);
        return false;
    }
    // Stored only once sampling has started, so a failure above does not leave the caller's memory
    // registered.
    core._shaderSampleMemory = static_cast<uint8_t*>(memory);
    core._shaderSampleMemorySize = static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX));
    core._counterSourceGroups = std::move(groups);
    core._counterSource = Ref<TallyCounterSource>(source);
    // Identifiers restart at 0 for this session, which lets the unmap use the next one as an upper
    // bound.
    core._nextSampledEncoderId.store(0);
    return true;
}

void TarnSorrelFamilyDevice::unmapShaderSampleBuffer()
{
    if (!_impl) return;
    Tarn::Device& core = *_impl;
    // This mode started no counter source, so clearing the flag is the whole teardown.
    if (core._shaderSamplingWithoutMemory) {
        core._shaderSamplingWithoutMemory = false;
        return;
    }
    if (core._counterSourceGroups.empty()) return;
    TallyCounterSourceGroup* group = core._counterSourceGroups[0].get();
    TallyCounterSource* source = core._counterSource.get();
    const uint64_t marker = group->sampleMarker();
    group->stopSampling();
    TallyRingBufferInfo info;
    if (source && source->ringBufferCount() != 1) {
        TARN_REPORT("unmapShaderSampleBuffer", "Should not be here as SPI is not supported in current chip!\n");
    } else if (source && source->getRingBufferInfo(0, &info) && info.size) {
        // The size was tested for zero in the condition, which keeps this remainder defined. With
        // size 4096, a dataSize of 4088 wraps to position 0.
        const uint64_t read = (info.dataSize + 8) % info.size;
        source->resetPostProcessor();
        std::unique_ptr<uint8_t[]> block(new uint8_t[kSampleOutputBlockSize]());
        Tarn::ProfilingSampleRing ring{core._shaderSampleMemory, core._shaderSampleMemorySize, 0};
        Tarn::ProfilingSampleWalk walk;
        // Draws one more identifier as an exclusive bound: if encoders received 0, 1 and 2, this
        // is 3.
        walk.generation = core.nextSampledEncoderIdentifier();
        bool more = true;
        while (more) {
            const uint64_t produced = source->postProcess(read, block.get(), kSampleOutputBlockSize, &more);
            // Ends the loop even when more is still true, since a pass that produces nothing would
            // otherwise repeat without end.
            if (produced == 0) break;
            // Fills the last word with zeroes, as the converter reads whole words: 13 bytes become
            // 16, with 3 cleared.
            const uint64_t rounded = std::min<uint64_t>((produced + 7) & ~uint64_t{7}, kSampleOutputBlockSize);
            std::memset(block.get() + produced, 0, rounded - produced);
            Tarn::convertProfilingSamples(std::span<const uint8_t>(block.get(), rounded), marker, ring, walk);
        }
        Tarn::backfillProfilingSampleIdentifiers(ring, walk);
    }
    core._shaderSampleMemory = nullptr;
    core._shaderSampleMemorySize = 0;
    // The references held here are dropped before the library is told to release its groups. The
    // raw group and source pointers must not be used after this.
    core._counterSourceGroups.clear();
    core._counterSource = nullptr;
    TallyReleaseAllCounterSourceGroups();
}

bool TarnSorrelFamilyDevice::isShaderSampleBufferMapped() const
{
    // Unlike isShaderSamplingEnabled, this is false for sampling without memory.
    return _impl && _impl->_shaderSampleMemory != nullptr;
}
