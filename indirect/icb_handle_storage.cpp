#include "indirect/icb_handle_storage.h"

#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define TARN_ICB_KEEP_HANDLE_BLOCKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARN_ICB_KEEP_HANDLE_BLOCKS 0
#endif
#endif
#ifndef TARN_ICB_KEEP_HANDLE_BLOCKS
#define TARN_ICB_KEEP_HANDLE_BLOCKS 1
#endif

#if TARN_ICB_KEEP_HANDLE_BLOCKS

namespace {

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
    BlockList& list = tList;
    if (FreeBlock* b = list.head) {
        list.head = b->next;
        --list.count;
        return b;
    }
    return ::operator new(kIcbHandleBlockSize);
}

void Tarn::icbGiveHandleBlock(void* block) noexcept
{
    if (!block) return;
    BlockList& list = tList;
    if (list.count < kIcbHandleBlocksKept) {
        if (!list.reaperSet) setReaper();
        list.head = ::new (block) FreeBlock{list.head};
        ++list.count;
        return;
    }
    ::operator delete(block);
}

unsigned Tarn::icbHandleBlocksKeptHere() noexcept
{
    return tList.count == kEnded ? 0 : tList.count;
}

#else  // every block from the allocator

void* Tarn::icbTakeHandleBlock()
{
    return ::operator new(kIcbHandleBlockSize);
}

void Tarn::icbGiveHandleBlock(void* block) noexcept
{
    ::operator delete(block);
}

unsigned Tarn::icbHandleBlocksKeptHere() noexcept
{
    return 0;
}

#endif
