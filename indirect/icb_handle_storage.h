// Storage and release of command handles. A handle is made and dropped for every command a caller
// writes, so its block comes from a per-thread list of released blocks instead of the allocator. A
// block released on another thread than the one that took it joins the releasing thread's list. A
// list keeps at most kIcbHandleBlocksKept blocks (further ones go back to the allocator) and gives its
// blocks back when its thread ends. Builds with the address sanitizer take every block from the
// allocator, so that a handle used after its release is still caught.
#pragma once

#include <cstddef>

#include "platform/kiln/object.h"

namespace Tarn {

inline constexpr size_t kIcbHandleBlockSize = 128;
inline constexpr unsigned kIcbHandleBlocksKept = 64;

// A block of kIcbHandleBlockSize bytes, aligned for any handle; the allocator's failure as for new.
void* icbTakeHandleBlock();
// Takes back a block icbTakeHandleBlock gave (on any thread).
void icbGiveHandleBlock(void* block) noexcept;
// The blocks the calling thread's list holds now.
unsigned icbHandleBlocksKeptHere() noexcept;

// The base of a command handle class over the framework's handle base `Base`: its storage, and its
// last reference dropped without an atomic update when nobody else holds the handle (no registry
// retains a handle from a plain pointer).
template <class Base>
class IcbHandle : public Base {
public:
    static void* operator new(size_t) { return icbTakeHandleBlock(); }
    static void operator delete(void* block) noexcept { icbGiveHandleBlock(block); }
    void release()
    {
        if (this->soleReference()) delete this;
        else Base::release();
    }

protected:
    IcbHandle() = default;
    ~IcbHandle() override = default;
};

}  // namespace Tarn
