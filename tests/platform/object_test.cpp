#include <gtest/gtest.h>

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
