// A sparse heap holds its textures without owning them: textures go while the heap lives, leave it when they go,
// and a heap that goes first clears the links of the textures and views still linked to it; also across threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "memory/tarna_heap.h"
#include "platform/kiln/texture_descriptor.h"
#include "tests/memory/memory_fixture.h"
#include "texture/tarna_texture.h"

using TarnTest::MemoryTest;

namespace {

class SparseHeapMembershipTest : public MemoryTest {
protected:
    Ref<TarnSorrelFamilySparseHeap> makeHeap()
    {
        KLNHeapDescriptor hd;
        hd.type = KLNHeapTypeSparse;
        hd.size = 1 << 22;
        hd.sparsePageSize = KLNSparsePageSize16;
        Ref<KLNHeap> h = device->newHeapWithDescriptor(hd);
        return Ref<TarnSorrelFamilySparseHeap>(dynamic_cast<TarnSorrelFamilySparseHeap*>(h.get()));
    }
    static KLNTextureDescriptor sparseDesc(uint32_t size = 256)
    {
        KLNTextureDescriptor d;
        d.pixelFormat = 70;
        d.width = d.height = size;
        d.usage = KLNTextureUsageShaderRead;
        d.placementSparsePageSize = KLNSparsePageSize16;
        return d;
    }
    static bool lists(const TarnSorrelFamilySparseHeap& heap, const KLNResource* r)
    {
        const std::vector<Ref<KLNResource>> live = heap.resources();
        return std::any_of(live.begin(), live.end(), [&](const Ref<KLNResource>& x) { return x.get() == r; });
    }
};

TEST_F(SparseHeapMembershipTest, TexturesGoWhileTheHeapLives)
{
    Ref<TarnSorrelFamilySparseHeap> heap = makeHeap();
    ASSERT_TRUE(heap);
    std::vector<WeakRef<TarnSorrelFamilyTexture>> gone;
    for (int i = 0; i < 32; ++i) {
        Ref<TarnSorrelFamilyTexture> t = heap->newTextureWithDescriptor(sparseDesc());
        ASSERT_TRUE(t) << i;
        EXPECT_TRUE(lists(*heap, t.get())) << i;
        gone.emplace_back(t.get());
    }
    // The application let go of every texture: each is destroyed and has left the heap, which lives on.
    for (const WeakRef<TarnSorrelFamilyTexture>& w : gone) EXPECT_TRUE(w.expired());
    EXPECT_EQ(heap->resources().size(), 2u) << "only the pages and queue buffers";
    EXPECT_TRUE(heap->newTextureWithDescriptor(sparseDesc())) << "the heap is still usable";
}

TEST_F(SparseHeapMembershipTest, AHeapGoingFirstUnlinksItsTexturesAndTheirViews)
{
    Ref<TarnSorrelFamilySparseHeap> heap = makeHeap();
    ASSERT_TRUE(heap);
    Ref<TarnSorrelFamilyTexture> t = heap->newTextureWithDescriptor(sparseDesc());
    ASSERT_TRUE(t);
    Ref<TarnTexture> view = t->newTextureViewWithPixelFormat(71);
    ASSERT_TRUE(view);
    auto* family = dynamic_cast<TarnSorrelFamilyTexture*>(view.get());
    ASSERT_EQ(family->sparseHeap(), heap.get());
    EXPECT_FALSE(lists(*heap, view.get())) << "a view links to the heap without being one of its resources";

    WeakRef<TarnSorrelFamilySparseHeap> weakHeap(heap.get());
    heap = nullptr;
    EXPECT_TRUE(weakHeap.expired()) << "textures do not keep their heap";
    EXPECT_EQ(t->sparseHeap(), nullptr);
    EXPECT_EQ(t->impl()->sparsePagesResource, 0u);
    EXPECT_EQ(family->sparseHeap(), nullptr);
    EXPECT_EQ(family->impl()->sparsePageQueueAddress, 0u);
    // Both go after the heap without reaching it.
    view = nullptr;
    t = nullptr;
}

TEST_F(SparseHeapMembershipTest, TexturesAndTheHeapGoOnDifferentThreads)
{
    constexpr int kThreads = 4, kRounds = 16;
    for (int round = 0; round < 3; ++round) {
        Ref<TarnSorrelFamilySparseHeap> heap = makeHeap();
        ASSERT_TRUE(heap);
        std::atomic<int> made{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            // Each thread holds the heap and one texture of it; it lets go of the heap before the texture, so
            // that the heap goes on whichever thread is last while other threads' textures are still going.
            Ref<TarnSorrelFamilyTexture> own = heap->newTextureWithDescriptor(sparseDesc(128));
            ASSERT_TRUE(own);
            threads.emplace_back([&made, &go, h = heap, own = std::move(own)]() mutable {
                while (!go.load()) std::this_thread::yield();
                for (int k = 0; k < kRounds; ++k) {
                    // Make and drop textures on the heap, and read its members as an encoder does.
                    if (Ref<TarnSorrelFamilyTexture> t = h->newTextureWithDescriptor(sparseDesc(128))) made.fetch_add(1);
                    for (const Ref<KLNResource>& r : h->resources()) EXPECT_NE(r.get(), nullptr);
                }
                h = nullptr;
                std::this_thread::yield();
                own = nullptr;
            });
        }
        heap = nullptr;
        go.store(true);
        for (std::thread& th : threads) th.join();
        EXPECT_EQ(made.load(), kThreads * kRounds) << round;
    }
}

}  // namespace
