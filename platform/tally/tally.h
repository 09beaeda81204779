// The raw counter framework (stand-in): counter source groups and their sources, the triggers and
// counters a client selects on a source, the ring buffers a source writes its raw samples into, and
// the post-processor that turns raw ring-buffer data into sample records.
//
// Raw ring-buffer data is a circular run of 8-byte words: each raw sample is preceded by its group's
// sample marker word. The ring's write position is reported as its data size; the oldest data follows
// it. The post-processor walks the ring from a read position up to the write position, drops what
// precedes the first marker (words never written or partly overwritten) and produces, for each whole
// sample, the marker word followed by the sample's bytes.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/kiln/object.h"
#include "platform/system/record_fields.h"

// A raw sample as the sources write it (at least 32 bytes, a multiple of 8): a timestamp word, a
// 32-bit word, the sample type, the encoder identifier, then the payload from byte 32.
#define TALLY_RAW_SAMPLE_FIELDS(F) \
    F(timestamp, 0, 0, 64)         \
    F(word8, 8, 0, 32)             \
    F(sampleType, 16, 0, 64)       \
    F(encoderId, 24, 0, 32)
struct TallyRawSampleLayout {
    static constexpr size_t kSize = 32;  // the head; the payload follows
    SYS_RECORD_FIELDS(TALLY_RAW_SAMPLE_FIELDS)
};

struct TallyRingBufferInfo {
    uint8_t* base = nullptr;
    uint64_t size = 0;
    uint64_t dataOffset = 0;  // the oldest data
    uint64_t dataSize = 0;    // the write position
};

struct TallyTrigger {
    std::string name;
    std::map<std::string, int64_t> options;
};

class TallyCounterSourceGroup;

class TallyCounterSource final : public KLNObject {
public:
    // A source with `ringBufferCount` ring buffers of `ringBytes` bytes each (rounded up to 8).
    static Ref<TallyCounterSource> create(std::string name, uint32_t ringBufferCount, uint64_t ringBytes);

    const std::string& name() const { return _name; }
    uint32_t ringBufferCount() const { return static_cast<uint32_t>(_rings.size()); }
    bool getRingBufferInfo(uint32_t index, TallyRingBufferInfo* info) const;
    bool requestTriggers(const std::vector<TallyTrigger>& triggers);
    bool requestCounters(const std::vector<std::string>& counters);
    void setOption(const std::string& key, int64_t value);
    std::optional<int64_t> option(const std::string& key) const;
    bool setEnabled(bool enabled);
    bool isEnabled() const;

    // The post-processor of ring buffer 0.
    void resetPostProcessor();
    // Produces at most `capacity` bytes of whole samples (each behind its marker) into `out`, from
    // `readPosition` on (taken at the first call after a reset). Returns the bytes produced; *moreData
    // tells whether raw data remains for another call.
    uint64_t postProcess(uint64_t readPosition, uint8_t* out, uint64_t capacity, bool* moreData);

    // Tests: what was selected, raw samples written into ring buffer 0, failures.
    std::vector<TallyTrigger> requestedTriggers() const;
    std::vector<std::string> requestedCounters() const;
    void appendRawSampleForTesting(std::span<const uint8_t> sample);
    enum class Failure { None, RingBufferInfo, Triggers, Counters, Enable };
    void failForTesting(Failure failure);

private:
    friend class TallyCounterSourceGroup;
    TallyCounterSource() = default;
    ~TallyCounterSource() override = default;
    uint64_t ringWord(uint64_t position) const;

    std::string _name;
    mutable std::mutex _lock;
    std::vector<std::vector<uint8_t>> _rings;
    uint64_t _writePosition = 0;
    bool _wrapped = false;
    uint64_t _marker = 0;
    std::map<std::string, int64_t> _options;
    std::vector<TallyTrigger> _triggers;
    std::vector<std::string> _counters;
    bool _enabled = false;
    Failure _failure = Failure::None;
    // Post-processor state.
    bool _processing = false;
    uint64_t _cursor = 0;
    uint64_t _remaining = 0;
};

class TallyCounterSourceGroup final : public KLNObject {
public:
    // The sources of the group take its sample marker.
    static Ref<TallyCounterSourceGroup> create(std::vector<Ref<TallyCounterSource>> sources, uint64_t sampleMarker);

    const std::vector<Ref<TallyCounterSource>>& sources() const { return _sources; }
    bool feature(const std::string& name) const;
    void setFeatureForTesting(const std::string& name, bool value);
    void setOption(const std::string& key, int64_t value);
    std::optional<int64_t> option(const std::string& key) const;
    uint64_t sampleMarker() const { return _marker; }
    bool startSampling();
    void stopSampling();
    bool isSampling() const;
    void failStartSamplingForTesting(bool fail);

private:
    TallyCounterSourceGroup() = default;
    ~TallyCounterSourceGroup() override = default;
    std::vector<Ref<TallyCounterSource>> _sources;
    uint64_t _marker = 0;
    mutable std::mutex _lock;
    std::map<std::string, bool> _features;
    std::map<std::string, int64_t> _options;
    bool _sampling = false;
    bool _failStart = false;
};

// Every counter source group of the system (copies of the references; the caller releases them).
std::vector<Ref<TallyCounterSourceGroup>> TallyCopyAllCounterSourceGroups();
// Releases what the framework set up for the process's clients.
void TallyReleaseAllCounterSourceGroups();

// Tests: the groups the system reports, and how often the release ran.
void TallySetCounterSourceGroupsForTesting(std::vector<Ref<TallyCounterSourceGroup>> groups);
size_t TallyReleaseCountForTesting();
