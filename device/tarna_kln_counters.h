// GPU timestamp sampling: the counter sample buffer of the classic API, the timestamp counter heap of
// the newer one, and the per-encoder record of where samples are taken.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "memory/tarna_buffer.h"
#include "platform/kiln/command_queue.h"
#include "platform/kiln/counters.h"
#include "platform/kiln/data.h"
#include "platform/kiln/error.h"
#include "platform/kiln/texture_descriptor.h"  // KLNRange: a range of samples or entries

class GantryKilnDevice;
namespace Tarn {
struct TarnCounterStorage;
}

inline constexpr uint64_t kTarnCounterSampleSize = 8;
inline constexpr uint64_t kTarnCounterMaxBufferBytes = 32768;  // 4096 samples
inline constexpr const char* kTarnCounterHeapDomain = "KLNCounterHeapDomain";
inline constexpr const char* kTarnTimestampCounterHeapDomain = "KLNTimestampCounterHeapDomain";

class TarnKLNCounterSampleBuffer final : public KLNCounterSampleBuffer {
public:
    static TarnKLNCounterSampleBuffer* alloc() { return new TarnKLNCounterSampleBuffer; }
    // Consume the allocation's reference: nullptr (the object released, *error set when given) on failure.
    TarnKLNCounterSampleBuffer* initWithDevice_descriptor_error(GantryKilnDevice* device,
                                                                const KLNCounterSampleBufferDescriptor& descriptor,
                                                                Ref<KLNError>* error);
    TarnKLNCounterSampleBuffer* initWithDevice_length_label_options_error(GantryKilnDevice* device, uint64_t length,
                                                                          const std::string& label, uint64_t options,
                                                                          Ref<KLNError>* error);
    GantryKilnDevice* device() const { return _device; }
    const std::string& label() const { return _label; }
    uint64_t sampleCount() const { return _sampleCount; }
    uint64_t sampleSize() const { return kTarnCounterSampleSize; }
    TarnBuffer* buffer() const { return _buffer.get(); }
    // A copy of the samples of the range; nullptr for an empty range or one reaching past the buffer.
    Ref<KLNData> resolveCounterRange(KLNRange range) const;

private:
    TarnKLNCounterSampleBuffer() = default;
    ~TarnKLNCounterSampleBuffer() override = default;
    GantryKilnDevice* _device = nullptr;  // not retained
    std::string _label;
    uint64_t _sampleCount = 0;
    Ref<TarnBuffer> _buffer;
};

class TarnTimestampCounterHeap final : public KLNObject {
public:
    static TarnTimestampCounterHeap* alloc() { return new TarnTimestampCounterHeap; }
    TarnTimestampCounterHeap* initWithDevice_descriptor_error(GantryKilnDevice* device,
                                                              const KLN4CounterHeapDescriptor& descriptor,
                                                              Ref<KLNError>* error);
    void setLabel(const std::string& label);
    std::string label() const;
    Ref<KLNData> resolveCounterRange(KLNRange range) const;
    // Zeroes the entries of the range (cut to the heap's end).
    void invalidateCounterRange(KLNRange range);
    void fillWithByte(uint8_t value);
    uint64_t count() const { return _count; }
    int64_t type() const { return _type; }
    TarnBuffer* heap_backing() const { return _backing.get(); }
    // What command buffers write timestamps into and resolve from: the backing buffer as API object and
    // resource, with its kernel identifier. Lives as long as the heap.
    Tarn::TarnCounterStorage* counterStorage() const { return _storage.get(); }

private:
    TarnTimestampCounterHeap();
    ~TarnTimestampCounterHeap() override;
    Ref<TarnBuffer> _backing;
    std::unique_ptr<Tarn::TarnCounterStorage> _storage;
    GantryKilnDevice* _device = nullptr;  // not retained
    uint64_t _count = 0;
    int64_t _type = KLN4CounterHeapTypeTimestamp;
};

namespace Tarn {

inline constexpr uint32_t kCounterSampleIndexNone = 0xFFFFFFFFu;

// Where an encoder's samples go: the storage of the attached sample buffer (not owned; null: none).
// A pass descriptor's sample-buffer attachments 0 to 3 are taken in order: an attachment with a sample
// buffer sets the indices, each validated against that buffer, and the storage when one stays valid,
// so a later attachment overrides an earlier one.
struct CounterSamplingContextGen1 {
    TarnBuffer* storage = nullptr;
};
struct RenderCounterSamplingContextGen1 : CounterSamplingContextGen1 {
    RenderCounterSamplingContextGen1() = default;
    explicit RenderCounterSamplingContextGen1(const KLNRenderPassDescriptor* descriptor);
    uint32_t startOfVertex = kCounterSampleIndexNone, endOfVertex = kCounterSampleIndexNone;
    uint32_t startOfFragment = kCounterSampleIndexNone, endOfFragment = kCounterSampleIndexNone;
};
// The record of compute, blit and resource-state passes.
struct ComputeCounterSamplingContextGen1 : CounterSamplingContextGen1 {
    ComputeCounterSamplingContextGen1() = default;
    // From up to four attachments (none: an empty record).
    explicit ComputeCounterSamplingContextGen1(const KLNPassSampleBufferAttachment* attachments);
    explicit ComputeCounterSamplingContextGen1(const KLNComputePassDescriptor* descriptor);
    // The blit pass's attachments, then the resource-state pass's; either may be absent.
    ComputeCounterSamplingContextGen1(const KLNBlitPassDescriptor* blit, const KLNResourceStatePassDescriptor* resourceState);
    void addAttachments(const KLNPassSampleBufferAttachment* attachments);
    uint32_t startOfEncoder = kCounterSampleIndexNone, endOfEncoder = kCounterSampleIndexNone;
};
using BlitCounterSamplingContextGen1 = ComputeCounterSamplingContextGen1;

// Adopts the storage of a driver sample buffer; anything else is reported and the storage kept.
bool setCounterSampleBuffer(CounterSamplingContextGen1& context, KLNObject* sampleBuffer);
// True when the index names a sample of the buffer; an index past it is reported and set to none.
bool validateSampleIndex(const TarnKLNCounterSampleBuffer* sampleBuffer, uint32_t& index);
// An encoder's own sampling location: a nil or foreign buffer, or one without storage, is reported and
// refused with the record unchanged; otherwise the indices are set and each validated against the
// buffer (an index past it is reported and set to none), and the buffer is adopted when at least one
// index stays valid, which is the result.
bool setCounterSampleLocation(ComputeCounterSamplingContextGen1& record, KLNCounterSampleBuffer* buffer, uint64_t start,
                              uint64_t end);
bool setCounterSampleLocation(RenderCounterSamplingContextGen1& record, KLNCounterSampleBuffer* buffer,
                              uint64_t vertexStart, uint64_t vertexEnd, uint64_t fragmentStart, uint64_t fragmentEnd);

}  // namespace Tarn
