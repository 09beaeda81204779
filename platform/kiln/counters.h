// The framework's GPU counters: counters and counter sets as a device offers them, and the descriptors
// of counter sample buffers and counter heaps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/kiln/object.h"

// Names are plain C strings, while a counter's name() is a std::string, so == between them
// compares characters, not pointers.
inline constexpr const char* KLNCommonCounterSetTimestamp = "timestamp";
inline constexpr const char* KLNCommonCounterTimestamp = "GPUTimestamp";
inline constexpr const char* KLNCounterSetDescriptionTimestamp = "A GPU timestamp in ticks";
inline constexpr const char* KLNCounterDescriptionTimestamp = "The GPU time when the sample was taken";
inline constexpr const char* KLNCounterErrorDomain = "KLNCounterErrorDomain";
// Zero is a real sampling point here, so it can't double as a "none" value or be tested as a bit.
inline constexpr uint64_t KLNCounterSamplingPointAtStageBoundary = 0;
inline constexpr int64_t KLN4CounterHeapTypeTimestamp = 1;

// Both strings are fixed at construction, as there are no setters; the accessors return references
// that last only as long as the counter.
class KLNCounter : public KLNObject {
public:
    KLNCounter(std::string name, std::string description) : _name(std::move(name)), _description(std::move(description)) {}
    const std::string& name() const { return _name; }
    const std::string& description() const { return _description; }

private:
    std::string _name;
    std::string _description;
};
using KLNCounterInternal = KLNCounter;

// Holds a reference to each counter, so the counters live at least as long as the set, in the
// order they were passed.
class KLNCounterSet : public KLNObject {
public:
    KLNCounterSet(std::string name, std::string description, std::vector<Ref<KLNCounter>> counters)
        : _name(std::move(name)), _description(std::move(description)), _counters(std::move(counters))
    {
    }
    const std::string& name() const { return _name; }
    const std::string& description() const { return _description; }
    const std::vector<Ref<KLNCounter>>& counters() const { return _counters; }

private:
    std::string _name;
    std::string _description;
    std::vector<Ref<KLNCounter>> _counters;
};
using KLNCounterSetInternal = KLNCounterSet;

struct KLNCounterSampleBufferDescriptor {
    Ref<KLNCounterSet> counterSet;
    std::string label;
    uint64_t storageMode = 0;
    // Starts at zero, so whoever fills the descriptor has to choose a count.
    uint64_t sampleCount = 0;
};

struct KLN4CounterHeapDescriptor {
    // Preset to the timestamp type, whose value is 1, so a default descriptor lacks only its entry
    // count.
    int64_t type = KLN4CounterHeapTypeTimestamp;
    uint64_t entryCount = 0;
};
