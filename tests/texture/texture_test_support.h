// Test helpers: an in-memory descriptor slot table and a device context that uses it; two pages, the second of
// which can be made inaccessible.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "texture/compression_metadata.h"
#include "texture/texture_gen4.h"

namespace TarnTest {

class FakeDescriptorPool final : public Tarn::TextureDescriptorPool {
public:
    struct Entry {
        uint64_t read[4];
        uint64_t write[4];
        uint64_t word;
    };

    Tarn::TextureSlotRange allocate(uint32_t count, uint32_t requestedIndex) override
    {
        std::lock_guard<std::mutex> g(lock);
        if (requestedIndex) {
            for (uint32_t i = 0; i < count; ++i) used.insert(requestedIndex + i);
            return {requestedIndex, count, this, true};
        }
        for (uint32_t start = 1;; ++start) {
            bool free = true;
            for (uint32_t i = 0; i < count && free; ++i) free = !used.count(start + i);
            if (!free) continue;
            for (uint32_t i = 0; i < count; ++i) used.insert(start + i);
            return {start, count, this, false};
        }
    }
    void release(const Tarn::TextureSlotRange& r) override
    {
        std::lock_guard<std::mutex> g(lock);
        for (uint32_t i = 0; i < r.count; ++i) used.erase(r.index + i);
        released.push_back(r.index);
    }
    void publish(uint32_t index, const uint64_t read[4], const uint64_t write[4], uint64_t word) override
    {
        std::lock_guard<std::mutex> g(lock);
        Entry& e = entries[index];
        for (int i = 0; i < 4; ++i) e.read[i] = read[i], e.write[i] = write[i];
        e.word = word;
    }

    std::mutex lock;
    std::set<uint32_t> used;
    std::vector<uint32_t> released;
    std::map<uint32_t, Entry> entries;
};

// A device context with its own slot table and a write-state encoder that records what it was given.
struct TextureDeviceFixture {
    TextureDeviceFixture()
    {
        context.descriptorPool = &pool;
        context.encodeWriteState = &recordWriteState;
    }

    static void recordWriteState(const Tarn::PBEWriteStateInputs& in, uint64_t out[4])
    {
        lastInputs() = in;
        out[0] = in.plane0Address;
        out[1] = in.width | uint64_t(in.height) << 32;
        out[2] = in.formatClass;
        out[3] = 0x5EED;
    }
    static Tarn::PBEWriteStateInputs& lastInputs()
    {
        static Tarn::PBEWriteStateInputs in;
        return in;
    }

    std::unique_ptr<Tarn::HAL300::Texture> make(Tarn::TextureGen4Params p)
    {
        p.device = &context;
        return std::make_unique<Tarn::HAL300::Texture>(p);
    }

    FakeDescriptorPool pool;
    Tarn::TextureDeviceContext context;
};

// Two fresh pages; guardSecondPage() makes every access to the second one fault, so that a buffer placed to end at
// the boundary shows any read or write past its end.
struct GuardedPages {
    GuardedPages()
    {
        page = size_t(sysconf(_SC_PAGESIZE));
        base = static_cast<uint8_t*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    }
    ~GuardedPages() { munmap(base, 2 * page); }
    GuardedPages(const GuardedPages&) = delete;
    GuardedPages& operator=(const GuardedPages&) = delete;
    void guardSecondPage() { mprotect(base + page, page, PROT_NONE); }
    // The first byte of the guarded page.
    uint8_t* boundary() const { return base + page; }
    size_t page;
    uint8_t* base;
};

inline Tarn::TextureGen4Params texture2D(uint64_t pixelFormat, uint32_t w, uint32_t h, uint32_t mips = 1)
{
    Tarn::TextureGen4Params p;
    p.pixelFormat = pixelFormat;
    p.width = w;
    p.height = h;
    p.mipmapLevelCount = mips;
    p.levelCount = mips;
    return p;
}

} // namespace TarnTest
