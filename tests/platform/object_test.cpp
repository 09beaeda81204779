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

// Rounds of a race on two long-lived threads: setup, then a and b released at the same moment, then
// check(round) once both are done. One side starts a little late by an amount that changes every round,
// so the rounds sweep the interleavings around the moment both run.
template <class Setup, class A, class B, class Check>
void raceRounds(int rounds, Setup&& setup, A&& a, B&& b, Check&& check)
{
    auto stagger = [](int round, bool mine) {
        int spins = round % 128;
        if ((spins & 1) == mine)
            for (int k = 0; k < spins; ++k) std::atomic_signal_fence(std::memory_order_seq_cst);
    };
    std::atomic<int> started{0}, finished{0};
    std::thread other([&] {
        for (int i = 0; i < rounds; ++i) {
            while (started.load() <= i) {}
            stagger(i, false);
            b();
            finished.store(i + 1);
        }
    });
    for (int i = 0; i < rounds; ++i) {
        setup();
        started.store(i + 1);
        stagger(i, true);
        a();
        while (finished.load() <= i) {}
        check(i);
    }
    other.join();
}

constexpr int kRounds = 20000;

TEST(KLNObject, WeakLockRacingTheLastReleaseGetsALiveObjectOrNull)
{
    Ref<Mortal> strong;
    WeakRef<Mortal> weak;
    Ref<Mortal> got;
    bool deadWhenLocked = false;
    int live = 0;
    raceRounds(
        kRounds,
        [&] {
            strong = makeRef<Mortal>();
            weak = WeakRef<Mortal>(strong.get());
        },
        [&] { strong = nullptr; },
        [&] {
            got = weak.lock();
            deadWhenLocked = got && got->dead.load();
        },
        [&](int round) {
            ASSERT_FALSE(deadWhenLocked) << "round " << round;
            if (got) {
                ++live;
                EXPECT_EQ(got->retainCount(), 1u) << "round " << round;
                got = nullptr;
            }
            EXPECT_FALSE(weak.lock()) << "round " << round;
        });
    // Both outcomes are legal; how often each happens depends on the machine.
    RecordProperty("lockedAlive", live);
}

TEST(KLNObject, WeakReferenceMadeWhileAnotherThreadDropsTheLastReferenceIsCleared)
{
    // One thread makes the first weak reference and drops its reference while the other drops the last
    // one: whichever release is last must still clear the weak reference.
    Ref<Mortal> mine, theirs;
    WeakRef<Mortal> weak;
    raceRounds(
        kRounds,
        [&] {
            mine = makeRef<Mortal>();
            theirs = mine;
        },
        [&] {
            weak = WeakRef<Mortal>(mine.get());
            mine = nullptr;
        },
        [&] { theirs = nullptr; },
        [&](int round) { ASSERT_FALSE(weak.lock()) << "round " << round; });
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
