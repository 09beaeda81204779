// The program-info ring of the sampled encoders and the classic sampled render encoder: records of the
// pass's programs and of every draw's program stages.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "device/tarn_device.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "programs/background_object_program_variant.h"
#include "programs/end_of_tile_program_variant.h"
#include "programs/variants/user_program_variants.h"
#include "render/render_sampled_encoders.h"
#include "render/tarn_render_pipeline.h"
#include "render/tarn_render_pipeline_state.h"
#include "programs/state_loader_programs_tracker.h"
#include "submission/tarna_program_info_ring.h"
#include "texture/tarna_texture.h"
#include "tests/render/framebuffer_compiler_fixture.h"
#include "tests/submission/klnnext_fixture.h"
#include "render/tarna_render_context_klnnext.h"
#include "platform/kiln/program_address_table.h"

namespace TarnTest {
namespace {

using Record = Tarn::ProgramInfoRecordLayout;

// Gives the record as 32-bit words in host byte order. memcpy does the reading because a record is
// a plain byte pointer with no promised alignment. The callers compare the result with lists of
// six words, so the record has to be 24 bytes; a kSize that is no multiple of 4 would make the
// copy run past the vector.
std::vector<uint32_t> words(const uint8_t* record)
{
    std::vector<uint32_t> w(Record::kSize / 4);
    std::memcpy(w.data(), record, Record::kSize);
    return w;
}

// Words of a record by hand: kind | A << 8, B, start (low, high), end (low, high); A and B arranged by
// who hands out the sampling ids; pass-level records carry -1 (or all ones in A) for the invocation.
TEST(ProgramInfoRing, RecordWordsAndWrap)
{
    // The two arrangements differ in what sits above the kind byte. With device ids the first word
    // is 0x123456 << 8 | 1 = 0x12345601 and the invocation 5 stands alone in the second. With
    // encoder ids the first word is 5 << 8 | 2 = 0x502 and the sampling id stands alone. Kinds 100
    // and 101 show up as the low bytes 0x64 and 0x65.
    struct Case {
        const char* name;
        bool deviceIds, passLevel;
        uint32_t kind;
        std::vector<uint32_t> expected;
    };
    // Sampling id 0x123456, invocation 5, program at 0x12_3456_7800 of 0x100 bytes.
    const Case cases[] = {
        {"vertex, device ids", true, false, 1, {0x12345601, 5, 0x34567800, 0x12, 0x34567900, 0x12}},
        {"background, device ids", true, true, 100, {0x12345664, 0xFFFFFFFF, 0x34567800, 0x12, 0x34567900, 0x12}},
        {"fragment, encoder ids", false, false, 2, {0x00000502, 0x123456, 0x34567800, 0x12, 0x34567900, 0x12}},
        {"end of tile, encoder ids", false, true, 101, {0xFFFFFF65, 0x123456, 0x34567800, 0x12, 0x34567900, 0x12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The ring starts at index 1 of 2, its last slot, so a single write checks two things: the
        // record lands one record size into the buffer, and the index then goes back to 0 instead
        // of 2.
        uint8_t buffer[Record::kSize * 2] = {};
        Tarn::ProgramInfoRing ring{buffer, 2, 1, 5, 0x123456, c.deviceIds};
        ASSERT_TRUE(ring.write(c.kind, 0x1234567800ull, 0x100, c.passLevel));
        EXPECT_EQ(words(buffer + Record::kSize), c.expected);
        EXPECT_EQ(ring.index, 0u);  // wrapped
    }
    // A ring of capacity 0 (or without records) records nothing.
    uint8_t buffer[Record::kSize];
    // The filler byte makes a stray write visible: a refused write has to leave every byte at
    // 0xAB.
    std::memset(buffer, 0xAB, sizeof buffer);
    // The rings are copied out of the list because write changes the ring and the elements of an
    // initializer list are const. The second ring has room for 4 records but a null pointer, so
    // write has to test the pointer as well as the capacity before it stores anything.
    for (Tarn::ProgramInfoRing ring : {Tarn::ProgramInfoRing{buffer, 0}, Tarn::ProgramInfoRing{nullptr, 4}}) {
        EXPECT_FALSE(ring.write(1, 0x1000, 0x10, false));
        EXPECT_EQ(ring.index, 0u);
    }
    for (uint8_t b : buffer) EXPECT_EQ(b, 0xAB);
}

// Draining a state-load program tracker: per record in order an entry (address, size, a new identifier
// from the device's counter, the kind's label or the override) and a binary with a copy of its bytes and
// its debug identifier under that label; a kind without a label goes under ""; the count goes to 0.
class ProgramsTrackerDrainTest : public SubmissionTest {};

TEST_F(ProgramsTrackerDrainTest, EntriesAndBinariesInRecordOrder)
{
    // The tracker's records carry the address of the program's bytes in host memory. The first
    // record covers bytes 1 to 4 and the second bytes 5 and 6, so a copy taken with a wrong start
    // or length shows in the comparison below.
    const uint8_t code[6] = {1, 2, 3, 4, 5, 6};
    struct Case {
        const char* override;
        std::vector<std::string> types;
    };
    // Kinds 0 and 20 have the labels "vertex-sl" and "das-sl", and kind 21 has none. An override
    // replaces the label for all three records, the unlabelled kind included.
    const Case cases[] = {{nullptr, {"vertex-sl", "das-sl", ""}}, {"driver-x", {"driver-x", "driver-x", "driver-x"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.override ? c.override : "kind labels");
        Tarn::StateLoaderProgramsTracker tracker(core);
        tracker.append({0, 0x1000, reinterpret_cast<uint64_t>(code), 4, 7});
        tracker.append({20, 0x2000, reinterpret_cast<uint64_t>(code + 4), 2, 8});
        // A null byte address with size 0 is a valid record: it still gets an entry, an identifier
        // and a binary, and nothing is read for it.
        tracker.append({21, 0x3000, 0, 0, 9});
        // Read before the drain, since the drain takes one identifier per record from this
        // counter. The entries are then expected to hold firstId, firstId + 1 and firstId + 2,
        // which works as long as nothing else draws from the counter in between.
        const uint64_t firstId = core->_nextUniqueId.load();
        KLNProgramAddressTableMappedBinaries entries;
        _KLNProgramAddressTable::InternalMappings binaries;
        Tarn::appendTrackedProgramAddressTables(tracker, entries, binaries, c.override);
        EXPECT_EQ(tracker.count, 0u);
        ASSERT_EQ(entries.size(), 3u);
        const uint64_t addresses[] = {0x1000, 0x2000, 0x3000}, sizes[] = {4, 2, 0};
        for (size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(entries[i]->type(), c.types[i]);
            EXPECT_EQ(entries[i]->mappedAddress(), addresses[i]);
            EXPECT_EQ(entries[i]->mappedSize(), sizes[i]);
            EXPECT_EQ(entries[i]->binaryUniqueId(), firstId + i);
        }
        // Indexing the map inserts an empty list for a label that is absent, so the emptiness
        // check has to come before the first element is read. Such an inserted list adds nothing
        // to the total counted below.
        const std::vector<Ref<_KLNPipelineStateBinary>>& first = binaries[c.types[0]];
        ASSERT_FALSE(first.empty());
        EXPECT_EQ(first[0]->binary(), (std::vector<uint8_t>{1, 2, 3, 4}));
        EXPECT_EQ(first[0]->uniqueIdentifier(), firstId);
        EXPECT_EQ(first[0]->debugIdentifier(), 7u);
        // The total is taken over all lists because the grouping depends on the case: three lists
        // of one binary with the kinds' labels, one list of three with the override.
        size_t total = 0;
        for (const auto& [label, list] : binaries) total += list.size();
        EXPECT_EQ(total, 3u);
    }
}

// Holds one open command buffer and sampled encoder at a time, the memory their ring writes to,
// and hand-built pipelines whose programs the tests can name. A pipeline borrows its variants, so
// the fixture owns them and has to outlive every pipeline that points at them. Tests that open
// more than once end and commit the previous pair first, then refill the ring.
class SampledRenderTest : public SubmissionTest {
protected:
    void SetUp() override
    {
        SubmissionTest::SetUp();
        // A fatal failure in the base SetUp returns from that method alone, so it has to be asked
        // for here before core is used.
        if (HasFatalFailure()) return;
        compiler.install(SubmissionTest::core);
        pass.renderTargetWidth = 64;
        pass.renderTargetHeight = 32;
        std::memset(ring, 0xAB, sizeof ring);
    }
    // The order matters: the encoder is ended before its command buffer is committed, both are
    // released before the pipelines, and the pipelines go before the variants they point to. A
    // test that has ended its encoder itself sets the member to null, so that it is not ended
    // again here.
    void TearDown() override
    {
        if (encoder) encoder->endEncoding();
        if (cb) cb->commit();
        encoder = nullptr;
        cb = nullptr;
        pipeline = nullptr;
        pipelines.clear();
        variants.clear();
        SubmissionTest::TearDown();
    }
    TarnSorrelFamilySampledRenderContext* open(uint64_t capacity, bool capture = false)
    {
        cb = newCommandBuffer();
        // Set before the encoder is created, so that the encoder finds the capture choice already
        // made when it is initialised and lists the pass's own programs too.
        cb->_captureProgramAddressTable = capture;
        // The framebuffer argument is null and the sub-encoder index 0, the form of an encoder
        // that stands on its own; the tests then find the framebuffer it uses through _impl. adopt
        // takes over the reference that alloc and init give, without adding another.
        encoder = Ref<TarnSorrelFamilySampledRenderContext>::adopt(
            TarnSorrelFamilySampledRenderContext::alloc()
                ->initWithCommandBuffer_descriptor_subEncoderIndex_framebuffer_programInfoBuffer_capacity(cb.get(), &pass, 0, nullptr,
                                                                                                         ring, capacity));
        // The pointer is borrowed from the member and lasts until the next open or until the
        // member is cleared. It is null when initialisation failed, which callers check.
        return encoder.get();
    }
    // A canned reply of `bytes` code bytes (with the tables of a mesh function when asked).
    const TKCDeserializedReply& reply(size_t bytes, bool mesh = false)
    {
        TKCCannedProgram p;
        p.code = std::vector<uint8_t>(bytes, 3);
        if (mesh) p.meshTable = TKCTableFields{};
        // The image is kept for the life of the fixture. When the outer vector grows, the inner
        // vectors are moved and their bytes stay where they are, so pointers into an earlier image
        // remain valid.
        images.push_back(TarnCompilerCoreService::buildReplyImage(p, "f", {}, {}));
        // Held through a unique_ptr so that the reference handed back survives later calls:
        // growing the vector moves the pointers, not the replies.
        parsed.push_back(std::make_unique<TKCDeserializedReply>());
        EXPECT_TRUE(parsed.back()->deserialize(images.back().data(), images.back().size()));
        return *parsed.back();
    }
    // A pipeline object whose core has only a vertex and a fragment variant.
    void makePipeline()
    {
        // The vertex program gets 256 bytes of code and the fragment program 128, so a record or
        // table entry that mixes up the two stages shows a wrong size as well as a wrong address.
        const TKCDeserializedReply& rv = reply(256);
        auto v = std::make_unique<Tarn::HAL300::VertexProgramVariant>(*device->_impl, rv, "f", Tarn::ProgramBindingRemap(rv, 2, false),
                                                                      nullptr, Tarn::VsStateConfigGen3(rv), false, nullptr, false);
        const TKCDeserializedReply& rf = reply(128);
        Tarn::FragmentProgramKey key;
        auto f = std::make_unique<Tarn::HAL300::FragmentProgramVariant>(*device->_impl, rf, "f", Tarn::ProgramBindingRemap(rf, 2, false),
                                                                        key, nullptr, nullptr);
        auto d = makeRef<KLNRenderPipelineDescriptor>();
        pipeline = Ref<TarnSorrelFamilyRenderPipeline>::adopt(
            TarnSorrelFamilyRenderPipeline::alloc()->initWithDevice_pipelineStateDescriptor(device.get(), d.get()));
        // The ASSERT forms of gtest return from the enclosing function without a value, so this
        // method has to return void.
        ASSERT_TRUE(pipeline);
        // The pipeline gets plain pointers and no ownership. Moving the unique_ptrs into
        // `variants` afterwards does not move the objects, so these pointers and the `vertex` and
        // `fragment` members stay good until TearDown clears the list.
        pipeline->_impl.vertex_variant = v.get();
        pipeline->_impl.fragment_variant = f.get();
        vertex = v.get();
        fragment = f.get();
        variants.push_back(std::move(v));
        variants.push_back(std::move(f));
    }
    // A pipeline object whose core has the stages of `stages` (bits: 1 vertex, 2 fragment, 4 tile, 8
    // object, 16 mesh), each a variant of its own with code of a size of its own; the variants go into
    // `stage`. Any program stands for the tile program here.
    TarnSorrelFamilyRenderPipeline* makeStagePipeline(uint32_t stages)
    {
        // All five variants are built whatever `stages` says; the bits decide further down which
        // of them the pipeline is told about. The slot numbers equal the bit numbers: 0 vertex, 1
        // fragment, 2 tile, 3 object, 4 mesh.
        const TKCDeserializedReply& rv = reply(256);
        stage[0] = std::make_unique<Tarn::HAL300::VertexProgramVariant>(*device->_impl, rv, "v", Tarn::ProgramBindingRemap(rv, 2, false),
                                                                        nullptr, Tarn::VsStateConfigGen3(rv), false, nullptr, false);
        Tarn::FragmentProgramKey key;
        const TKCDeserializedReply& rf = reply(128);
        stage[1] = std::make_unique<Tarn::HAL300::FragmentProgramVariant>(*device->_impl, rf, "f", Tarn::ProgramBindingRemap(rf, 2, false),
                                                                          key, nullptr, nullptr);
        const TKCDeserializedReply& rt = reply(64);
        stage[2] = std::make_unique<Tarn::HAL300::FragmentProgramVariant>(*device->_impl, rt, "t", Tarn::ProgramBindingRemap(rt, 2, false),
                                                                          key, nullptr, nullptr);
        const TKCDeserializedReply& ro = reply(96);
        stage[3] = std::make_unique<Tarn::HAL300::ObjectProgramVariant>(*device->_impl, ro, "o", Tarn::ProgramBindingRemap(ro, 2, false),
                                                                        nullptr, false, false, nullptr);
        // The mesh variant is the one built from a reply that carries a mesh table, hence the
        // second argument here.
        const TKCDeserializedReply& rm = reply(160, true);
        const Tarn::ProgramBindingRemap meshRemap(rm, 8, false, false, nullptr, false);
        stage[4] = std::make_unique<Tarn::HAL300::MeshProgramVariant>(*device->_impl, rm, "m", meshRemap, nullptr,
                                                                      Tarn::VsStateConfigGen3(rm), false, nullptr);
        auto d = makeRef<KLNRenderPipelineDescriptor>();
        pipelines.push_back(Ref<TarnSorrelFamilyRenderPipeline>::adopt(
            TarnSorrelFamilyRenderPipeline::alloc()->initWithDevice_pipelineStateDescriptor(device.get(), d.get())));
        TarnSorrelFamilyRenderPipeline* p = pipelines.back().get();
        // An ASSERT cannot be used in a method that returns a value, so failure is passed on as
        // null for the test to check.
        if (!p) return nullptr;
        // Turns a stage's bit into its variant or null. For stages 8 | 16 | 2 = 26, bits 1, 3 and
        // 4 are set, so the fragment, object and mesh variants are linked and the vertex and tile
        // pointers become null.
        auto pick = [&](int i) { return (stages >> i) & 1 ? stage[i].get() : nullptr; };
        // The casts down from the common base rely on each slot holding the type built for it
        // above, so the slot order must not change without these lines. A null from pick stays
        // null through the cast.
        p->_impl.vertex_variant = static_cast<Tarn::VertexProgramVariant*>(pick(0));
        p->_impl.fragment_variant = static_cast<Tarn::FragmentProgramVariant*>(pick(1));
        p->_impl.tile_variant = pick(2);
        p->_impl.object_variant = static_cast<Tarn::ObjectProgramVariant*>(pick(3));
        p->_impl.mesh_variant = static_cast<Tarn::MeshProgramVariant*>(pick(4));
        // Moves the ownership on, which leaves the slots of `stage` null. Tests therefore look the
        // variants up through the pipeline's own pointers, and a later call can fill the slots
        // again while earlier pipelines keep their programs.
        for (auto& v : stage) variants.push_back(std::move(v));
        return p;
    }
    // No range check: the buffer has room for eight records, so i has to stay below 8.
    const uint8_t* record(size_t i) const { return ring + i * Record::kSize; }

    StandInCompiler compiler;
    KLNRenderPassDescriptor pass;
    Ref<TarnSorrelFamilyCommandBuffer> cb;
    Ref<TarnSorrelFamilySampledRenderContext> encoder;
    Ref<TarnSorrelFamilyRenderPipeline> pipeline;
    // Collects the pipelines of every makeStagePipeline call in a test, so that an encoder from an
    // earlier case never loses the one it was given.
    std::vector<Ref<TarnSorrelFamilyRenderPipeline>> pipelines;
    // Filled and emptied again within makeStagePipeline; what lasts is its slot order, which the
    // variantOf lists of the tests use as indices.
    std::unique_ptr<Tarn::ProgramVariant> stage[5];
    // Borrowed from `variants`, and set by makePipeline to the programs of its latest pipeline.
    Tarn::ProgramVariant *vertex = nullptr, *fragment = nullptr;
    // Written directly by the encoder's ring. Its eight records match the largest capacity the
    // tests open with; a larger capacity would let the ring write past the end.
    uint8_t ring[Record::kSize * 8];
    std::vector<std::vector<uint8_t>> images;
    std::vector<std::unique_ptr<TKCDeserializedReply>> parsed;
    // The owner of the programs behind both kinds of pipeline. It only grows during a test, so a
    // program's address cannot be reused by a later one.
    std::vector<std::unique_ptr<Tarn::ProgramVariant>> variants;
};

// A draw with only vertex and fragment variants: two records, vertex first, both with the same
// invocation; the next draw's records carry the next invocation.
TEST_F(SampledRenderTest, DrawRecordsVertexThenFragment)
{
    TarnSorrelFamilySampledRenderContext* e = open(8);
    ASSERT_TRUE(e);
    makePipeline();
    // The index is not 0 here, because creating the encoder has already recorded the pass's own
    // programs. Everything below is counted from this position.
    const uint32_t first = e->programInfoRing().index;
    const uint32_t id = e->programInfoRing().samplingId;
    e->setRenderPipelineState(pipeline.get());
    e->drawPrimitives_vertexStart_vertexCount(3, 0, 3);
    e->drawPrimitives_vertexStart_vertexCount(3, 0, 3);
    // Two draws with two stages each give four records. The pass's programs take at most two slots
    // before them, so 2 + 4 = 6 stays below the capacity of 8 and the ring does not wrap.
    ASSERT_EQ(e->programInfoRing().index, first + 4);
    struct Expected {
        uint32_t kind, invocation;
        const Tarn::ProgramVariant* v;
    };
    // The second column is the second word of the record, the invocation. It is shared by the two
    // records of one draw and goes up between draws, not between records.
    const Expected expected[] = {{1, 0, vertex}, {2, 0, fragment}, {1, 1, vertex}, {2, 1, fragment}};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const uint64_t start = expected[i].v->code.allocation.gpuAddress, end = start + expected[i].v->codeSize;
        // The kind takes the low 8 bits, so just 24 bits of the sampling id fit above it: an id of
        // 0x01ABCDEF with kind 2 would give 0xABCDEF02. The end address is the start plus the code
        // size, thus the first byte after the program.
        EXPECT_EQ(words(record(first + i)),
                  (std::vector<uint32_t>{expected[i].kind | (id & 0xFFFFFF) << 8, expected[i].invocation, static_cast<uint32_t>(start),
                                         static_cast<uint32_t>(start >> 32), static_cast<uint32_t>(end),
                                         static_cast<uint32_t>(end >> 32)}));
    }
    // The id in the ring and the id the encoder holds for its own pass have to be the same one, or
    // the records could not be matched with the pass.
    EXPECT_EQ(e->_impl->samplingIdentifier, id);
    EXPECT_TRUE(e->_impl->samplingIdentifierSet);
}

// A draw without a pipeline set writes no record (the draw itself goes on); a ring of capacity 0 takes
// none, neither at creation nor at a draw.
TEST_F(SampledRenderTest, NoRecordWithoutPipelineOrCapacity)
{
    for (uint64_t capacity : {8u, 0u}) {
        SCOPED_TRACE(capacity);
        // Closes what the previous round opened, and does so before the ring memory is filled
        // again, so that nothing the old encoder writes while ending can land in the fresh filler.
        if (encoder) encoder->endEncoding();
        if (cb) cb->commit();
        std::memset(ring, 0xAB, sizeof ring);
        TarnSorrelFamilySampledRenderContext* e = open(capacity);
        ASSERT_TRUE(e);
        // With capacity 8 this counts the pass's programs; with capacity 0 it is 0, so the scan
        // below then covers the whole buffer and also proves that creation wrote nothing.
        const uint32_t first = e->programInfoRing().index;
        e->drawPrimitives_vertexStart_vertexCount(3, 0, 3);
        EXPECT_EQ(e->programInfoRing().index, first);
        // Without a pipeline the draw does not count as an invocation either, so the first draw
        // that has one still gets number 0.
        EXPECT_EQ(e->programInfoRing().invocation, 0u);
        // Starts after the records made at creation. ASSERT ends the test at the first changed
        // byte, where EXPECT could report nearly two hundred of them.
        for (size_t i = first * Record::kSize; i < sizeof ring; ++i) ASSERT_EQ(ring[i], 0xAB) << i;
    }
}

// The pass's load and store programs are recorded at creation, pass-level (invocation -1).
TEST_F(SampledRenderTest, PassProgramsAreRecordedAtCreation)
{
    TarnSorrelFamilySampledRenderContext* e = open(8);
    ASSERT_TRUE(e);
    const Tarn::HAL300::Framebuffer* fb = e->_impl->framebuffer;
    // Built from what the framebuffer really has, background first, since either program may be
    // absent and an absent one takes no slot.
    std::vector<std::pair<uint32_t, const Tarn::ProgramVariant*>> expected;
    if (fb->bgoVariant) expected.emplace_back(100, fb->bgoVariant);
    if (fb->eotVariant) expected.emplace_back(101, fb->eotVariant);
    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(e->programInfoRing().index, expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const std::vector<uint32_t> w = words(record(i));
        EXPECT_EQ(w[0] & 0xFF, expected[i].first);
        EXPECT_EQ(w[1], 0xFFFFFFFFu);
        // Words 2 and 3 are the low and high halves of the start address. The high word is widened
        // before the shift, because shifting a 32-bit value by 32 is undefined.
        EXPECT_EQ(w[2] | uint64_t{w[3]} << 32, expected[i].second->code.allocation.gpuAddress);
    }
}

// Mesh draws, patch draws and tile dispatches sample as draws do: one record per stage the pipeline has,
// in the order tile (3), vertex (1), object (8), mesh (7), fragment (2), all with the call's invocation.
TEST_F(SampledRenderTest, EveryDrawFormRecordsItsStagesInOrder)
{
    using E = TarnSorrelFamilySampledRenderContext;
    // These locals are captured by reference in the calls below, which is fine because the calls
    // run before the test returns.
    const KLNSize one{1, 1, 1}, group{32, 1, 1}, tile{16, 16, 1};
    struct Case {
        const char* name;
        uint32_t stages;
        std::function<void(E*)> call;
        std::vector<uint32_t> kinds;
        std::vector<int> variantOf;  // index into the fixture's `stage` order per record
    };
    // The `kinds` list gives the numbers written in the records and `variantOf` the slot of the
    // program behind each. For stages 8 | 16 | 2 the records are object (kind 8, slot 3), mesh (7,
    // slot 4) and fragment (2, slot 1). The last case uses a plain draw with all five bits set,
    // which shows that the records follow the pipeline's stages and not the form of the call.
    const Case cases[] = {
        {"mesh threadgroups", 8 | 16 | 2,
         [&](E* e) { e->drawMeshThreadgroups_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup(one, group, group); },
         {8, 7, 2}, {3, 4, 1}},
        {"mesh threads", 16 | 2,
         [&](E* e) { e->drawMeshThreads_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup(group, group, group); }, {7, 2}, {4, 1}},
        {"patches", 1 | 2,
         [&](E* e) {
             e->drawPatches_patchStart_patchCount_patchIndexBuffer_patchIndexBufferOffset_instanceCount_baseInstance(3, 0, 1, nullptr, 0, 1,
                                                                                                                    0);
         },
         {1, 2}, {0, 1}},
        {"tile dispatch", 4, [&](E* e) { e->dispatchThreadsPerTile(tile); }, {3}, {2}},
        {"tile dispatch in a region", 4 | 2,
         [&](E* e) { e->dispatchThreadsPerTile_inRegion(tile, KLNRegion{{0, 0, 0}, {16, 16, 1}}); }, {3, 2}, {2, 1}},
        {"every stage", 31, [&](E* e) { e->drawPrimitives_vertexStart_vertexCount(3, 0, 3); }, {3, 1, 8, 7, 2}, {2, 0, 3, 4, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (encoder) encoder->endEncoding();
        if (cb) cb->commit();
        std::memset(ring, 0xAB, sizeof ring);
        E* e = open(8);
        ASSERT_TRUE(e);
        TarnSorrelFamilyRenderPipeline* p = makeStagePipeline(c.stages);
        ASSERT_TRUE(p);
        // Has to follow the slot order of makeStagePipeline, since variantOf indexes this array.
        // It is read from the pipeline because the fixture's `stage` slots are already empty at
        // this point.
        const Tarn::ProgramVariant* byStage[5] = {p->_impl.vertex_variant, p->_impl.fragment_variant, p->_impl.tile_variant,
                                                  p->_impl.object_variant, p->_impl.mesh_variant};
        const uint32_t first = e->programInfoRing().index;
        const uint32_t id = e->programInfoRing().samplingId & 0xFFFFFF;
        e->setRenderPipelineState(p);
        c.call(e);
        // What the call may have reported is dropped: this test is about the records, which are
        // written whether or not the encoder accepts the arguments.
        KLNClearReportedFailures();
        ASSERT_EQ(e->programInfoRing().index, first + c.kinds.size());
        // A fresh encoder is opened for every case, so one call brings the count from 0 to 1,
        // however many records it wrote.
        EXPECT_EQ(e->programInfoRing().invocation, 1u);
        for (size_t i = 0; i < c.kinds.size(); ++i) {
            SCOPED_TRACE(i);
            const Tarn::ProgramVariant* v = byStage[c.variantOf[i]];
            ASSERT_NE(v, nullptr);
            // Rules out an address of 0, with which a record that never got its start address
            // could still match.
            ASSERT_NE(v->code.allocation.gpuAddress, 0u);
            const uint64_t start = v->code.allocation.gpuAddress, end = start + v->codeSize;
            EXPECT_EQ(words(record(first + i)),
                      (std::vector<uint32_t>{c.kinds[i] | id << 8, 0, static_cast<uint32_t>(start), static_cast<uint32_t>(start >> 32),
                                             static_cast<uint32_t>(end), static_cast<uint32_t>(end >> 32)}));
        }
        // The slot after the last record must be untouched. The fullest case uses up to 2 pass
        // records and 5 stage records, which makes this slot 7, the last of eight; one more stage
        // would make the ring wrap.
        EXPECT_EQ(record(first + c.kinds.size())[0], 0xAB);
    }
}

// A client holds the API's encoder: every draw form the sampled encoder samples reaches it through the
// API protocol (the forms taking buffer objects through the render encoder's type), each writing the
// records of its stages with the call's invocation. Sampling id 0x123: kinds 1 (vertex) and 2 (fragment)
// give first words 0x12301 and 0x12302, tile 0x12303, mesh 0x12307. A form the classic encoder does not
// have is reported and records nothing.
TEST_F(SampledRenderTest, EveryDrawFormThroughTheApiRecordsItsStages)
{
    // The classic forms that take index, patch or indirect buffers get null buffers here, which is
    // enough because the records are made from the pipeline and not from the arguments.
    const KLNSize one{1, 1, 1}, group{32, 1, 1}, tile{16, 16, 1};
    const KLNRegion region{{0, 0, 0}, {16, 16, 1}};
    struct Case {
        const char* name;
        uint32_t stages;
        std::function<void(KLNRenderCommandEncoder*, TarnSorrelFamilyRenderContext*)> call;
        std::vector<uint32_t> firstWords;
        std::vector<int> variantOf;  // index into the fixture's `stage` order per record
    };
    // Shared by the cases whose pipeline has stages 1 | 2 = 3. The low byte of each word is the
    // kind and the rest is the id 0x123 stored in the device's counter before each case.
    const std::vector<uint32_t> vf = {0x12301, 0x12302};
    const Case cases[] = {
        {"instances", 3, [](KLNRenderCommandEncoder* a, auto*) { a->drawPrimitives_vertexStart_vertexCount_instanceCount(3, 0, 3, 2); },
         vf, {0, 1}},
        {"instances from a base", 3,
         [](KLNRenderCommandEncoder* a, auto*) { a->drawPrimitives_vertexStart_vertexCount_instanceCount_baseInstance(3, 0, 3, 2, 1); },
         vf, {0, 1}},
        {"indexed", 3,
         [](auto*, TarnSorrelFamilyRenderContext* b) {
             b->drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferOffset(3, 3, 0, nullptr, 0);
         },
         vf, {0, 1}},
        {"indexed instances", 3,
         [](auto*, TarnSorrelFamilyRenderContext* b) {
             b->drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferOffset_instanceCount(3, 3, 0, nullptr, 0, 2);
         },
         vf, {0, 1}},
        {"indexed instances from a base", 3,
         [](auto*, TarnSorrelFamilyRenderContext* b) {
             // The arguments end with instance count 2, base vertex -1 and base instance 1, so the
             // form is also called with a negative base vertex.
             b->drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferOffset_instanceCount_baseVertex_baseInstance(
                 3, 3, 0, nullptr, 0, 2, -1, 1);
         },
         vf, {0, 1}},
        {"indirect", 3,
         [](auto*, TarnSorrelFamilyRenderContext* b) { b->drawPrimitives_indirectBuffer_indirectBufferOffset(3, nullptr, 0); }, vf, {0, 1}},
        {"indexed indirect", 3,
         [](auto*, TarnSorrelFamilyRenderContext* b) {
             b->drawIndexedPrimitives_indexType_indexBuffer_indexBufferOffset_indirectBuffer_indirectBufferOffset(3, 0, nullptr, 0,
                                                                                                                  nullptr, 0);
         },
         vf, {0, 1}},
        {"patches", 3,
         [](auto*, TarnSorrelFamilyRenderContext* b) {
             b->drawPatches_patchStart_patchCount_patchIndexBuffer_patchIndexBufferOffset_instanceCount_baseInstance(3, 0, 1, nullptr, 0, 1,
                                                                                                                    0);
         },
         vf, {0, 1}},
        {"indirect patches", 3,
         [](auto*, TarnSorrelFamilyRenderContext* b) {
             b->drawPatches_patchIndexBuffer_patchIndexBufferOffset_indirectBuffer_indirectBufferOffset(3, nullptr, 0, nullptr, 0);
         },
         vf, {0, 1}},
        {"indexed patches", 3,
         [](auto*, TarnSorrelFamilyRenderContext* b) {
             // After the leading 3 the arguments follow the parts of the name: patch start 0,
             // patch count 1, two null index buffers each with offset 0, instance count 1 and base
             // instance 0.
             b->drawIndexedPatches_patchStart_patchCount_patchIndexBuffer_patchIndexBufferOffset_controlPointIndexBuffer_controlPointIndexBufferOffset_instanceCount_baseInstance(
                 3, 0, 1, nullptr, 0, nullptr, 0, 1, 0);
         },
         vf, {0, 1}},
        {"indexed indirect patches", 3,
         [](auto*, TarnSorrelFamilyRenderContext* b) {
             b->drawIndexedPatches_patchIndexBuffer_patchIndexBufferOffset_controlPointIndexBuffer_controlPointIndexBufferOffset_indirectBuffer_indirectBufferOffset(
                 3, nullptr, 0, nullptr, 0, nullptr, 0);
         },
         vf, {0, 1}},
        {"mesh threadgroups", 16 | 2,
         [&](KLNRenderCommandEncoder* a, auto*) {
             a->drawMeshThreadgroups_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup(one, group, group);
         },
         {0x12307, 0x12302}, {4, 1}},
        {"mesh threads", 16 | 2,
         [&](KLNRenderCommandEncoder* a, auto*) {
             a->drawMeshThreads_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup(group, group, group);
         },
         {0x12307, 0x12302}, {4, 1}},
        {"indirect mesh threadgroups", 16 | 2,
         [&](auto*, TarnSorrelFamilyRenderContext* b) {
             b->drawMeshThreadgroupsWithIndirectBuffer_indirectBufferOffset_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup(
                 nullptr, 0, group, group);
         },
         {0x12307, 0x12302}, {4, 1}},
        {"tile dispatch", 4, [&](KLNRenderCommandEncoder* a, auto*) { a->dispatchThreadsPerTile(tile); }, {0x12303}, {2}},
        {"tile dispatch in a region", 4, [&](KLNRenderCommandEncoder* a, auto*) { a->dispatchThreadsPerTile_inRegion(tile, region); },
         {0x12303}, {2}},
        {"tile dispatch in a region and layer", 4,
         [&](KLNRenderCommandEncoder* a, auto*) { a->dispatchThreadsPerTile_inRegion_withRenderTargetArrayIndex(tile, region, 0); },
         {0x12303}, {2}},
        {"a form of the newer encoder", 3, [](KLNRenderCommandEncoder* a, auto*) { a->drawPrimitives_indirectBuffer(3, 0x10000); }, {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (encoder) encoder->endEncoding();
        if (cb) cb->commit();
        std::memset(ring, 0xAB, sizeof ring);
        // The encoder takes its id from this counter when it is created, which also moves the
        // counter on. It is therefore set before every open, or the second case would get a
        // different id and the literal first words would no longer match.
        core->_nextSampledEncoderId.store(0x123);
        TarnSorrelFamilySampledRenderContext* e = open(8);
        ASSERT_TRUE(e);
        TarnSorrelFamilyRenderPipeline* p = makeStagePipeline(c.stages);
        ASSERT_TRUE(p);
        const Tarn::ProgramVariant* byStage[5] = {p->_impl.vertex_variant, p->_impl.fragment_variant, p->_impl.tile_variant,
                                                  p->_impl.object_variant, p->_impl.mesh_variant};
        const uint32_t first = e->programInfoRing().index;
        // Calling through the protocol type is the point of the test: a form that the sampled
        // encoder did not override would run the inherited version and leave the ring index where
        // it was.
        KLNRenderCommandEncoder* api = e;
        api->setRenderPipelineState(p);
        TarnSorrelFamilyRenderContext* base = e;
        // Empties the list before the call, so that the exact comparison below sees what this one
        // call reported and nothing from the setup.
        KLNClearReportedFailures();
        c.call(api, base);
        if (c.firstWords.empty()) {
            EXPECT_EQ(reportedMessages(), (std::vector<std::string>{"This draw form is not a selector of this encoder"}));
        }
        KLNClearReportedFailures();
        ASSERT_EQ(e->programInfoRing().index, first + c.firstWords.size());
        // A form the encoder does not have never reaches the sampling step, so it leaves the
        // invocation count at 0 as well as writing no record.
        EXPECT_EQ(e->programInfoRing().invocation, c.firstWords.empty() ? 0u : 1u);
        for (size_t i = 0; i < c.firstWords.size(); ++i) {
            SCOPED_TRACE(i);
            const Tarn::ProgramVariant* v = byStage[c.variantOf[i]];
            ASSERT_NE(v, nullptr);
            const uint64_t start = v->code.allocation.gpuAddress, end = start + v->codeSize;
            EXPECT_EQ(words(record(first + i)),
                      (std::vector<uint32_t>{c.firstWords[i], 0, static_cast<uint32_t>(start), static_cast<uint32_t>(start >> 32),
                                             static_cast<uint32_t>(end), static_cast<uint32_t>(end >> 32)}));
        }
        EXPECT_EQ(record(first + c.firstWords.size())[0], 0xAB);
    }
}

// Before each sampled draw every stage's state records are marked for loading again (0x3B: vertex,
// fragment, tile, object and mesh); a call without a pipeline marks nothing. A draw that is refused
// after the hook (an unknown primitive type) shows the mark the emission would have consumed.
TEST_F(SampledRenderTest, SampledDrawMarksEveryStageDirty)
{
    for (bool withPipeline : {true, false}) {
        SCOPED_TRACE(withPipeline);
        if (encoder) encoder->endEncoding();
        if (cb) cb->commit();
        TarnSorrelFamilySampledRenderContext* e = open(8);
        ASSERT_TRUE(e);
        if (withPipeline) {
            makePipeline();
            e->setRenderPipelineState(pipeline.get());
            // A valid draw first lets the encoder load its state once. The marks seen later can
            // then not be left over from the new pipeline alone.
            e->drawPrimitives_vertexStart_vertexCount(3, 0, 3);
        }
        // Cleared by hand, so that any bit found after the next call was set by that call.
        e->_impl->dirtyBits.drawDirtyBits = 0;
        e->drawPrimitives_vertexStart_vertexCount(99, 0, 3);
        KLNClearReportedFailures();
        // 0x3B is binary 111011: five bits for five stages, with bit 2 left clear. The exact value
        // is compared, so a sixth bit set by mistake would fail as well.
        EXPECT_EQ(e->_impl->dirtyBits.drawDirtyBits, withPipeline ? 0x3Bu : 0u);
    }
}

// With program-address capture on the command buffer, the table holds the pass's programs (background
// and end-of-tile, the state-load program of its start, the profile-control programs, the state-load
// program of its end), then one array per draw: the pipeline's programs (fragment, then vertex), then
// the state-load programs the draw emitted; binaries are kept by label. A pass whose work asked for ray
// tracing also lists the driver's intersection programs, before the end's state-load program.
TEST_F(SampledRenderTest, CaptureGivesThePassProgramsAndOneArrayPerDraw)
{
    for (bool rayTracing : {false, true}) {
        SCOPED_TRACE(rayTracing);
        // Just the command buffer is committed here, because the previous round has already ended
        // its encoder and set the member to null.
        if (cb) cb->commit();
        TarnSorrelFamilySampledRenderContext* e = open(8, true);
        ASSERT_TRUE(e);
        // Confirms that the choice made on the command buffer reached the encoder; without it the
        // table checks below would have nothing to look at.
        ASSERT_TRUE(e->capturesProgramAddresses());
        makePipeline();
        const Tarn::HAL300::Framebuffer* fb = e->_impl->framebuffer;
        ASSERT_TRUE(fb->bgoVariant && fb->eotVariant);
        // Copied as numbers while the encoder is still alive, since the framebuffer is reached
        // through the encoder and the encoder is released before the table is checked.
        const uint64_t bgo = fb->bgoVariant->code.allocation.gpuAddress, eot = fb->eotVariant->code.allocation.gpuAddress;
        e->setRenderPipelineState(pipeline.get());
        e->drawPrimitives_vertexStart_vertexCount(3, 0, 3);
        e->drawPrimitives_vertexStart_vertexCount(3, 0, 3);
        // A traversal depth of 1 in the fragment stage's requirements.
        if (rayTracing) e->_impl->fragmentRayPayload.cached_scs_layout.scs_layout.layoutWord |= 1;
        // Ends the encoding and hands over the table in one call, which takes the place of a plain
        // endEncoding.
        const Ref<_KLNProgramAddressTable> table = e->endEncodingAndRetrieveProgramAddressTable();
        // Dropped at once, or TearDown would end the encoder a second time.
        encoder = nullptr;
        ASSERT_TRUE(table);
        std::vector<std::string> types;
        size_t intersection = 0;
        // rfind with position 0 is a prefix test. The intersection programs are counted apart from
        // the rest because their number is the driver's matter; the test asks for their presence
        // and place, and an exact list of the others.
        for (const auto& m : table->encoderMappings()) {
            if (m->type().rfind("driver-intersection-", 0) == 0) ++intersection;
            else types.push_back(m->type());
        }
        EXPECT_EQ(types, (std::vector<std::string>{"bgo", "eot", "bgo-sl", "usc-profile-ctl-sl", "eot-sl"}));
        EXPECT_EQ(intersection > 0, rayTracing);
        // Together with the exact list above this fixes the place of the intersection programs:
        // whatever their number, none comes after the end's state-load program.
        EXPECT_EQ(table->encoderMappings().back()->type(), "eot-sl");
        EXPECT_EQ(table->encoderMappings()[0]->mappedAddress(), bgo);
        EXPECT_EQ(table->encoderMappings()[1]->mappedAddress(), eot);
        // The labels are unique keys, so a count of 1 means that the label is there, not that it
        // holds a single binary. Both draws add to the same "vertex-sl" and "fragment-sl" lists.
        for (const char* label : {"bgo", "eot", "bgo-sl", "eot-sl", "usc-profile-ctl-sl", "vertex-sl", "fragment-sl"})
            EXPECT_EQ(table->internalMappings().count(label), 1u) << label;
        ASSERT_EQ(table->perInvocationMappings().size(), 2u);
        for (const KLNProgramAddressTableMappedBinaries& draw : table->perInvocationMappings()) {
            std::vector<std::string> drawTypes;
            for (const auto& m : draw) drawTypes.push_back(m->type());
            // The pipeline's programs come fragment first while the state-load programs come
            // vertex first. The ring's records also start with the vertex stage, so the table and
            // the ring must not be compared position by position.
            EXPECT_EQ(drawTypes, (std::vector<std::string>{"fragment", "vertex", "vertex-sl", "fragment-sl"}));
            ASSERT_EQ(draw.size(), 4u);
            EXPECT_EQ(draw[0]->mappedSize(), fragment->codeSize);
            EXPECT_EQ(draw[1]->mappedSize(), vertex->codeSize);
        }
    }
}

// An empty pass whose attachment is cleared ends as fast clears: with capture on, the generic fast-clear
// program and the program of the attachment's texel size (4 bytes for RGBA8) are listed under
// "blit-vertex-fast-clear" and written to the ring as pass-level kind-102 records, after the pass's
// load and store programs.
TEST_F(SampledRenderTest, FastClearsOfAnEmptyPassAreCaptured)
{
    KLNTextureDescriptor d;
    d.pixelFormat = 70;  // RGBA8
    d.width = 64;
    d.height = 32;
    d.usage = KLNTextureUsageRenderTarget;
    d.storageMode = KLNStorageModePrivate;
    Ref<TarnSorrelFamilyTexture> texture = device->newTextureWithDescriptor(d);
    ASSERT_TRUE(texture);
    // The attachment settings are made before the encoder is opened, as the load and store
    // programs of the pass are chosen and recorded at creation.
    KLNRenderPassAttachmentDescriptorPrivate* a = pass._descriptorPrivate()->attachments.objectAtIndexedSubscript(0)->_descriptorPrivate();
    a->texture = texture.get();
    a->loadAction = KLNLoadActionClear;
    a->storeAction = KLNStoreActionStore;
    TarnSorrelFamilySampledRenderContext* e = open(8, true);
    ASSERT_TRUE(e);
    // Marks the end of the pass's load and store records. No draw follows, so anything written
    // after this position comes from ending the encoder.
    const uint32_t first = e->programInfoRing().index;
    const Ref<_KLNProgramAddressTable> table = e->endEncodingAndRetrieveProgramAddressTable();
    // A copy, taken after the end so that its index includes the fast clears, and before the
    // encoder that holds the ring is released. The records themselves are in the fixture's memory
    // and stay readable.
    const Tarn::ProgramInfoRing ringState = e->programInfoRing();
    encoder = nullptr;
    ASSERT_TRUE(table);
    // Plain pointers into the table's entries, good for as long as `table` is held.
    std::vector<const _KLNProgramAddressTableMappedBinary*> clears;
    for (const auto& m : table->encoderMappings())
        if (m->type() == "blit-vertex-fast-clear") clears.push_back(m.get());
    ASSERT_EQ(clears.size(), 2u);
    // Two entries under one label could also be the same program listed twice, so the addresses
    // have to differ.
    EXPECT_NE(clears[0]->mappedAddress(), clears[1]->mappedAddress());
    ASSERT_EQ(ringState.index, first + 2);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const std::vector<uint32_t> w = words(record(first + i));
        const uint64_t start = clears[i]->mappedAddress(), end = start + clears[i]->mappedSize();
        // Kind 102 is 0x66, so an id of 0x123 would give the first word 0x12366. The second word
        // is all ones because the clears belong to the pass and not to a draw. Ring and table have
        // to name the programs in the same order for this loop to hold.
        EXPECT_EQ(w, (std::vector<uint32_t>{102 | (ringState.samplingId & 0xFFFFFF) << 8, 0xFFFFFFFF, static_cast<uint32_t>(start),
                                            static_cast<uint32_t>(start >> 32), static_cast<uint32_t>(end),
                                            static_cast<uint32_t>(end >> 32)}));
    }
    ASSERT_EQ(table->internalMappings().count("blit-vertex-fast-clear"), 1u);
    EXPECT_EQ(table->internalMappings().at("blit-vertex-fast-clear").size(), 2u);
    // Committed here and not in TearDown, while the local reference to the texture still exists.
    cb->commit();
    cb = nullptr;
}

// The command buffer makes the sampled encoder (reporting a device that does not sample, and encoding
// on); the sub-encoder form, a parallel pass's on another command buffer, takes the pass's framebuffer.
TEST_F(SampledRenderTest, CommandBufferMakesSampledEncoders)
{
    // The command buffer goes into the fixture's member, so TearDown commits it. The encoders stay
    // in locals and have to be ended by the test.
    cb = newCommandBuffer();
    Ref<KLNRenderCommandEncoder> made = cb->sampledRenderCommandEncoderWithDescriptor_programInfoBuffer_capacity(&pass, ring, 8);
    ASSERT_TRUE(made);
    // A checked cast, because the command buffer returns the protocol type and the test has to
    // prove that it really made the sampled encoder.
    auto* e = dynamic_cast<TarnSorrelFamilySampledRenderContext*>(made.get());
    ASSERT_NE(e, nullptr);
    // The device flag is still off at this point. That is reported but does not stop the encoder
    // from being made, as the checks that follow show.
    EXPECT_EQ(reportedMessages(), (std::vector<std::string>{"Sampling not enabled on RenderCommand.device"}));
    KLNClearReportedFailures();
    EXPECT_EQ(e->programInfoRing().capacity, 8u);
    EXPECT_EQ(e->programInfoRing().records, ring);
    // This encoder holds a framebuffer of its own, the one lent to the sub-encoder below.
    ASSERT_NE(e->_framebuffer, nullptr);
    core->_shaderSamplingWithoutMemory = true;
    Ref<TarnSorrelFamilyCommandBuffer> other = newCommandBuffer();
    Ref<KLNRenderCommandEncoder> second =
        other->sampledSubRenderCommandEncoderWithDescriptor_subEncoderIndex_framebuffer_programInfoBuffer_capacity(
            &pass, 1, e->_framebuffer, nullptr, 0);
    EXPECT_TRUE(reportedMessages().empty());
    auto* sub = dynamic_cast<TarnSorrelFamilySampledRenderContext*>(second.get());
    ASSERT_NE(sub, nullptr);
    // The sub-encoder works with the framebuffer it was given, while its own _framebuffer stays
    // null: it borrows and does not hold one itself. The first encoder therefore has to live until
    // the sub-encoder has ended.
    EXPECT_EQ(sub->_impl->framebuffer, e->_framebuffer);
    EXPECT_EQ(sub->_framebuffer, nullptr);
    EXPECT_EQ(sub->programInfoRing().capacity, 0u);
    // The borrower ends and its command buffer is committed first, then the encoder that holds the
    // framebuffer ends.
    sub->endEncoding();
    other->commit();
    e->endEncoding();
    // Put back so that the setting does not carry over into whatever uses this core next.
    core->_shaderSamplingWithoutMemory = false;
}

// The newer generation's sampled encoder: a sampling id from the device (a counter at -2 hands out -2
// and wraps to 0) that the pass's render command carries, and a table whose pass entries begin with the
// framebuffer's background and end-of-tile programs, kept under "bgo" and "eot".
class SampledRenderNextTest : public NewGenerationTest {
protected:
    // The pipeline points at the variants without owning them, so it is released first. The base
    // class tears down the device last, since the variants were built on it.
    void TearDown() override
    {
        pipeline = nullptr;
        variants.clear();
        NewGenerationTest::TearDown();
    }
    // A pipeline object whose core has a vertex and a fragment variant.
    TarnSorrelFamilyRenderPipeline* makePipeline()
    {
        // The return type is spelled out because a lambda with a deduced type would return the
        // reply by value. The variants are built from the object stored in `parsed`, which stays
        // at its address when the vector grows.
        auto reply = [&](size_t bytes) -> const TKCDeserializedReply& {
            TKCCannedProgram p;
            p.code = std::vector<uint8_t>(bytes, 3);
            images.push_back(TarnCompilerCoreService::buildReplyImage(p, "f", {}, {}));
            parsed.push_back(std::make_unique<TKCDeserializedReply>());
            EXPECT_TRUE(parsed.back()->deserialize(images.back().data(), images.back().size()));
            return *parsed.back();
        };
        const TKCDeserializedReply& rv = reply(256);
        auto v = std::make_unique<Tarn::HAL300::VertexProgramVariant>(*device->_impl, rv, "v", Tarn::ProgramBindingRemap(rv, 2, false),
                                                                      nullptr, Tarn::VsStateConfigGen3(rv), false, nullptr, false);
        const TKCDeserializedReply& rf = reply(128);
        Tarn::FragmentProgramKey key;
        auto f = std::make_unique<Tarn::HAL300::FragmentProgramVariant>(*device->_impl, rf, "f", Tarn::ProgramBindingRemap(rf, 2, false),
                                                                        key, nullptr, nullptr);
        auto d = makeRef<KLNRenderPipelineDescriptor>();
        pipeline = Ref<TarnSorrelFamilyRenderPipeline>::adopt(
            TarnSorrelFamilyRenderPipeline::alloc()->initWithDevice_pipelineStateDescriptor(device.get(), d.get()));
        // Null is returned for the test to check, as an ASSERT cannot be used in a function that
        // returns a value. The two variants are locals at this point and are freed on this path.
        if (!pipeline) return nullptr;
        pipeline->_impl.vertex_variant = v.get();
        pipeline->_impl.fragment_variant = f.get();
        // The ownership goes to the fixture while the pipeline keeps the plain pointers set above;
        // the objects do not move.
        variants.push_back(std::move(v));
        variants.push_back(std::move(f));
        return pipeline.get();
    }

    Ref<TarnSorrelFamilyRenderPipeline> pipeline;
    std::vector<std::vector<uint8_t>> images;
    std::vector<std::unique_ptr<TKCDeserializedReply>> parsed;
    std::vector<std::unique_ptr<Tarn::ProgramVariant>> variants;
};

TEST_F(SampledRenderNextTest, TableBeginsWithThePassProgramsAndThePassCarriesTheSamplingId)
{
    // The tests of this generation share one order: map the sample buffer, make the encoder, end
    // it and take the table, then unmap.
    ASSERT_TRUE(device->mapShaderSampleBufferWithBuffer_capacity_size(nullptr, 0, 0));
    // A plain increment after 0xFFFFFFFE would give 0xFFFFFFFF. The counter is expected to stand
    // at 0 instead, so the value of all ones is skipped and never handed out as an id.
    core->_nextSampledEncoderId.store(0xFFFFFFFEu);
    KLNRenderPassDescriptor pass;
    pass.renderTargetWidth = 64;
    pass.renderTargetHeight = 32;
    Ref<TarnSorrelFamilyCommandBuffer_klnnext> cb = device->newCommandBuffer();
    ASSERT_TRUE(cb && cb->beginCommandBufferWithAllocator(allocator.get()));
    Ref<TarnSorrelFamilyRenderContext_klnnext> e = cb->sampledRenderCommandEncoderWithDescriptor(&pass);
    ASSERT_TRUE(e);
    // The command buffer returns the general encoder type. The unchecked cast relies on the
    // sampled call having made the sampled class.
    auto* sampled = static_cast<TarnSorrelFamilySampledRenderContext_klnnext*>(e.get());
    EXPECT_EQ(sampled->samplingIdentifier(), 0xFFFFFFFEu);
    EXPECT_EQ(core->_nextSampledEncoderId.load(), 0u);
    const Tarn::HAL300::Framebuffer* fb = e->_framebuffer;
    std::vector<std::pair<std::string, const Tarn::ProgramVariant*>> expected;
    if (fb->bgoVariant) expected.emplace_back("bgo", fb->bgoVariant);
    if (fb->eotVariant) expected.emplace_back("eot", fb->eotVariant);
    ASSERT_FALSE(expected.empty());
    const Ref<_KLNProgramAddressTable> table = sampled->endEncodingAndRetrieveProgramAddressTable();
    device->unmapShaderSampleBuffer();
    ASSERT_TRUE(table);
    // At least, not exactly: the state-load programs of the pass follow these entries. The check
    // also keeps the index in the loop within range.
    ASSERT_GE(table->encoderMappings().size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].first);
        const _KLNProgramAddressTableMappedBinary& entry = *table->encoderMappings()[i];
        EXPECT_EQ(entry.type(), expected[i].first);
        EXPECT_EQ(entry.mappedAddress(), expected[i].second->code.allocation.gpuAddress);
        EXPECT_EQ(entry.mappedSize(), expected[i].second->codeSize);
        // Looked up with find, so that an absent label is seen as such and the following assertion
        // stops before the iterator is read.
        const auto binaries = table->internalMappings().find(expected[i].first);
        ASSERT_NE(binaries, table->internalMappings().end());
        ASSERT_EQ(binaries->second.size(), 1u);
        // The binary carries the identifier the variant already has, unlike the state-load
        // programs of the tracker test, which get a new one from the device's counter when they
        // are drained.
        EXPECT_EQ(binaries->second[0]->uniqueIdentifier(), expected[i].second->uniqueId);
    }
    // Committing after the encoding has ended gives the submission that the pass's command is read
    // from; one pass has to give exactly one such record.
    const DockyardSubmission s = commit4(cb.get());
    const auto kicks = recordsOfType(s, kDockyardRecordDriverCommand);
    ASSERT_EQ(kicks.size(), 1u);
    // The id is the four bytes at 200 + 2064 = 2264, and the byte straight after them, at 2268,
    // has to be 1. The odd value 0xFFFFFFFE makes a chance match with other data unlikely.
    EXPECT_EQ(u32At(kicks[0], 200 + 0x810), 0xFFFFFFFEu);
    EXPECT_EQ(kicks[0][200 + 0x814], 1u);
}

// Draws of the newer sampled encoder: without a pipeline set a draw adds nothing; with one each draw
// counts an invocation, marks every stage for loading again (0x3B, seen after a draw refused past the
// hook) and adds its array: the pipeline's fragment and vertex programs, then the state-load programs
// it emitted (none for the refused draw).
TEST_F(SampledRenderNextTest, EachDrawWithAPipelineAddsItsArray)
{
    ASSERT_TRUE(device->mapShaderSampleBufferWithBuffer_capacity_size(nullptr, 0, 0));
    KLNRenderPassDescriptor pass;
    pass.renderTargetWidth = 64;
    pass.renderTargetHeight = 32;
    Ref<TarnSorrelFamilyCommandBuffer_klnnext> cb = device->newCommandBuffer();
    ASSERT_TRUE(cb && cb->beginCommandBufferWithAllocator(allocator.get()));
    Ref<TarnSorrelFamilyRenderContext_klnnext> e = cb->sampledRenderCommandEncoderWithDescriptor(&pass);
    ASSERT_TRUE(e);
    auto* sampled = static_cast<TarnSorrelFamilySampledRenderContext_klnnext*>(e.get());
    // Drawn before any pipeline is set: it must neither count nor add an array, which the two
    // arrays expected at the end confirm once more.
    sampled->drawPrimitives_vertexStart_vertexCount(3, 0, 3);
    EXPECT_EQ(sampled->invocationCount(), 0u);
    TarnSorrelFamilyRenderPipeline* p = makePipeline();
    ASSERT_TRUE(p);
    sampled->setRenderPipelineState(p);
    sampled->drawPrimitives_vertexStart_vertexCount(3, 0, 3);
    // Clears what the accepted draw left behind, so that 0x3B below can come from the refused draw
    // alone.
    e->_impl->dirtyBits.drawDirtyBits = 0;
    sampled->drawPrimitives_vertexStart_vertexCount(99, 0, 3);
    KLNClearReportedFailures();
    EXPECT_EQ(e->_impl->dirtyBits.drawDirtyBits, 0x3Bu);
    // The refused draw counts too. Counting happens in the hook, before the primitive type 99 is
    // looked at, so the number of arrays matches the number of calls and not the number of draws
    // that were emitted.
    EXPECT_EQ(sampled->invocationCount(), 2u);
    const Ref<_KLNProgramAddressTable> table = sampled->endEncodingAndRetrieveProgramAddressTable();
    device->unmapShaderSampleBuffer();
    ASSERT_TRUE(table);
    ASSERT_EQ(table->perInvocationMappings().size(), 2u);
    // The second array stops after the pipeline's programs, which the hook adds; the state-load
    // programs come from the emission, and the refused draw never gets that far.
    const std::vector<std::vector<std::string>> expected = {{"fragment", "vertex", "vertex-sl", "fragment-sl"}, {"fragment", "vertex"}};
    for (size_t i = 0; i < 2; ++i) {
        std::vector<std::string> types;
        for (const auto& m : table->perInvocationMappings()[i]) types.push_back(m->type());
        EXPECT_EQ(types, expected[i]) << i;
    }
    EXPECT_EQ(table->encoderMappings().back()->type(), "eot-sl");
    commit4(cb.get());
}

// Every draw form of the newer sampled encoder reaches it through the API protocol: each call, in order,
// counts an invocation and adds its array, which begins with the pipeline's fragment and vertex programs
// (calls the encoder refuses past the hook included).
TEST_F(SampledRenderNextTest, EveryDrawFormThroughTheApiAddsItsArray)
{
    ASSERT_TRUE(device->mapShaderSampleBufferWithBuffer_capacity_size(nullptr, 0, 0));
    KLNRenderPassDescriptor pass;
    pass.renderTargetWidth = 64;
    pass.renderTargetHeight = 32;
    Ref<TarnSorrelFamilyCommandBuffer_klnnext> cb = device->newCommandBuffer();
    ASSERT_TRUE(cb && cb->beginCommandBufferWithAllocator(allocator.get()));
    Ref<TarnSorrelFamilyRenderContext_klnnext> e = cb->sampledRenderCommandEncoderWithDescriptor(&pass);
    ASSERT_TRUE(e);
    KLNRenderCommandEncoder* api = e.get();
    TarnSorrelFamilyRenderPipeline* p = makePipeline();
    ASSERT_TRUE(p);
    api->setRenderPipelineState(p);
    const KLNSize one{1, 1, 1}, group{32, 1, 1}, tile{16, 16, 1};
    const KLNRegion region{{0, 0, 0}, {16, 16, 1}};
    // Here the index and indirect arguments are plain addresses, where the classic encoder takes
    // buffer objects. The order of the list matters, because the arrays in the table are matched
    // with it by position.
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"instances", [&] { api->drawPrimitives_vertexStart_vertexCount_instanceCount(3, 0, 3, 2); }},
        {"instances from a base", [&] { api->drawPrimitives_vertexStart_vertexCount_instanceCount_baseInstance(3, 0, 3, 2, 1); }},
        {"indexed", [&] { api->drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferLength(3, 3, 0, 0x10000, 6); }},
        {"indexed instances",
         [&] { api->drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferLength_instanceCount(3, 3, 0, 0x10000, 6, 2); }},
        {"indexed instances from a base",
         [&] {
             api->drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferLength_instanceCount_baseVertex_baseInstance(
                 3, 3, 0, 0x10000, 6, 2, -1, 1);
         }},
        {"indirect", [&] { api->drawPrimitives_indirectBuffer(3, 0x20000); }},
        {"indexed indirect",
         [&] { api->drawIndexedPrimitives_indexType_indexBuffer_indexBufferLength_indirectBuffer(3, 0, 0x10000, 6, 0x20000); }},
        {"mesh threadgroups",
         [&] { api->drawMeshThreadgroups_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup(one, group, group); }},
        {"mesh threads", [&] { api->drawMeshThreads_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup(group, group, group); }},
        {"indirect mesh threadgroups",
         [&] { api->drawMeshThreadgroupsWithIndirectBuffer_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup(0x20000, group, group); }},
        {"tile dispatch", [&] { api->dispatchThreadsPerTile(tile); }},
        {"tile dispatch in a region", [&] { api->dispatchThreadsPerTile_inRegion(tile, region); }},
        {"tile dispatch in a region and layer",
         [&] { api->dispatchThreadsPerTile_inRegion_withRenderTargetArrayIndex(tile, region, 0); }},
    };
    auto* sampled = static_cast<TarnSorrelFamilySampledRenderContext_klnnext*>(e.get());
    uint32_t n = 0;
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        call();
        KLNClearReportedFailures();
        // Checked after every call, so a form that counts twice or not at all is named at once and
        // cannot be evened out by another one.
        EXPECT_EQ(sampled->invocationCount(), ++n);
    }
    const Ref<_KLNProgramAddressTable> table = sampled->endEncodingAndRetrieveProgramAddressTable();
    device->unmapShaderSampleBuffer();
    ASSERT_TRUE(table);
    ASSERT_EQ(table->perInvocationMappings().size(), n);
    // The mesh and tile calls are also expected to list fragment and vertex first: the array is
    // built from the pipeline that is set, whatever the form of the call.
    for (uint32_t i = 0; i < n; ++i) {
        SCOPED_TRACE(calls[i].first);
        const auto& m = table->perInvocationMappings()[i];
        // Two entries are sure; state-load programs may follow when the encoder accepted the call,
        // so their number is left open.
        ASSERT_GE(m.size(), 2u);
        EXPECT_EQ(m[0]->type(), "fragment");
        EXPECT_EQ(m[0]->mappedAddress(), p->_impl.fragment_variant->code.allocation.gpuAddress);
        EXPECT_EQ(m[1]->type(), "vertex");
        EXPECT_EQ(m[1]->mappedAddress(), p->_impl.vertex_variant->code.allocation.gpuAddress);
    }
    commit4(cb.get());
}

}  // namespace
}  // namespace TarnTest
