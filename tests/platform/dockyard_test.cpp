/*
 * Checks a DockyardKernelService created inside the test process, from both sides: through the
 * client calls on a published port, and through the service object itself. The connection tests
 * publish the service, open the port, make calls on the connection, and then read what the service
 * logged or delivered. The submission tests build byte streams with a shared helper, so the same
 * record layout feeds the stream walker and submit(). Each test creates its own service, so
 * allocations, submissions and injected failures do not carry over between tests.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/dockyard/dockyard.h"
#include "platform/system/dispatch.h"

namespace {

TEST(Dockyard, StructMethodCopiesAtMostTheOutputSize)
{
    Ref<DockyardKernelService> k = DockyardKernelService::create();
    DockyardPort port = DockyardPublishService(k.get());
    Ref<DockyardConnection> c;
    ASSERT_EQ(DockyardServiceOpen(port, &c), kDockyardSuccess);
    k->setStructReply(300, {1, 2, 3, 4, 5, 6});

    uint8_t out[8] = {};
    // The size goes in as the room in the output and comes back as the bytes written: the six-byte
    // reply is cut to 4 here, and out[4] keeps its initial zero.
    size_t size = 4;
    EXPECT_EQ(DockyardConnectCallStructMethod(c.get(), 300, "in", 2, out, &size), kDockyardSuccess);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(out[3], 4);
    EXPECT_EQ(out[4], 0);
    // The previous call left 4 in size, so the full capacity has to be set again before the whole
    // reply can fit.
    size = sizeof out;
    EXPECT_EQ(DockyardConnectCallStructMethod(c.get(), 300, nullptr, 0, out, &size), kDockyardSuccess);
    EXPECT_EQ(size, 6u);

    // Fault injection, unknown selectors, and the call log.
    k->failSelector(300, kDockyardReturnNoMemory);
    EXPECT_EQ(DockyardConnectCallStructMethod(c.get(), 300, nullptr, 0, out, &size), kDockyardReturnNoMemory);
    EXPECT_EQ(DockyardConnectCallStructMethod(c.get(), 301, nullptr, 0, out, &size), kDockyardReturnUnsupported);
    // The log counts failed calls too: two successes, the injected failure and the unknown
    // selector make four, three of them for selector 300.
    ASSERT_EQ(k->calls().size(), 4u);
    EXPECT_EQ(k->calls()[0].input, (std::vector<uint8_t>{'i', 'n'}));
    EXPECT_EQ(k->callCount(300), 3u);
    EXPECT_STREQ(DockyardErrorString(kDockyardReturnNoMemory), "(dockyard) memory allocation error");

    EXPECT_EQ(DockyardServiceOpen(0xDEAD, &c), kDockyardReturnNoDevice);
    DockyardUnpublishService(port);
}

// Filled in by the callback through its context pointer, so it must outlive the registration.
struct Received {
    int count = 0;
    uint64_t type = 0, value = 0;
};

// The signature has to match what the service calls through the integer stored in the reference
// array; the cast there hides a mismatch from the compiler.
void onNotification(void* context, DockyardReturn, uint64_t type, uint64_t value)
{
    auto* r = static_cast<Received*>(context);
    ++r->count;
    r->type = type;
    r->value = value;
}

TEST(Dockyard, NotificationsReachLivePortsOnly)
{
    Ref<DockyardKernelService> k = DockyardKernelService::create();
    DockyardPort port = DockyardPublishService(k.get());
    Ref<DockyardConnection> c;
    ASSERT_EQ(DockyardServiceOpen(port, &c), kDockyardSuccess);
    DockyardNotificationPort* np = DockyardNotificationPortCreate(kDockyardMasterPortDefault);
    ASSERT_NE(np, nullptr);
    Ref<SysDispatchQueue> q = SysDispatchQueue::create("test.notifications", SysDispatchQueue::Kind::Serial);
    DockyardNotificationPortSetDispatchQueue(np, q.get());
    Received r;
    // Slot 1 carries the callback and slot 2 its context, both as integers; slot 0 stays zero.
    uint64_t ref[3] = {0, reinterpret_cast<uint64_t>(&onNotification), reinterpret_cast<uint64_t>(&r)};
    EXPECT_EQ(DockyardConnectCallAsyncScalarMethod(c.get(), 263, DockyardNotificationPortGetPort(np), ref, 3, nullptr, 0),
              kDockyardSuccess);
    // A registration needs a live port and a callback.
    EXPECT_EQ(DockyardConnectCallAsyncScalarMethod(c.get(), 263, 0x7777, ref, 3, nullptr, 0), kDockyardReturnBadArgument);
    // One delivery shows that the refused registration left nothing behind. The fields are read
    // with no wait, so the callback must have run by the time this returns.
    EXPECT_EQ(k->deliverNotification(4, 99), 1u);
    EXPECT_EQ(r.count, 1);
    EXPECT_EQ(r.type, 4u);
    EXPECT_EQ(r.value, 99u);
    // Destroying the port ends the registration: the next delivery reaches nobody and the count
    // stays at 1.
    DockyardNotificationPortDestroy(np);
    EXPECT_EQ(k->deliverNotification(4, 100), 0u);
    EXPECT_EQ(r.count, 1);
    DockyardUnpublishService(port);
}

}  // namespace

namespace {

// Lays records end to end, each a four-byte type, a four-byte size and filler. Each filler byte
// holds the low byte of its own offset in the whole stream, so a test can tell where a byte came
// from.
std::vector<uint8_t> stream(std::initializer_list<std::pair<uint32_t, uint32_t>> records)
{
    std::vector<uint8_t> s;
    for (auto [type, size] : records) {
        const size_t at = s.size();
        // A record takes up at least its eight-byte header, even when the size written into it is
        // smaller.
        s.resize(at + std::max<uint32_t>(size, 8));
        std::memcpy(s.data() + at, &type, 4);
        std::memcpy(s.data() + at + 4, &size, 4);
        for (size_t i = at + 8; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i);
    }
    return s;
}

TEST(DockyardCommandStream, WalkChecksEveryRecordHeader)
{
    // On failure, records counts those accepted before the bad one, and faultOffset is where the
    // bad one starts.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        DockyardReturn result;
        size_t records;
        size_t faultOffset;
    };
    std::vector<uint8_t> truncatedHeader = stream({{0x10000, 16}});
    truncatedHeader.resize(20);  // four bytes of a second header
    std::vector<uint8_t> pastEnd = stream({{0x10002, 16}, {0x10003, 48}});
    // The second record starts at 16 and claims 48 bytes, so it would end at 64, but only 40
    // remain.
    pastEnd.resize(40);
    std::vector<uint8_t> tooSmall = stream({{0x10002, 16}});
    const uint32_t four = 4;
    // Growing to 24 adds a zeroed header at 16; its size word, at 20, is then set to 4, less than
    // the header's own eight bytes.
    tooSmall.resize(24);
    std::memcpy(tooSmall.data() + 20, &four, 4);
    const Case cases[] = {
        {"empty stream", {}, kDockyardSuccess, 0, 0},
        {"two records", stream({{0x10000, 16}, {0x10003, 48}}), kDockyardSuccess, 2, 0},
        {"header cut short", truncatedHeader, kDockyardReturnBadArgument, 1, 16},
        {"record past the end", pastEnd, kDockyardReturnBadArgument, 1, 16},
        {"size below the header", tooSmall, kDockyardReturnBadArgument, 1, 16},
    };
    for (const Case& c : cases) {
        std::vector<DockyardCommandRecord> records;
        size_t fault = 0;
        EXPECT_EQ(DockyardWalkCommandStream(c.bytes, &records, &fault), c.result) << c.name;
        EXPECT_EQ(records.size(), c.records) << c.name;
        if (c.result != kDockyardSuccess) {
            EXPECT_EQ(fault, c.faultOffset) << c.name;
        }
    }
}

TEST(DockyardSubmission, KeepsACheckedCopyAndFinishesOnce)
{
    Ref<DockyardKernelService> k = DockyardKernelService::create();
    DockyardKernelAllocation a = k->registerAllocation(4096);
    std::vector<uint8_t> bytes = stream({{0x10000, 24}, {0x10002, 16}});
    int calls = 0;
    DockyardReturn seen = kDockyardSuccess;
    uint64_t id = 0;
    ASSERT_EQ(k->submit(bytes, std::vector<uint32_t>{a.kernelId},
                        [&](uint64_t, DockyardReturn status) {
                            ++calls;
                            seen = status;
                        },
                        &id),
              kDockyardSuccess);
    bytes[8] ^= 0xFF;  // the kernel keeps its own copy
    std::optional<DockyardSubmission> s = k->submission(id);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->records.size(), 2u);
    EXPECT_EQ(s->records[1].type, 0x10002u);
    EXPECT_EQ(s->records[1].offset, 24u);
    // The filler put 8 at offset 8. The caller's byte is 0xF7 after the flip, so reading 8 proves
    // the copy.
    EXPECT_EQ(s->recordBytes(s->records[0])[8], 8);
    EXPECT_EQ(s->state, DockyardSubmission::State::Pending);

    // The first outcome wins: after the fault, completing returns false, and neither the handler
    // nor the state changes again.
    EXPECT_TRUE(k->faultSubmission(id, kDockyardReturnTimeout));
    EXPECT_FALSE(k->completeSubmission(id));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, kDockyardReturnTimeout);
    EXPECT_EQ(k->submission(id)->state, DockyardSubmission::State::Faulted);

    // Refused: a malformed stream, an allocation that is not live, an injected failure. None is kept.
    int refusedCalls = 0;
    auto handler = [&](uint64_t, DockyardReturn) { ++refusedCalls; };
    std::vector<uint8_t> bad = stream({{0x10000, 24}});
    // The header still claims 24 bytes while 20 are left.
    bad.resize(20);
    EXPECT_EQ(k->submit(bad, {}, handler), kDockyardReturnBadArgument);
    const uint32_t freed = a.kernelId;
    k->unregisterAllocation(freed);
    EXPECT_EQ(k->submit(stream({{0x10000, 8}}), std::vector<uint32_t>{freed}, handler), kDockyardReturnNotFound);
    // The stream is well formed and names no allocations, so the injected error is the only cause
    // for refusal.
    k->failNextSubmission(kDockyardReturnNoMemory);
    EXPECT_EQ(k->submit(stream({{0x10000, 8}}), {}, handler), kDockyardReturnNoMemory);
    // The one left is the faulted submission, which stays listed after it has finished.
    EXPECT_EQ(k->submissions().size(), 1u);
    EXPECT_EQ(refusedCalls, 0);
}

TEST(DockyardKernelAllocations, IdentifiersAndDescriptionsPerService)
{
    Ref<DockyardKernelService> one = DockyardKernelService::create();
    Ref<DockyardKernelService> two = DockyardKernelService::create();
    DockyardKernelAllocation a = one->registerAllocation(65536);
    EXPECT_NE(a.kernelId, 0u);
    EXPECT_TRUE(one->allocationIsLive(a.kernelId));
    EXPECT_FALSE(two->allocationIsLive(a.kernelId));  // each kernel service has its own table
    ASSERT_TRUE(a.description);
    uint64_t length = 0;
    // The allocation's length sits in the description as eight bytes at offset 8.
    std::memcpy(&length, a.description->bytes + 8, 8);
    EXPECT_EQ(length, 65536u);
    const uint64_t group = one->createResourceGroup();
    EXPECT_EQ(one->updateResourceGroup(group, std::vector<uint32_t>{a.kernelId}, {}), kDockyardSuccess);
    EXPECT_EQ(one->updateResourceGroup(group + 100, {}, {}), kDockyardReturnBadArgument);
    one->unregisterAllocation(a.kernelId);
    // Unregistering also takes the allocation out of the group, with no further group update.
    EXPECT_TRUE(one->resourceGroupResidentCounts(group).empty());
    EXPECT_EQ(one->liveAllocationCount(), 0u);
}

}  // namespace
