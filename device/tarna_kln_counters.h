// GPU timestamp sampling: the counter sample buffer of the classic API, the timestamp counter heap of
// the newer one, and the per-encoder record of where samples are taken.
#pragma once

#include <cstdint>
#include <string>

#include "memory/tarna_buffer.h"
#include "platform/kiln/counters.h"
#include "platform/kiln/data.h"
#include "platform/kiln/error.h"

class GantryKilnDevice;

// A range of samples or entries.
struct KLNRange {
    uint64_t location = 0;
    uint64_t length = 0;
};

inline constexpr uint64_t kTarnCounterSampleSize = 8;
inline constexpr uint64_t kTarnCounterMaxBufferBytes = 32768;  // 4096 samples
inline constexpr const char* kTarnCounterHeapDomain = "KLNCounterHeapDomain";
inline constexpr const char* kTarnTimestampCounterHeapDomain = "KLNTimestampCounterHeapDomain";

class TarnKLNCounterSampleBuffer final : public KLNObject {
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

private:
    TarnTimestampCounterHeap() = default;
    ~TarnTimestampCounterHeap() override = default;
    Ref<TarnBuffer> _backing;
    GantryKilnDevice* _device = nullptr;  // not retained
    uint64_t _count = 0;
    int64_t _type = KLN4CounterHeapTypeTimestamp;
};

namespace Tarn {

inline constexpr uint32_t kCounterSampleIndexNone = 0xFFFFFFFFu;

// Where an encoder's samples go: the storage of the attached sample buffer (not owned; null: none).
struct CounterSamplingContextGen1 {
    TarnBuffer* storage = nullptr;
};
struct RenderCounterSamplingContextGen1 : CounterSamplingContextGen1 {
    uint32_t startOfVertex = kCounterSampleIndexNone, endOfVertex = kCounterSampleIndexNone;
    uint32_t startOfFragment = kCounterSampleIndexNone, endOfFragment = kCounterSampleIndexNone;
};
struct ComputeCounterSamplingContextGen1 : CounterSamplingContextGen1 {
    uint32_t startOfEncoder = kCounterSampleIndexNone, endOfEncoder = kCounterSampleIndexNone;
};
using BlitCounterSamplingContextGen1 = ComputeCounterSamplingContextGen1;

// Adopts the storage of a driver sample buffer; anything else is reported and the storage kept.
bool setCounterSampleBuffer(CounterSamplingContextGen1& context, KLNObject* sampleBuffer);
// True when the index names a sample of the buffer; an index past it is reported and set to none.
bool validateSampleIndex(const TarnKLNCounterSampleBuffer* sampleBuffer, uint32_t& index);

}  // namespace Tarn
