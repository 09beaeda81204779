#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/kiln/error.h"
#include "platform/kiln/object.h"
#include "platform/system/digest.h"

namespace {

struct Probe : KLNObject {
    explicit Probe(int* alive) : alive(alive) { ++*alive; }
    ~Probe() override { --*alive; }
    int* alive;
};

TEST(KLNObject, RefHoldsAndReleases)
{
    int alive = 0;
    {
        Ref<Probe> a = makeRef<Probe>(&alive);
        EXPECT_EQ(a->retainCount(), 1u);
        Ref<Probe> b = a;
        EXPECT_EQ(a->retainCount(), 2u);
        b = nullptr;
        EXPECT_EQ(alive, 1);
    }
    EXPECT_EQ(alive, 0);
}

TEST(KLNObject, WeakReferenceClearsWhenObjectDies)
{
    int alive = 0;
    Ref<Probe> a = makeRef<Probe>(&alive);
    WeakRef<Probe> w(a.get());
    EXPECT_EQ(w.lock().get(), a.get());
    a = nullptr;
    EXPECT_EQ(alive, 0);
    EXPECT_FALSE(w.lock());
}

// Marks itself dead in its destructor, so a weak reference handing out a dying object is seen (and under
// the sanitizers a freed one is reported).
struct Mortal : KLNObject {
    ~Mortal() override { dead.store(true); }
    std::atomic<bool> dead{false};
};

// Runs a and b on two threads released at the same moment.
template <class A, class B>
void raceTwo(A&& a, B&& b)
{
    std::atomic<int> ready{0};
    auto start = [&] {
        ready.fetch_add(1);
        while (ready.load() < 2) {}
    };
    std::thread ta([&] { start(); a(); });
    std::thread tb([&] { start(); b(); });
    ta.join();
    tb.join();
}

TEST(KLNObject, WeakLockRacingTheLastReleaseGetsALiveObjectOrNull)
{
    int live = 0, null = 0;
    for (int i = 0; i < 2000; ++i) {
        Ref<Mortal> strong = makeRef<Mortal>();
        WeakRef<Mortal> weak(strong.get());
        Ref<Mortal> got;
        bool deadWhenLocked = false;
        raceTwo([&] { strong = nullptr; },
                [&] {
                    got = weak.lock();
                    if (got) deadWhenLocked = got->dead.load();
                });
        ASSERT_FALSE(deadWhenLocked) << "iteration " << i;
        if (got) {
            ++live;
            EXPECT_EQ(got->retainCount(), 1u);
            got = nullptr;
        } else {
            ++null;
        }
        EXPECT_FALSE(weak.lock()) << "iteration " << i;
    }
    EXPECT_EQ(live + null, 2000);
}

TEST(KLNObject, WeakReferenceMadeWhileAnotherThreadDropsTheLastReferenceIsCleared)
{
    // One thread makes the first weak reference and drops its reference while the other drops the last
    // one: whichever release is last must still clear the weak reference.
    for (int i = 0; i < 2000; ++i) {
        Ref<Mortal> mine = makeRef<Mortal>();
        Ref<Mortal> theirs = mine;
        WeakRef<Mortal> weak;
        raceTwo(
            [&] {
                weak = WeakRef<Mortal>(mine.get());
                mine = nullptr;
            },
            [&] { theirs = nullptr; });
        ASSERT_FALSE(weak.lock()) << "iteration " << i;
    }
}

TEST(KLNObject, ManyThreadsCopyingOneRefLeaveItsCountBalanced)
{
    int alive = 0;
    Ref<Probe> shared = makeRef<Probe>(&alive);
    WeakRef<Probe> weak(shared.get());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                Ref<Probe> copy = shared;
                Ref<Probe> viaWeak = weak.lock();
                ASSERT_TRUE(viaWeak);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(shared->retainCount(), 1u);
    shared = nullptr;
    EXPECT_EQ(alive, 0);
    EXPECT_FALSE(weak.lock());
}

TEST(KLNError, CarriesDomainCodeAndDescription)
{
    Ref<KLNError> e;
    KLNSetError(&e, "TarnKilnSorrel", 1, "Failed to allocate a new pipeline");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->domain(), "TarnKilnSorrel");
    EXPECT_EQ(e->code(), 1);
    EXPECT_EQ(e->localizedDescription(), "Failed to allocate a new pipeline");
    KLNSetError(nullptr, "d", 2, "ignored");
}

TEST(SysDigest, KnownVectors)
{
    auto hex = [](const uint8_t* d, size_t n) {
        std::string s;
        char b[3];
        for (size_t i = 0; i < n; ++i) { snprintf(b, sizeof b, "%02x", d[i]); s += b; }
        return s;
    };
    auto s256 = SysSHA256("abc", 3);
    EXPECT_EQ(hex(s256.data(), 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    auto s1 = SysSHA1("abc", 3);
    EXPECT_EQ(hex(s1.data(), 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

}  // namespace
