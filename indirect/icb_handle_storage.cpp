#include "indirect/icb_handle_storage.h"

#include <new>

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeepBlocks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kKeepBlocks = false;
#else
constexpr bool kKeepBlocks = true;
#endif
#else
constexpr bool kKeepBlocks = true;
#endif

struct FreeBlock {
    FreeBlock* next;
};

// One thread's released blocks, as plain values in the initial-exec model so that each access is one
// load. A count of kEnded: the thread is ending and released blocks go straight to the allocator.
constexpr unsigned kEnded = ~0u;
__attribute__((tls_model("initial-exec"))) thread_local FreeBlock* tHead = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local unsigned tCount = 0;
__attribute__((tls_model("initial-exec"))) thread_local bool tReaperSet = false;

// Gives the thread's blocks back when the thread ends; set up the first time the thread keeps one.
struct Reaper {
    ~Reaper()
    {
        tCount = kEnded;
        while (FreeBlock* b = tHead) {
            tHead = b->next;
            ::operator delete(static_cast<void*>(b));
        }
    }
};

[[gnu::noinline]] void setReaper()
{
    static thread_local Reaper reaper;
    (void)&reaper;
    tReaperSet = true;
}

}  // namespace

void* Tarn::icbTakeHandleBlock()
{
    if constexpr (kKeepBlocks) {
        if (FreeBlock* b = tHead) {
            tHead = b->next;
            --tCount;
            return b;
        }
    }
    return ::operator new(kIcbHandleBlockSize);
}

void Tarn::icbGiveHandleBlock(void* block) noexcept
{
    if (!block) return;
    if constexpr (kKeepBlocks) {
        const unsigned n = tCount;
        if (n < kIcbHandleBlocksKept) {
            if (!tReaperSet) setReaper();
            tHead = ::new (block) FreeBlock{tHead};
            tCount = n + 1;
            return;
        }
    }
    ::operator delete(block);
}

unsigned Tarn::icbHandleBlocksKeptHere() noexcept
{
    return tCount == kEnded ? 0 : tCount;
}
