/*
 * Keeps counter sources whose raw samples sit in circular buffers, and turns those bytes back into
 * marked sample records. Appending writes marker, sample and padding into ring 0 and moves the
 * write position; postProcess walks from a read position up to there, over several calls when the
 * output block is small, until a reset lets a new walk begin. A group gives its marker to its
 * sources when it is made, so that comes before samples are written. Sources and groups guard
 * their changing state with their own locks, and a process-wide list holds the system's groups.
 */
#include "platform/tally/tally.h"

#include <algorithm>
#include <cstring>

namespace {

struct TallyState {
    std::mutex lock;
    std::vector<Ref<TallyCounterSourceGroup>> groups;
    size_t releases = 0;
};

TallyState& state()
{
    static auto* s = new TallyState;  // lives for the process
    return *s;
}

}  // namespace

// ---- sources ---------------------------------------------------------------------------------------

Ref<TallyCounterSource> TallyCounterSource::create(std::string name, uint32_t ringBufferCount, uint64_t ringBytes)
{
    auto* s = new TallyCounterSource;
    s->_name = std::move(name);
    // Rounds up to whole words, so 20 becomes 24 and 24 stays. Word reads at multiples of 8 then
    // never run past the ring's end.
    const uint64_t bytes = (ringBytes + 7) & ~uint64_t{7};
    for (uint32_t i = 0; i < ringBufferCount; ++i) s->_rings.emplace_back(bytes, 0);
    return Ref<TallyCounterSource>::adopt(s);
}

bool TallyCounterSource::getRingBufferInfo(uint32_t index, TallyRingBufferInfo* info) const
{
    std::lock_guard<std::mutex> g(_lock);
    if (!info || index >= _rings.size() || _failure == Failure::RingBufferInfo) return false;
    // The caller gets a pointer into the ring itself, not a copy. It outlives the lock because the
    // rings are not resized after create().
    auto& ring = const_cast<std::vector<uint8_t>&>(_rings[index]);
    info->base = ring.data();
    info->size = ring.size();
    // Before the first wrap the oldest data is at 0; afterwards it is at the write position, the
    // next place to be overwritten. Samples go into ring 0 alone, so other rings report no data.
    info->dataOffset = index == 0 && _wrapped ? _writePosition : 0;
    info->dataSize = index == 0 ? _writePosition : 0;
    return true;
}

bool TallyCounterSource::requestTriggers(const std::vector<TallyTrigger>& triggers)
{
    std::lock_guard<std::mutex> g(_lock);
    if (_failure == Failure::Triggers) return false;
    _triggers = triggers;
    return true;
}

bool TallyCounterSource::requestCounters(const std::vector<std::string>& counters)
{
    std::lock_guard<std::mutex> g(_lock);
    if (_failure == Failure::Counters) return false;
    _counters = counters;
    return true;
}

void TallyCounterSource::setOption(const std::string& key, int64_t value)
{
    std::lock_guard<std::mutex> g(_lock);
    _options[key] = value;
}

std::optional<int64_t> TallyCounterSource::option(const std::string& key) const
{
    std::lock_guard<std::mutex> g(_lock);
    auto it = _options.find(key);
    return it == _options.end() ? std::nullopt : std::optional<int64_t>(it->second);
}

bool TallyCounterSource::setEnabled(bool enabled)
{
    std::lock_guard<std::mutex> g(_lock);
    // The failure blocks turning the source on only; turning it off still succeeds.
    if (enabled && _failure == Failure::Enable) return false;
    _enabled = enabled;
    return true;
}

bool TallyCounterSource::isEnabled() const
{
    std::lock_guard<std::mutex> g(_lock);
    return _enabled;
}

std::vector<TallyTrigger> TallyCounterSource::requestedTriggers() const
{
    std::lock_guard<std::mutex> g(_lock);
    return _triggers;
}

std::vector<std::string> TallyCounterSource::requestedCounters() const
{
    std::lock_guard<std::mutex> g(_lock);
    return _counters;
}

void TallyCounterSource::failForTesting(Failure failure)
{
    std::lock_guard<std::mutex> g(_lock);
    _failure = failure;
}

void TallyCounterSource::appendRawSampleForTesting(std::span<const uint8_t> sample)
{
    std::lock_guard<std::mutex> g(_lock);
    if (_rings.empty() || _rings[0].empty()) return;
    std::vector<uint8_t>& ring = _rings[0];
    auto put = [&](const uint8_t* bytes, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            ring[_writePosition] = bytes[i];
            if (++_writePosition == ring.size()) {
                // Wrapping can happen in the middle of a sample, so the copy goes byte by byte.
                // _wrapped then stays set, because from here on the whole ring has been written.
                _writePosition = 0;
                _wrapped = true;
            }
        }
    };
    put(reinterpret_cast<const uint8_t*>(&_marker), 8);
    put(sample.data(), sample.size());
    // Samples are whole words.
    const uint8_t zero[8] = {};
    // A 20-byte sample gets 4 zero bytes. The outer modulo turns 8 into 0 for a sample that is
    // already whole words, which would otherwise gain an extra word.
    put(zero, (8 - sample.size() % 8) % 8);
}

// Takes no lock, so the caller must hold _lock. The position must be a multiple of 8 below the
// ring's size.
uint64_t TallyCounterSource::ringWord(uint64_t position) const
{
    uint64_t w;
    std::memcpy(&w, _rings[0].data() + position, 8);
    return w;
}

void TallyCounterSource::resetPostProcessor()
{
    // Only the flag is cleared; the next postProcess call sets the cursor and the remaining length
    // afresh.
    std::lock_guard<std::mutex> g(_lock);
    _processing = false;
}

uint64_t TallyCounterSource::postProcess(uint64_t readPosition, uint8_t* out, uint64_t capacity, bool* moreData)
{
    std::lock_guard<std::mutex> g(_lock);
    if (moreData) *moreData = false;
    if (_rings.empty() || _rings[0].size() < 8 || !out) return 0;
    const uint64_t size = _rings[0].size();
    if (!_processing) {
        _processing = true;
        // With a ring of 64 bytes, a write position of 16 and a read position of 45, the cursor
        // becomes 40 and the remaining length (16 + 64 - 40) % 64 = 40. A cursor equal to the
        // write position means nothing to read. The end is fixed here, so samples appended later
        // wait for the next reset.
        _cursor = (readPosition % size) & ~uint64_t{7};
        _remaining = (_writePosition + size - _cursor) % size;
        // Up to the write position, skipping what comes before the first marker.
        while (_remaining >= 8 && ringWord(_cursor) != _marker) {
            _cursor = (_cursor + 8) % size;
            _remaining -= 8;
        }
    }
    uint64_t produced = 0;
    while (_remaining >= 8) {
        // One sample: its marker and the words up to the next marker or the write position.
        uint64_t words = 1;
        while (words * 8 < _remaining && ringWord((_cursor + words * 8) % size) != _marker) ++words;
        // The count includes the marker word, so a 32-byte sample takes 40 bytes of output.
        const uint64_t bytes = words * 8;
        if (bytes > capacity) {
            // A sample larger than any output block is dropped.
            _cursor = (_cursor + bytes) % size;
            _remaining -= bytes;
            continue;
        }
        // The sample fits a block but not what is left of this one. With a capacity of 64 and two
        // 40-byte records, the first is returned and the cursor stays on the second for the next
        // call.
        if (produced + bytes > capacity) {
            if (moreData) *moreData = true;
            break;
        }
        // Word by word, since a sample may run over the ring's end and continue at its start.
        for (uint64_t i = 0; i < words; ++i) {
            const uint64_t w = ringWord((_cursor + i * 8) % size);
            std::memcpy(out + produced + i * 8, &w, 8);
        }
        produced += bytes;
        _cursor = (_cursor + bytes) % size;
        _remaining -= bytes;
    }
    return produced;
}

// ---- groups ----------------------------------------------------------------------------------------

Ref<TallyCounterSourceGroup> TallyCounterSourceGroup::create(std::vector<Ref<TallyCounterSource>> sources,
                                                             uint64_t sampleMarker)
{
    auto* g = new TallyCounterSourceGroup;
    g->_marker = sampleMarker;
    // Must run before the move below, which empties the parameter. Each source is locked only
    // while its marker is set.
    for (const Ref<TallyCounterSource>& s : sources) {
        std::lock_guard<std::mutex> l(s->_lock);
        s->_marker = sampleMarker;
    }
    g->_sources = std::move(sources);
    return Ref<TallyCounterSourceGroup>::adopt(g);
}

bool TallyCounterSourceGroup::feature(const std::string& name) const
{
    std::lock_guard<std::mutex> g(_lock);
    auto it = _features.find(name);
    return it != _features.end() && it->second;
}

void TallyCounterSourceGroup::setFeatureForTesting(const std::string& name, bool value)
{
    std::lock_guard<std::mutex> g(_lock);
    _features[name] = value;
}

void TallyCounterSourceGroup::setOption(const std::string& key, int64_t value)
{
    std::lock_guard<std::mutex> g(_lock);
    _options[key] = value;
}

std::optional<int64_t> TallyCounterSourceGroup::option(const std::string& key) const
{
    std::lock_guard<std::mutex> g(_lock);
    auto it = _options.find(key);
    return it == _options.end() ? std::nullopt : std::optional<int64_t>(it->second);
}

bool TallyCounterSourceGroup::startSampling()
{
    std::lock_guard<std::mutex> g(_lock);
    if (_failStart) return false;
    _sampling = true;
    return true;
}

void TallyCounterSourceGroup::stopSampling()
{
    std::lock_guard<std::mutex> g(_lock);
    _sampling = false;
}

bool TallyCounterSourceGroup::isSampling() const
{
    std::lock_guard<std::mutex> g(_lock);
    return _sampling;
}

void TallyCounterSourceGroup::failStartSamplingForTesting(bool fail)
{
    std::lock_guard<std::mutex> g(_lock);
    _failStart = fail;
}

// ---- the system's groups ---------------------------------------------------------------------------

std::vector<Ref<TallyCounterSourceGroup>> TallyCopyAllCounterSourceGroups()
{
    std::lock_guard<std::mutex> g(state().lock);
    return state().groups;
}

void TallyReleaseAllCounterSourceGroups()
{
    std::lock_guard<std::mutex> g(state().lock);
    // Only counts the call; the listed groups stay in place.
    ++state().releases;
}

void TallySetCounterSourceGroupsForTesting(std::vector<Ref<TallyCounterSourceGroup>> groups)
{
    std::lock_guard<std::mutex> g(state().lock);
    state().groups = std::move(groups);
    // The count starts again with the new groups, so a test sees only the releases made since it
    // set them.
    state().releases = 0;
}

size_t TallyReleaseCountForTesting()
{
    std::lock_guard<std::mutex> g(state().lock);
    return state().releases;
}
