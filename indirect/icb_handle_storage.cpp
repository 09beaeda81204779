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

// One thread's released blocks, plain values in the initial-exec model so that each access is one
// load. A count of kEnded: the thread is ending and released blocks go straight to the allocator.
constexpr unsigned kEnded = ~0u;
struct BlockList {
    FreeBlock* head;
    unsigned count;
    bool reaperSet;
};
__attribute__((tls_model("initial-exec"))) thread_local BlockList tList = {nullptr, 0, false};

// Gives the thread's blocks back when the thread ends; set up the first time the thread keeps one.
struct Reaper {
    ~Reaper()
    {
        tList.count = kEnded;
        while (FreeBlock* b = tList.head) {
            tList.head = b->next;
            ::operator delete(static_cast<void*>(b));
        }
    }
};

[[gnu::noinline]] void setReaper()
{
    static thread_local Reaper reaper;
    (void)&reaper;
    tList.reaperSet = true;
}

}  // namespace

void* Tarn::icbTakeHandleBlock()
{
    if constexpr (kKeepBlocks) {
        BlockList& list = tList;
        if (FreeBlock* b = list.head) {
            list.head = b->next;
            --list.count;
            return b;
        }
    }
    return ::operator new(kIcbHandleBlockSize);
}

void Tarn::icbGiveHandleBlock(void* block) noexcept
{
    if (!block) return;
    if constexpr (kKeepBlocks) {
        BlockList& list = tList;
        if (list.count < kIcbHandleBlocksKept) {
            if (!list.reaperSet) setReaper();
            list.head = ::new (block) FreeBlock{list.head};
            ++list.count;
            return;
        }
    }
    ::operator delete(block);
}

unsigned Tarn::icbHandleBlocksKeptHere() noexcept
{
    return tList.count == kEnded ? 0 : tList.count;
}
