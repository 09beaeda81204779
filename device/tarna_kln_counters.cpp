/*
 * Stores GPU timestamps in 8-byte slots of a buffer of at most 32768 bytes, and works out which
 * slots an encoder's samples go to. The sample buffer and the heap share the same helpers for
 * allocation, range checks and copying results out. The sampling records are filled from pass
 * descriptors or by an explicit call, and both routes end in takeLocation, which checks the
 * buffer, narrows and validates the indices, then adopts the storage. A record holds a plain
 * pointer to that storage, so the sample buffer has to outlive the record's use.
 */
#include "device/tarna_kln_counters.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "device/support/tarns_util.h"
#include "submission/tarna_context_template.h"

namespace {

constexpr const char kTarnSourceName[] = "tarna_kln_counters";

// Whether [location, location + length) is a non-empty range inside `count` (checked without wrapping).
bool rangeInside(KLNRange r, uint64_t count)
{
    // Subtracting from count avoids a sum that could wrap: location 1 with length UINT64_MAX would
    // add up to 0. With count 4096, location 4095 and length 2, the test is 2 <= 1 and fails.
    return r.length != 0 && r.location <= count && r.length <= count - r.location;
}

Ref<KLNData> copyEntries(const TarnBuffer* buffer, KLNRange r)
{
    // The range must already have passed rangeInside, as no bounds are checked here. Storage
    // without a CPU pointer gives nullptr instead of data.
    const auto* bytes = static_cast<const uint8_t*>(buffer->contents());
    if (!bytes) return nullptr;
    return KLNData::dataWithBytes(bytes + r.location * kTarnCounterSampleSize, r.length * kTarnCounterSampleSize);
}

Ref<TarnBuffer> makeStorage(GantryKilnDevice* device, uint64_t length, uint64_t options)
{
    TarnBuffer* b = TarnBuffer::alloc()->initCounterSampleBufferWithDevice_length_options(device, length, options);
    return b ? Ref<TarnBuffer>::adopt(b) : nullptr;
}

}  // namespace

TarnKLNCounterSampleBuffer* TarnKLNCounterSampleBuffer::initWithDevice_descriptor_error(
    GantryKilnDevice* device, const KLNCounterSampleBufferDescriptor& d, Ref<KLNError>* error)
{
    if (error) *error = nullptr;
    auto fail = [&](const std::string& message) -> TarnKLNCounterSampleBuffer* {
        // release() gives up the reference from alloc(), so after a failure the caller must use
        // the returned nullptr and not the pointer it called init on.
        KLNSetError(error, KLNCounterErrorDomain, 1, message);
        release();
        return nullptr;
    };
    // This check has to come first: the later ones dereference the set and read counters()[0].
    if (!d.counterSet || d.counterSet->counters().size() != 1) return fail("Invalid counter set size. Expecting 1 counter");
    if (d.counterSet->name() != KLNCommonCounterSetTimestamp)
        return fail(std::string("Invalid counter set name. Expecting: ") + KLNCommonCounterSetTimestamp +
                    ". Found: " + d.counterSet->name());
    const std::string& counter = d.counterSet->counters()[0]->name();
    if (counter != KLNCommonCounterTimestamp)
        return fail(std::string("Invalid counter name. Expecting: ") + KLNCommonCounterTimestamp + ". Found: " + counter);
    // A sample count whose byte length does not fit 64 bits is as out of range as any other too large.
    const uint64_t length = d.sampleCount > UINT64_MAX / kTarnCounterSampleSize ? UINT64_MAX
                                                                                : d.sampleCount * kTarnCounterSampleSize;
    // The storage mode goes into bits 4 to 7 of the options, so mode 2 becomes 0x20; the mask
    // drops anything above the low byte.
    return initWithDevice_length_label_options_error(device, length, d.label, (d.storageMode << 4) & 0xFF, error);
}

TarnKLNCounterSampleBuffer* TarnKLNCounterSampleBuffer::initWithDevice_length_label_options_error(
    GantryKilnDevice* device, uint64_t length, const std::string& label, uint64_t options, Ref<KLNError>* error)
{
    if (error) *error = nullptr;
    // Code 1 marks a bad argument and code 0 a failed allocation.
    auto fail = [&](int64_t code, const std::string& message) -> TarnKLNCounterSampleBuffer* {
        KLNSetError(error, KLNCounterErrorDomain, code, message);
        release();
        return nullptr;
    };
    char message[256];
    // Both ends are inclusive: 8 bytes is one sample and 32768 bytes is 4096.
    if (length == 0 || length > kTarnCounterMaxBufferBytes) {
        std::snprintf(message, sizeof message, "Invalid sample buffer length: %" PRIu64 " B. Expected range: %zu -> %u",
                      length, size_t{kTarnCounterSampleSize}, unsigned{kTarnCounterMaxBufferBytes});
        return fail(1, message);
    }
    // Matters to callers that pass a byte length directly, for example 12; a length computed from
    // a sample count is already a multiple of 8 or has failed the range check.
    if (length % kTarnCounterSampleSize) {
        std::snprintf(message, sizeof message, "Invalid sample buffer length: %" PRIu64 " B. Length must be aligned to %zu B",
                      length, size_t{kTarnCounterSampleSize});
        return fail(1, message);
    }
    _buffer = makeStorage(device, length, options);
    if (!_buffer) return fail(0, "Cannot allocate sample buffer");
    _device = device;
    _label = label;
    // Set after the storage exists, so a non-zero count implies a buffer. resolveCounterRange
    // relies on this, because it uses the buffer without a null check.
    _sampleCount = length / kTarnCounterSampleSize;
    return this;
}

Ref<KLNData> TarnKLNCounterSampleBuffer::resolveCounterRange(KLNRange range) const
{
    if (!rangeInside(range, _sampleCount)) return nullptr;
    return copyEntries(_buffer.get(), range);
}

// An empty message stands for success, and all failures share the exit at the end. *error is not
// touched on success, so the result has to be judged by the returned pointer.
TarnTimestampCounterHeap* TarnTimestampCounterHeap::initWithDevice_descriptor_error(GantryKilnDevice* device,
                                                                                  const KLN4CounterHeapDescriptor& d,
                                                                                  Ref<KLNError>* error)
{
    _device = device;
    _count = d.entryCount;
    _type = KLN4CounterHeapTypeTimestamp;
    std::string message;
    const uint64_t maxEntries = kTarnCounterMaxBufferBytes / kTarnCounterSampleSize;
    // The order of this chain matters: the allocation sits in the last condition and runs just for
    // 1 to 4096 entries, so its byte length cannot overflow.
    if (d.entryCount == 0) {
        message = "Heap size cannot be 0";
    } else if (d.entryCount > maxEntries) {
        char text[160];
        std::snprintf(text, sizeof text, "Requested Heap size is too large (requested %" PRIu64 " max is %" PRIu64 ")",
                      d.entryCount, maxEntries);
        message = text;
    } else if (!(_backing = makeStorage(device, d.entryCount * kTarnCounterSampleSize, 0))) {
        message = "Cannot create heap; there are too many heaps already allocated in this process or on the system.";
    }
    if (message.empty()) {
        // Has to follow the allocation, since the kernel identifier is read from the backing
        // buffer. That one buffer fills both of the first two fields.
        _storage = std::make_unique<Tarn::TarnCounterStorage>(
            Tarn::TarnCounterStorage{_backing.get(), _backing.get(), _backing->_res.kernelId});
        return this;
    }
    std::fputs("Tarn: KLNCounterHeap: Invalid heap size requested.\n", stderr);
    KLNSetError(error, kTarnTimestampCounterHeapDomain, 1, message);
    release();
    return nullptr;
}

// Defined here and not in the header, where TarnCounterStorage is merely declared: destroying the
// unique_ptr needs the complete type.
TarnTimestampCounterHeap::TarnTimestampCounterHeap() = default;
TarnTimestampCounterHeap::~TarnTimestampCounterHeap() = default;

void TarnTimestampCounterHeap::setLabel(const std::string& label)
{
    // The label is kept in the backing buffer, so setting one before a successful init has no
    // effect.
    if (_backing) _backing->setLabel(label);
}

std::string TarnTimestampCounterHeap::label() const
{
    return _backing ? _backing->label() : std::string();
}

Ref<KLNData> TarnTimestampCounterHeap::resolveCounterRange(KLNRange range) const
{
    // The count is 0 before init, so every range is refused and the missing backing is never
    // dereferenced.
    if (!rangeInside(range, _count)) return nullptr;
    return copyEntries(_backing.get(), range);
}

void TarnTimestampCounterHeap::invalidateCounterRange(KLNRange range)
{
    auto* bytes = static_cast<uint8_t*>(_backing ? _backing->contents() : nullptr);
    // Unlike resolveCounterRange, a range that runs past the end is cut and not refused. The
    // location test also keeps the subtraction below from wrapping. With 100 entries, location 90
    // and length 20 clear 10 entries.
    if (!bytes || range.location >= _count) return;
    const uint64_t entries = std::min(range.length, _count - range.location);
    std::memset(bytes + range.location * kTarnCounterSampleSize, 0, entries * kTarnCounterSampleSize);
}

void TarnTimestampCounterHeap::fillWithByte(uint8_t value)
{
    // The value is repeated in each byte, so 0xFF makes every 64-bit entry all ones.
    if (void* bytes = _backing ? _backing->contents() : nullptr) std::memset(bytes, value, _count * kTarnCounterSampleSize);
}

namespace Tarn {

bool setCounterSampleBuffer(CounterSamplingContextGen1& context, KLNObject* sampleBuffer)
{
    // The cast gives null for a null pointer as well as for an object of another class, so both
    // take the same error path.
    auto* b = dynamic_cast<TarnKLNCounterSampleBuffer*>(sampleBuffer);
    if (!b) {
        TARN_REPORT("setCounterSampleBuffer", "Error, counter sample buffer is not of type TarnKLNCounterSampleBuffer\n");
        return false;
    }
    // A sample buffer that was allocated but not initialized has no storage yet.
    if (!b->buffer()) {
        TARN_REPORT("setCounterSampleBuffer", "Error, invalid counter sample storage\n");
        return false;
    }
    context.storage = b->buffer();
    return true;
}

namespace {

// A plain cast would turn 0x100000005 into 5, which could name a real sample. Too large an index
// becomes none and is then skipped without a report.
uint32_t sampleIndex(uint64_t index) { return index > UINT32_MAX ? kCounterSampleIndexNone : static_cast<uint32_t>(index); }

// Takes one attachment's indices into the record's slots, validated against its buffer; the storage
// follows when at least one index stays valid. The buffer's class and storage are checked first: a
// refused buffer leaves the record as it was (new indices never end up on the old storage).
template <size_t N>
bool takeLocation(CounterSamplingContextGen1& record, KLNCounterSampleBuffer* buffer, uint32_t* (&slots)[N],
                  const uint64_t (&indices)[N])
{
    // A scratch record takes the storage first, so a refusal returns before the caller's record is
    // touched.
    CounterSamplingContextGen1 adopted;
    if (!setCounterSampleBuffer(adopted, buffer)) return false;
    const auto* samples = static_cast<const TarnKLNCounterSampleBuffer*>(buffer);
    bool anyValid = false;
    // The |= does not short-circuit, so each index is checked even after a valid one. With 16
    // samples, indices 3 and 20 leave 3 and none, and the result is true.
    for (size_t i = 0; i < N; ++i) {
        *slots[i] = sampleIndex(indices[i]);
        anyValid |= validateSampleIndex(samples, *slots[i]);
    }
    if (anyValid) record.storage = adopted.storage;
    return anyValid;
}

// A pass descriptor's attachment without a sample buffer is not used.
template <size_t N>
void takeAttachment(CounterSamplingContextGen1& record, KLNCounterSampleBuffer* buffer, uint32_t* (&slots)[N],
                    const uint64_t (&indices)[N])
{
    // The result is dropped: a refused attachment does not stop the ones after it.
    if (buffer) takeLocation(record, buffer, slots, indices);
}

}  // namespace

RenderCounterSamplingContextGen1::RenderCounterSamplingContextGen1(const KLNRenderPassDescriptor* descriptor)
{
    if (!descriptor) return;
    // The slots and the values listed in the loop are matched by position, so both must keep the
    // same order.
    uint32_t* slots[4] = {&startOfVertex, &endOfVertex, &startOfFragment, &endOfFragment};
    for (const KLNRenderPassSampleBufferAttachment& a : descriptor->sampleBufferAttachments)
        takeAttachment(*this, a.sampleBuffer, slots,
                       {a.startOfVertexSampleIndex, a.endOfVertexSampleIndex, a.startOfFragmentSampleIndex,
                        a.endOfFragmentSampleIndex});
}

ComputeCounterSamplingContextGen1::ComputeCounterSamplingContextGen1(const KLNPassSampleBufferAttachment* attachments)
{
    addAttachments(attachments);
}

ComputeCounterSamplingContextGen1::ComputeCounterSamplingContextGen1(const KLNComputePassDescriptor* descriptor)
{
    if (descriptor) addAttachments(descriptor->sampleBufferAttachments);
}

ComputeCounterSamplingContextGen1::ComputeCounterSamplingContextGen1(const KLNBlitPassDescriptor* blit,
                                                                     const KLNResourceStatePassDescriptor* resourceState)
{
    if (blit) addAttachments(blit->sampleBufferAttachments);
    // Runs second, so a resource-state attachment with a usable buffer replaces what the blit pass
    // set.
    if (resourceState) addAttachments(resourceState->sampleBufferAttachments);
}

void ComputeCounterSamplingContextGen1::addAttachments(const KLNPassSampleBufferAttachment* attachments)
{
    // A non-null pointer must lead to KLNMaxPassSampleBufferAttachments elements, because the loop
    // reads them all; unused ones have a null sample buffer.
    if (!attachments) return;
    uint32_t* slots[2] = {&startOfEncoder, &endOfEncoder};
    for (uint32_t i = 0; i < KLNMaxPassSampleBufferAttachments; ++i)
        takeAttachment(*this, attachments[i].sampleBuffer, slots,
                       {attachments[i].startOfEncoderSampleIndex, attachments[i].endOfEncoderSampleIndex});
}

bool setCounterSampleLocation(ComputeCounterSamplingContextGen1& record, KLNCounterSampleBuffer* buffer, uint64_t start,
                              uint64_t end)
{
    uint32_t* slots[2] = {&record.startOfEncoder, &record.endOfEncoder};
    // Goes to takeLocation directly, so a null buffer is reported and returns false here, whereas
    // a pass descriptor's empty attachment is passed over.
    return takeLocation(record, buffer, slots, {start, end});
}

bool setCounterSampleLocation(RenderCounterSamplingContextGen1& record, KLNCounterSampleBuffer* buffer,
                              uint64_t vertexStart, uint64_t vertexEnd, uint64_t fragmentStart, uint64_t fragmentEnd)
{
    uint32_t* slots[4] = {&record.startOfVertex, &record.endOfVertex, &record.startOfFragment, &record.endOfFragment};
    return takeLocation(record, buffer, slots, {vertexStart, vertexEnd, fragmentStart, fragmentEnd});
}

bool validateSampleIndex(const TarnKLNCounterSampleBuffer* sampleBuffer, uint32_t& index)
{
    if (index == kCounterSampleIndexNone) return false;
    // The initializer caps the count at 4096, so the narrowing loses nothing. A null buffer counts
    // as 0 samples and refuses every index. With 16 samples, 15 passes and 16 is reset.
    const uint32_t count = sampleBuffer ? static_cast<uint32_t>(sampleBuffer->sampleCount()) : 0;
    if (index < count) return true;
    TARN_REPORT("validateSampleIndex", "Invalid sample index: %u > %u\n", index, count);
    index = kCounterSampleIndexNone;
    return false;
}

}  // namespace Tarn
