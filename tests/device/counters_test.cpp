// Timestamp counters: the counter set, sample buffers, counter heaps and the encoders' sample indices.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "device/tarna_kln_counters.h"
#include "device_fixture.h"

namespace TarnTest {
namespace {

// Checks the driver's timestamp counters from the device down to the records that encoders sample
// through. A fixture gives each test a fresh device, and the tests build sample buffers or counter
// heaps from it, compare refusals by their exact error text, and read contents back through range
// resolves. Later tests turn pass descriptors and direct encoder calls into sampling records,
// which hold a storage buffer and 32-bit sample indices. Several checks count messages in the
// shared system log, so those tests clear it before the calls they count.
constexpr uint64_t no = KLNCounterDontSample;
// The 32-bit mark held by records for "no sample here". Callers pass the 64-bit `no` instead, so
// expectations on records use this one and arguments use the other.
constexpr uint32_t none = Tarn::kCounterSampleIndexNone;

class CounterTest : public DeviceTest {
protected:
    // The base set-up runs before the device is created. A failed assertion here is fatal, so
    // googletest skips the test body and no test dereferences a null device.
    void SetUp() override
    {
        DeviceTest::SetUp();
        device = createDevice();
        ASSERT_TRUE(device);
    }
    // Counts error-level entries that contain the text, adding each comparison's bool as 0 or 1.
    // The count covers everything since the last SysLogClear, so exact counts hold only when a
    // test clears the log first.
    static size_t logged(const std::string& text)
    {
        size_t n = 0;
        for (const SysLogEntry& e : SysLogEntries()) n += e.level == SysLogLevel::Error && e.message.find(text) != std::string::npos;
        return n;
    }
    // A valid request apart from the sample count, which is passed through unchecked so that tests
    // can ask for refused sizes too.
    KLNCounterSampleBufferDescriptor descriptor(uint64_t samples) const
    {
        KLNCounterSampleBufferDescriptor d;
        d.counterSet = device->counterSets().front();
        d.sampleCount = samples;
        d.label = "samples";
        return d;
    }
    // The two sizes differ so that one index can be valid in the first buffer and past the end of
    // the second: 6 fits eight samples but not four. Creation errors are dropped, so callers must
    // check both references before use.
    std::pair<Ref<TarnKLNCounterSampleBuffer>, Ref<TarnKLNCounterSampleBuffer>> eightAndFourSampleBuffers() const
    {
        return {device->newCounterSampleBufferWithDescriptor_error(descriptor(8), nullptr),
                device->newCounterSampleBufferWithDescriptor_error(descriptor(4), nullptr)};
    }
    Ref<TarnSorrelFamilyDevice> device;
};

TEST_F(CounterTest, TheDeviceOffersOneTimestampCounter)
{
    const std::vector<Ref<KLNCounterSet>> sets = device->counterSets();
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0]->name(), "timestamp");
    ASSERT_EQ(sets[0]->counters().size(), 1u);
    EXPECT_EQ(sets[0]->counters()[0]->name(), "GPUTimestamp");
    EXPECT_TRUE(device->supportsCounterSampling(0));
    for (uint64_t p : {1, 2, 4, 100}) EXPECT_FALSE(device->supportsCounterSampling(p)) << p;
    EXPECT_EQ(device->queryTimestampFrequency(), 24000000u);
    // The two start values differ, so a call that wrote neither of them would fail the comparison
    // below.
    uint64_t cpu = 0, gpu = 1;
    device->sampleTimestamps_gpuTimestamp(&cpu, &gpu);
    EXPECT_EQ(cpu, gpu);
    const SysDictionary limits = device->counterSampleBufferLimits();
    EXPECT_EQ(limits.size(), 3u);
    EXPECT_EQ(device->sizeOfCounterHeapEntry(1), 8u);
    // Capture starts after the valid query for type 1, so the text compared below comes from the
    // refused type alone. That refusal is reported as a size of 0 plus a line on stderr.
    testing::internal::CaptureStderr();
    EXPECT_EQ(device->sizeOfCounterHeapEntry(2), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Tarn: KLNCounterHeap: Only timestamp counter heaps are currently supported.\n");
}

TEST_F(CounterTest, SampleBufferValidation)
{
    const Ref<KLNCounterSet> timestamp = device->counterSets().front();
    // Builds counter sets that did not come from the device. Validation goes by names and counter
    // count, so each bad set below differs from the device's own in one respect only.
    auto set = [](const char* name, std::vector<const char*> counters) {
        std::vector<Ref<KLNCounter>> c;
        for (const char* n : counters) c.push_back(makeRef<KLNCounter>(n, ""));
        return makeRef<KLNCounterSet>(name, "", std::move(c));
    };
    struct Case {
        const char* name;
        Ref<KLNCounterSet> counterSet;
        uint64_t samples;
        int64_t code;
        std::string message;  // empty: made
    };
    // A sample takes 8 bytes, so 4096 samples fill the 32768-byte maximum and 4097 need 32776.
    // With 1 << 61 samples the product is 2^64, which wraps to 0 in 64 bits; the expected message
    // shows the largest 64-bit value instead, so the length must saturate rather than wrap.
    const Case cases[] = {
        {"4096 samples", timestamp, 4096, 0, ""},
        {"1 sample", timestamp, 1, 0, ""},
        {"4097 samples", timestamp, 4097, 1, "Invalid sample buffer length: 32776 B. Expected range: 8 -> 32768"},
        {"no samples", timestamp, 0, 1, "Invalid sample buffer length: 0 B. Expected range: 8 -> 32768"},
        {"samples whose length wraps", timestamp, 1ull << 61, 1,
         "Invalid sample buffer length: 18446744073709551615 B. Expected range: 8 -> 32768"},
        {"two counters", set("timestamp", {"GPUTimestamp", "GPUTimestamp"}), 8, 1,
         "Invalid counter set size. Expecting 1 counter"},
        {"other set", set("statistics", {"GPUTimestamp"}), 8, 1,
         "Invalid counter set name. Expecting: timestamp. Found: statistics"},
        {"other counter", set("timestamp", {"Cycles"}), 8, 1, "Invalid counter name. Expecting: GPUTimestamp. Found: Cycles"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KLNCounterSampleBufferDescriptor d = descriptor(c.samples);
        d.counterSet = c.counterSet;
        // The error starts out set, so a successful creation has to clear it and a refusal has to
        // replace it. Starting from null would hide a creation that leaves the caller's error
        // untouched.
        Ref<KLNError> error = KLNError::errorWithDomain_code_description("stale", 9, "stale");
        Ref<TarnKLNCounterSampleBuffer> b = device->newCounterSampleBufferWithDescriptor_error(d, &error);
        if (c.message.empty()) {
            ASSERT_TRUE(b);
            EXPECT_FALSE(error);
            EXPECT_EQ(b->sampleCount(), c.samples);
            EXPECT_EQ(b->buffer()->length(), c.samples * 8);
            EXPECT_EQ(b->label(), "samples");
            continue;
        }
        EXPECT_FALSE(b);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), "KLNCounterErrorDomain");
        EXPECT_EQ(error->code(), c.code);
        EXPECT_EQ(error->localizedDescription(), c.message);
    }
    // Creation by byte length can also break the alignment rule, which a sample count cannot. The
    // inputs fix which message wins when two rules are broken: 4 is below the minimum and
    // unaligned but reports alignment, while 32769 is too long and unaligned but reports the
    // range.
    const std::pair<uint64_t, const char*> lengths[] = {
        {12, "Invalid sample buffer length: 12 B. Length must be aligned to 8 B"},
        {4, "Invalid sample buffer length: 4 B. Length must be aligned to 8 B"},
        {32769, "Invalid sample buffer length: 32769 B. Expected range: 8 -> 32768"},
    };
    for (const auto& [length, message] : lengths) {
        Ref<KLNError> error;
        EXPECT_FALSE(device->newCounterSampleBufferWithLength_label_error(length, "x", &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->localizedDescription(), message);
    }
    // A caller may pass no error slot; 64 bytes is a valid length, room for eight samples.
    EXPECT_TRUE(device->newCounterSampleBufferWithLength_label_error(64, "x", nullptr));
}

TEST_F(CounterTest, ResolvingSampleRanges)
{
    Ref<TarnKLNCounterSampleBuffer> b = device->newCounterSampleBufferWithDescriptor_error(descriptor(4096), nullptr);
    ASSERT_TRUE(b);
    auto* samples = static_cast<uint64_t*>(b->buffer()->contents());
    // Each sample holds its own index plus 0x1000, so the first resolved value tells which
    // location the copy began at.
    for (uint64_t i = 0; i < 4096; ++i) samples[i] = 0x1000 + i;
    struct Case {
        uint64_t location, length;
        bool resolves;
    };
    // A range must be non-empty and end at or before sample 4096: 4090 + 6 just fits, 4090 + 7
    // does not. The two ranges using ~0 have ends that wrap, 1 + (2^64 - 1) to 0 and (2^64 - 1) +
    // 2 to 1, so a plain check of the sum against the count would let them through.
    const Case cases[] = {{10, 0, false}, {4090, 6, true}, {4090, 7, false}, {0, 4096, true},
                          {1, ~0ull, false}, {~0ull, 2, false}, {4096, 1, false}};
    for (const Case& c : cases) {
        Ref<KLNData> data = b->resolveCounterRange({c.location, c.length});
        ASSERT_EQ(bool(data), c.resolves) << c.location << "+" << c.length;
        if (!data) continue;
        ASSERT_EQ(data->length(), c.length * 8);
        uint64_t first;
        std::memcpy(&first, data->bytes(), 8);
        EXPECT_EQ(first, 0x1000 + c.location);
    }
}

TEST_F(CounterTest, CounterHeaps)
{
    struct Case {
        uint64_t entries;
        const char* message;  // null: made
    };
    // Limits are stated in entries, not bytes. For 1 << 62 entries the byte size would be 2^65 and
    // wrap to 0, so the expected text shows the requested count itself being compared with 4096.
    const Case cases[] = {{4096, nullptr},
                          {4097, "Requested Heap size is too large (requested 4097 max is 4096)"},
                          {0, "Heap size cannot be 0"},
                          {1ull << 62, "Requested Heap size is too large (requested 4611686018427387904 max is 4096)"}};
    for (const Case& c : cases) {
        // The type keeps its default, which the device accepts as a timestamp heap; only the entry
        // count varies here.
        KLN4CounterHeapDescriptor d;
        d.entryCount = c.entries;
        Ref<KLNError> error;
        testing::internal::CaptureStderr();
        Ref<TarnTimestampCounterHeap> h = device->newCounterHeapWithDescriptor_error(d, &error);
        // The capture is ended before the branches, since the `continue` for a made heap would
        // otherwise leave it open when the next round starts another.
        const std::string err = testing::internal::GetCapturedStderr();
        if (!c.message) {
            ASSERT_TRUE(h);
            // 4096 entries of 8 bytes each.
            EXPECT_EQ(h->heap_backing()->length(), 32768u);
            EXPECT_EQ(h->type(), 1);
            continue;
        }
        EXPECT_FALSE(h);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), "KLNTimestampCounterHeapDomain");
        EXPECT_EQ(error->code(), 1);
        EXPECT_EQ(error->localizedDescription(), c.message);
        EXPECT_EQ(err, "Tarn: KLNCounterHeap: Invalid heap size requested.\n");
    }
    // The entry count is valid, so only the type can cause the refusal. It comes with a different
    // error domain from the size errors above.
    KLN4CounterHeapDescriptor other;
    other.type = 3;
    other.entryCount = 8;
    Ref<KLNError> error;
    EXPECT_FALSE(device->newCounterHeapWithDescriptor_error(other, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "KLNCounterHeapDomain");
    EXPECT_EQ(error->localizedDescription(), "Type must be KLNCounterHeapTypeTimestamp");
}

TEST_F(CounterTest, HeapEntriesAreFilledInvalidatedAndResolved)
{
    KLN4CounterHeapDescriptor d;
    d.entryCount = 6;
    Ref<TarnTimestampCounterHeap> h = device->newCounterHeapWithDescriptor_error(d, nullptr);
    ASSERT_TRUE(h);
    h->setLabel("heap");
    EXPECT_EQ(h->label(), "heap");
    // A non-zero fill makes the invalidated entries, which read back as zero, stand out from the
    // untouched ones.
    h->fillWithByte(0xAB);
    h->invalidateCounterRange({2, 2});
    h->invalidateCounterRange({5, 100});  // cut at the end
    h->invalidateCounterRange({6, 1});    // starts at the end: nothing
    Ref<KLNData> all = h->resolveCounterRange({0, 6});
    ASSERT_TRUE(all);
    const uint8_t* p = all->bytes();
    // Six entries make 48 bytes. Entries 2 and 3 cover bytes 16 to 31 and entry 5 covers bytes 40
    // to 47, so those are zero and the rest keep the fill.
    for (size_t i = 0; i < 48; ++i) EXPECT_EQ(p[i], (i >= 16 && i < 32) || i >= 40 ? 0x00 : 0xAB) << i;
    // Resolving does not cut a range as invalidating does: entries 5 and 6 run one past the end,
    // so the whole request is refused. An empty range is refused as well.
    EXPECT_FALSE(h->resolveCounterRange({5, 2}));
    EXPECT_FALSE(h->resolveCounterRange({0, 0}));
}

TEST_F(CounterTest, SampleIndicesAndStorage)
{
    Ref<TarnKLNCounterSampleBuffer> b = device->newCounterSampleBufferWithDescriptor_error(descriptor(16), nullptr);
    ASSERT_TRUE(b);
    SysLogClear();
    // The index is passed by reference and may be rewritten. With sixteen samples 15 is the last
    // valid index; 16 is refused, logged and turned into the "none" mark, whereas an index that
    // already is "none" is refused without a log entry, as it is an ordinary way to ask for no
    // sample.
    uint32_t inside = 15, past = 16, unset = none;
    EXPECT_TRUE(Tarn::validateSampleIndex(b.get(), inside));
    EXPECT_EQ(inside, 15u);
    EXPECT_FALSE(Tarn::validateSampleIndex(b.get(), unset));
    EXPECT_EQ(logged("Invalid sample index"), 0u);
    EXPECT_FALSE(Tarn::validateSampleIndex(b.get(), past));
    EXPECT_EQ(past, Tarn::kCounterSampleIndexNone);
    EXPECT_EQ(logged("tarna_kln_counters:"), 1u);
    EXPECT_EQ(logged(":validateSampleIndex: *** Invalid sample index: 16 > 16\n"), 1u);

    Tarn::RenderCounterSamplingContextGen1 render;
    EXPECT_EQ(render.startOfVertex, 0xFFFFFFFFu);
    EXPECT_TRUE(Tarn::setCounterSampleBuffer(render, b.get()));
    EXPECT_EQ(render.storage, b->buffer());
    // An object of an unrelated class shows that the type is checked at run time. The refusal must
    // leave the storage adopted just before it in place.
    Ref<KLNData> notASampleBuffer = KLNData::dataWithBytes("x", 1);
    EXPECT_FALSE(Tarn::setCounterSampleBuffer(render, notASampleBuffer.get()));
    EXPECT_EQ(render.storage, b->buffer());
    EXPECT_EQ(logged(":setCounterSampleBuffer: *** Error, counter sample buffer is not of type TarnKLNCounterSampleBuffer\n"), 1u);
}

TEST_F(CounterTest, PassDescriptorsBecomeSamplingRecords)
{
    const auto [a, b] = eightAndFourSampleBuffers();
    ASSERT_TRUE(a && b);
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, KLNPassSampleBufferAttachment>> attachments;
        TarnBuffer* storage;
        uint32_t start, end;
    };
    // Attachments are applied in index order, and each one with a buffer replaces both indices,
    // even with "none". Storage changes only if at least one new index is valid. In the override
    // case the record goes from (a, 1, 7) to (b, none, 2), so the earlier start of 1 does not
    // survive; in the case with index 9, both indices end as "none" while storage stays with the
    // first buffer.
    const std::vector<Case> cases = {
        {"none", {}, nullptr, none, none},
        {"one", {{0, {a.get(), 1, 7}}}, a->buffer(), 1, 7},
        {"a later attachment overrides", {{0, {a.get(), 1, 7}}, {3, {b.get(), no, 2}}}, b->buffer(), none, 2},
        {"an index past its buffer is dropped", {{1, {b.get(), 3, 6}}}, b->buffer(), 3, none},
        {"no valid index keeps the storage of the earlier one", {{0, {a.get(), 0, no}}, {2, {b.get(), 9, no}}},
         a->buffer(), none, none},
        {"attachments without a buffer are skipped", {{0, {a.get(), 2, 3}}, {1, {nullptr, 0, 0}}}, a->buffer(), 2, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KLNComputePassDescriptor compute;
        KLNBlitPassDescriptor blit;
        // The same attachments go into a compute and a blit descriptor, as both kinds of pass must
        // give equal records.
        for (const auto& [i, attachment] : c.attachments) compute.sampleBufferAttachments[i] = blit.sampleBufferAttachments[i] = attachment;
        const Tarn::ComputeCounterSamplingContextGen1 fromCompute(&compute);
        const Tarn::BlitCounterSamplingContextGen1 fromBlit(&blit, nullptr);
        // A braced list of pointers needs a single element type, so this loop compiles only while
        // the compute and blit record names denote the same type.
        for (const auto* r : {&fromCompute, &fromBlit}) {
            EXPECT_EQ(r->storage, c.storage);
            EXPECT_EQ(r->startOfEncoder, c.start);
            EXPECT_EQ(r->endOfEncoder, c.end);
        }
    }
    EXPECT_EQ(Tarn::ComputeCounterSamplingContextGen1(static_cast<const KLNComputePassDescriptor*>(nullptr)).storage, nullptr);

    // Blit passes take the resource-state pass's attachments after their own.
    KLNBlitPassDescriptor blit;
    // The blit attachment sits at index 3 and the resource-state one at index 0, yet the latter
    // wins: order goes by descriptor first and by attachment index only within one. The blit's
    // start of 5 is therefore replaced by "none".
    blit.sampleBufferAttachments[3] = {a.get(), 5, 6};
    KLNResourceStatePassDescriptor resourceState;
    resourceState.sampleBufferAttachments[0] = {b.get(), no, 1};
    const Tarn::BlitCounterSamplingContextGen1 both(&blit, &resourceState);
    EXPECT_EQ(both.storage, b->buffer());
    EXPECT_EQ(both.startOfEncoder, none);
    EXPECT_EQ(both.endOfEncoder, 1u);
    const Tarn::BlitCounterSamplingContextGen1 stateOnly(nullptr, &resourceState);
    EXPECT_EQ(stateOnly.storage, b->buffer());

    // Render passes: four indices per attachment.
    KLNRenderPassDescriptor render;
    // All four indices here are valid for eight samples, but the attachment at index 2 replaces
    // them all. The vertex indices therefore end as "none" rather than 0 and 1, and storage moves
    // because 3 is valid in the second buffer.
    render.sampleBufferAttachments[0] = {a.get(), 0, 1, 2, 3};
    render.sampleBufferAttachments[2] = {b.get(), no, no, 3, 4};
    const Tarn::RenderCounterSamplingContextGen1 pass(&render);
    EXPECT_EQ(pass.storage, b->buffer());
    EXPECT_EQ(pass.startOfVertex, none);
    EXPECT_EQ(pass.endOfVertex, none);
    EXPECT_EQ(pass.startOfFragment, 3u);
    EXPECT_EQ(pass.endOfFragment, none) << "4 is past a four-sample buffer";

    // A sample buffer that is not the driver's is refused before its indices are taken: nothing adopted.
    SysLogClear();
    // Start index 0 would be valid in any non-empty buffer, so a start of "none" below shows that
    // the refusal came before the index was stored. The log was cleared because earlier cases had
    // logged index errors.
    const Ref<KLNCounterSampleBuffer> foreign = KLNCounterSampleBuffer::create();
    KLNComputePassDescriptor compute;
    compute.sampleBufferAttachments[0] = {foreign.get(), 0, no};
    const Tarn::ComputeCounterSamplingContextGen1 refused(&compute);
    EXPECT_EQ(refused.storage, nullptr);
    EXPECT_EQ(refused.startOfEncoder, none);
    EXPECT_EQ(logged("Error, counter sample buffer is not of type TarnKLNCounterSampleBuffer"), 1u);
    EXPECT_EQ(logged("Invalid sample index"), 0u);
}

TEST_F(CounterTest, EncodersSetTheirOwnSampleLocation)
{
    const auto [a, b] = eightAndFourSampleBuffers();
    ASSERT_TRUE(a && b);
    SysLogClear();

    // Start and end of a blit or compute encoder: the second call replaces the first one's indices, and
    // its buffer is adopted only while one index is valid.
    Tarn::ComputeCounterSamplingContextGen1 record;
    EXPECT_TRUE(Tarn::setCounterSampleLocation(record, a.get(), 2, 7));
    EXPECT_EQ(record.storage, a->buffer());
    EXPECT_EQ(record.startOfEncoder, 2u);
    EXPECT_EQ(record.endOfEncoder, 7u);
    EXPECT_TRUE(Tarn::setCounterSampleLocation(record, b.get(), no, 3));
    EXPECT_EQ(record.storage, b->buffer());
    EXPECT_EQ(record.startOfEncoder, none);
    EXPECT_EQ(record.endOfEncoder, 3u);
    // Neither index is valid for eight samples: 8 is one past the last, and 1 << 32 would become
    // 0, a valid index, if it were cut to 32 bits before the check. The call returns false but has
    // already overwritten both indices, so only the storage survives.
    EXPECT_FALSE(Tarn::setCounterSampleLocation(record, a.get(), 8, uint64_t{1} << 32));
    EXPECT_EQ(record.storage, b->buffer()) << "nothing valid: the earlier buffer stays";
    EXPECT_EQ(record.startOfEncoder, none);
    EXPECT_EQ(record.endOfEncoder, none);
    EXPECT_EQ(logged("Invalid sample index: 8 > 8"), 1u);

    // A nil or foreign buffer is refused before any index is taken: the record keeps its location.
    ASSERT_TRUE(Tarn::setCounterSampleLocation(record, b.get(), 1, 2));
    const Ref<KLNCounterSampleBuffer> foreign = KLNCounterSampleBuffer::create();
    // The cast gives both list elements the same pointer type. Clearing the log in each round
    // keeps the expected count at one per refusal. Here false means that nothing changed, unlike
    // the call above where no index was valid.
    for (KLNCounterSampleBuffer* refused : {static_cast<KLNCounterSampleBuffer*>(nullptr), foreign.get()}) {
        SysLogClear();
        EXPECT_FALSE(Tarn::setCounterSampleLocation(record, refused, 0, 3));
        EXPECT_EQ(record.storage, b->buffer());
        EXPECT_EQ(record.startOfEncoder, 1u);
        EXPECT_EQ(record.endOfEncoder, 2u);
        EXPECT_EQ(logged("Error, counter sample buffer is not of type TarnKLNCounterSampleBuffer"), 1u);
    }

    // Vertex and fragment stages of a render encoder.
    Tarn::RenderCounterSamplingContextGen1 render;
    // The result is true although one of the four indices is dropped: a single valid index is
    // enough for the buffer to be adopted.
    EXPECT_TRUE(Tarn::setCounterSampleLocation(render, b.get(), 0, 1, 3, 4));
    EXPECT_EQ(render.storage, b->buffer());
    EXPECT_EQ(render.startOfVertex, 0u);
    EXPECT_EQ(render.endOfVertex, 1u);
    EXPECT_EQ(render.startOfFragment, 3u);
    EXPECT_EQ(render.endOfFragment, none) << "4 is past a four-sample buffer";

    // A null descriptor gives no function table. This check needs only the fixture's device and
    // does not depend on the records above.
    EXPECT_EQ(device->newVisibleFunctionTableWithDescriptor(nullptr), nullptr);
}

}  // namespace
}  // namespace TarnTest
