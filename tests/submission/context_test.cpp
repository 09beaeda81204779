#include <algorithm>

#include "platform/gantry/command_buffer_segments.h"
#include "tests/submission/command_field_rows.h"
#include "tests/submission/submission_fixture.h"

namespace TarnTest {
namespace {

using Header = DockyardDriverCommandLayout;

class ContextTest : public SubmissionTest {
protected:
    void SetUp() override
    {
        SubmissionTest::SetUp();
        cb = newCommandBuffer();
        ASSERT_TRUE(cb);
        configs = Tarn::ComputeUSCStateLoader::dataBufferConfigs(core->_gpuCoreConfig);
    }
    void TearDown() override
    {
        context.reset();
        if (cb && cb->status() == KLNCommandBufferStatus::NotEnqueued) cb->commit();
        cb = nullptr;
        SubmissionTest::TearDown();
    }
    Tarn::HAL300::ContextCommon& makeContext(KLNCommandEncoder* encoder = nullptr)
    {
        context = std::make_unique<Tarn::HAL300::ContextCommon>(cb.get(), configs, encoder, nullptr);
        return *context;
    }
    // Opens a compute-sized record with its header words as an encoder writes them.
    Tarn::TarnStreamHardwareCommandRec* open(Tarn::HAL300::ContextCommon& c, uint64_t size = 816)
    {
        Tarn::TarnStreamHardwareCommandRec* rec = c.newCommand(size, true);
        EXPECT_NE(rec, nullptr);
        rec->set(Header::bodySize, size - 200);
        rec->set(Header::kind, kDockyardKickCompute);
        return rec;
    }
    std::span<const uint8_t> lastRecord()
    {
        std::span<const uint8_t> stream = GantryKilnCommandBufferStorageKernelCommands(cb->commandBufferStorage());
        std::vector<DockyardCommandRecord> records;
        EXPECT_EQ(DockyardWalkCommandStream(stream, &records), kDockyardSuccess);
        return records.empty() ? std::span<const uint8_t>{} : stream.subspan(records.back().offset, records.back().size);
    }

    Ref<TarnSorrelFamilyCommandBuffer> cb;
    const Tarn::DataBufferPoolConfig* configs = nullptr;
    std::unique_ptr<Tarn::HAL300::ContextCommon> context;
};

// A command record's field written and read through the record's view, for size words short of the
// field, holding it short of its word, at the end of its word and past it. The record is 48 bytes of
// 0xa5 with the row's size word; the bytes a write changes are worked out by hand.
TEST(CommandRecordFields, FollowTheRecordsSizeWord)
{
    constexpr SysRecordField word{"word", 16, 0, 32};      // one whole 4-byte word
    constexpr SysRecordField byte{"byte", 21, 0, 8};       // inside the word at 20
    constexpr SysRecordField across{"across", 26, 4, 16};  // crosses a 4-byte word, inside the 8 at 24
    constexpr SysRecordField nine{"nine", 33, 3, 64};      // spans 9 bytes, no word holds it
    const CommandFieldRow rows[] = {
        {"a word, a record one byte short", 19, &word, 0x12345678, false, {}, 0},
        {"a word, a record ending with it", 20, &word, 0x12345678, true, {{16, 0x78}, {17, 0x56}, {18, 0x34}, {19, 0x12}}, 0x12345678},
        {"a word, a longer record", 24, &word, 0x12345678, true, {{16, 0x78}, {17, 0x56}, {18, 0x34}, {19, 0x12}}, 0x12345678},
        {"a byte, a record ending before it", 21, &byte, 0x5a, false, {}, 0},
        {"a byte, a record short of its word", 22, &byte, 0x5a, true, {{21, 0x5a}}, 0x5a},
        {"a byte, a record ending with its word", 24, &byte, 0x5a, true, {{21, 0x5a}}, 0x5a},
        {"a byte, a value wider than it, short of its word", 22, &byte, 0x15a, false, {}, 0xa5},
        {"a byte, a value wider than it, past its word", 40, &byte, 0x15a, false, {}, 0xa5},
        // 0xa5a5a5 with bits 4-19 replaced by 0xbeef: 0xabeef5.
        {"across, a record one byte short", 28, &across, 0xbeef, false, {}, 0},
        {"across, a record ending with it", 29, &across, 0xbeef, true, {{26, 0xf5}, {27, 0xee}, {28, 0xab}}, 0xbeef},
        {"across, a record ending with its word", 32, &across, 0xbeef, true, {{26, 0xf5}, {27, 0xee}, {28, 0xab}}, 0xbeef},
        {"across, a longer record", 40, &across, 0xbeef, true, {{26, 0xf5}, {27, 0xee}, {28, 0xab}}, 0xbeef},
        // Byte 33 keeps its low 3 bits (5) under 0xef << 3; byte 41 keeps bits 3-7 (0xa0).
        {"nine bytes, a record one byte short", 41, &nine, 0x0123456789abcdef, false, {}, 0},
        {"nine bytes, a record ending with it", 42, &nine, 0x0123456789abcdef, true,
         {{33, 0x7d}, {34, 0x6f}, {35, 0x5e}, {36, 0x4d}, {37, 0x3c}, {38, 0x2b}, {39, 0x1a}, {40, 0x09}, {41, 0xa0}}, 0x0123456789abcdef},
        {"nine bytes, a longer record", 48, &nine, 0x0123456789abcdef, true,
         {{33, 0x7d}, {34, 0x6f}, {35, 0x5e}, {36, 0x4d}, {37, 0x3c}, {38, 0x2b}, {39, 0x1a}, {40, 0x09}, {41, 0xa0}}, 0x0123456789abcdef},
    };
    using Rec = Tarn::TarnStreamHardwareCommandRec;
    expectCommandFieldRows(
        rows, 48, [](uint8_t* r, const SysRecordField& f, uint64_t v) { return Rec::fromRecord(r)->set(f, v); },
        [](uint8_t* r, const SysRecordField& f) { return std::as_const(*Rec::fromRecord(r)).get(f); });
}

TEST(ContextSwitchSizes, FromCoresAndDies)
{
    struct Case {
        uint32_t cores, dies;
        uint64_t s0, s1, s2, s3;
    };
    // By hand: S0 = D x align128(align32(96 x U/D + 336)) + 128, S1 = 1792 D + 3456, S2 = align64(736 or
    // 736 D + 736), S3 = S2 + (1664 or 1664 D + 2048).
    for (Case c : {Case{8, 1, 1280, 5248, 768, 2432}, Case{8, 2, 1664, 7040, 2240, 7616},
                   Case{8, 0, 1280, 5248, 768, 2432}}) {  // no dies reported: one die
        const Tarn::ContextSwitchSizes z = Tarn::contextSwitchSizes(c.cores, c.dies);
        EXPECT_EQ(z.renderUSCSaveArea, c.s0) << c.dies;
        EXPECT_EQ(z.computeSaveArea, c.s1) << c.dies;
        EXPECT_EQ(z.renderSplitOffset, c.s2) << c.dies;
        EXPECT_EQ(z.renderSaveArea, c.s3) << c.dies;
    }
}

TEST_F(ContextTest, RecordViewFromByteEight)
{
    Tarn::HAL300::ContextCommon& c = makeContext();
    Tarn::TarnStreamHardwareCommandRec* rec = open(c);
    // The view counts from record + 8: its 0x9c and 0xa0 are the header's body size and kind.
    uint32_t bodySize, kind;
    std::memcpy(&bodySize, reinterpret_cast<uint8_t*>(rec) + 0x9c, 4);
    std::memcpy(&kind, reinterpret_cast<uint8_t*>(rec) + 0xa0, 4);
    EXPECT_EQ(bodySize, 616u);
    EXPECT_EQ(kind, 3u);
    EXPECT_EQ(rec->record(), cb->commandBufferStorage()->kernelCommandStart);
    c.endCommand();
}

// A field read through the record view: the field's bits when the record's size word reaches the
// field's last byte, 0 when it does not, whatever bytes lie past the record's end.
TEST(RecordView, AReadGivesTheFieldsBitsOnlyWhereTheRecordReachesIt)
{
    using R = DockyardRenderCommandLayout;
    alignas(8) uint8_t bytes[1856] = {};
    // kind (bytes 168-171).
    const uint8_t kind[4] = {0x44, 0x33, 0x22, 0x11};
    std::memcpy(bytes + 168, kind, 4);
    // A 64-bit field at odd byte 807: bytes 807-814 are 01 02 ... 08.
    for (int i = 0; i < 8; ++i) bytes[807 + i] = static_cast<uint8_t>(i + 1);
    // Bits 30-39 of the word at 1840: byte 1843 is 0xe0 (bit 29 outside, bits 30 and 31 inside), byte
    // 1844 is 0xab (bits 32-39), byte 1845 is 0xff (bits 40-47, the next field). The field is
    // 0xab << 2 | 3 = 0x2af.
    bytes[1843] = 0xe0;
    bytes[1844] = 0xab;
    bytes[1845] = 0xff;
    struct Case {
        const SysRecordField* field;
        uint32_t recordSize;
        uint64_t expected;
    };
    const Case cases[] = {
        {&DockyardDriverCommandLayout::kind, 172, 0x11223344},
        {&DockyardDriverCommandLayout::kind, 171, 0},
        {&DockyardDriverCommandLayout::kind, 1856, 0x11223344},
        {&R::continueDigest0, 815, 0x0807060504030201},
        {&R::continueDigest0, 814, 0},
        {&R::continueDigest0, 1856, 0x0807060504030201},
        // 1845 reaches the field's last byte but not the whole 8-byte word around it.
        {&R::attachmentMask30, 1845, 0x2af},
        {&R::attachmentMask30, 1848, 0x2af},
        {&R::attachmentMask30, 1844, 0},
        {&R::attachmentMask40, 1848, 0xff},  // bits 40-49: byte 1845 whole, byte 1846 zero
    };
    for (const Case& c : cases) {
        std::memcpy(bytes + 4, &c.recordSize, 4);
        const Tarn::TarnStreamHardwareCommandRec* rec = Tarn::TarnStreamHardwareCommandRec::fromRecord(bytes);
        EXPECT_EQ(rec->get(*c.field), c.expected) << c.field->name << " in " << c.recordSize << " bytes";
    }
}

TEST_F(ContextTest, StreamGrowsOnlyWhenARecordDoesNotFit)
{
    Tarn::HAL300::ContextCommon& c = makeContext();
    GantryKilnCommandBufferStorage* s = cb->commandBufferStorage();
    const uint64_t room = static_cast<uint64_t>(s->kernelCommandEnd - s->kernelCommandCurrent);
    open(c, room);
    c.endCommand();
    EXPECT_EQ(GantryKilnCommandBufferStorageGetStats(s).kernelCommandGrowths, 0u);
    EXPECT_EQ(s->kernelCommandCurrent, s->kernelCommandEnd);

    Ref<TarnSorrelFamilyCommandBuffer> other = newCommandBuffer();
    Tarn::HAL300::ContextCommon d(other.get(), configs, nullptr, nullptr);
    GantryKilnCommandBufferStorage* t = other->commandBufferStorage();
    const uint64_t room2 = static_cast<uint64_t>(t->kernelCommandEnd - t->kernelCommandCurrent);
    open(d, room2 + 1);
    d.endCommand();
    const GantryCommandBufferStorageStats stats = GantryKilnCommandBufferStorageGetStats(t);
    EXPECT_EQ(stats.kernelCommandGrowths, 1u);
    EXPECT_EQ(stats.lastKernelCommandGrowRequest, room2 + 1);
    other->commit();
}

// A record is opened only for a size from its 200-byte header to what its 32-bit size word holds; any
// other size opens nothing: no record, no segment, the stream where it was.
TEST_F(ContextTest, ARecordOpensOnlyForASizeFromItsHeaderToItsSizeWord)
{
    struct Case {
        uint64_t size;
        bool opens;
    };
    const Case cases[] = {{0, false}, {199, false}, {200, true}, {816, true}, {uint64_t{1} << 32, false}};
    Tarn::HAL300::ContextCommon& c = makeContext();
    GantryKilnCommandBufferStorage* s = cb->commandBufferStorage();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.size);
        const uint8_t* const before = s->kernelCommandCurrent;
        const size_t segments = GantryKilnCommandBufferStorageSegmentCount(s);
        Tarn::TarnStreamHardwareCommandRec* rec = c.newCommand(k.size, true);
        EXPECT_EQ(rec != nullptr, k.opens);
        EXPECT_EQ(c.currentCommand(), rec);
        EXPECT_EQ(GantryKilnCommandBufferStorageSegmentCount(s), segments + (k.opens ? 1 : 0));
        if (!rec) {
            EXPECT_EQ(s->kernelCommandCurrent, before);
            continue;
        }
        rec->set(Header::bodySize, k.size - 200);
        rec->set(Header::kind, kDockyardKickCompute);
        c.endCommand();
        EXPECT_EQ(s->kernelCommandCurrent, before + k.size);
        EXPECT_EQ(u32At(lastRecord(), 0), 0x10000u);
        EXPECT_EQ(u32At(lastRecord(), 4), k.size);
    }
}

TEST_F(ContextTest, RecordWithoutResourceGroupsKeepsItsSize)
{
    Tarn::HAL300::ContextCommon& c = makeContext();
    open(c);
    c.endCommand();
    std::span<const uint8_t> r = lastRecord();
    EXPECT_EQ(u32At(r, 4), 816u);
    EXPECT_EQ(u32At(r, 152), 0u);
}

// The profile-control program a kick enters is held by the storage when the kick's list is the
// storage's own, and by the list itself when it is another, whatever list the kicks before used: a
// storage that held the program for an earlier kick does not hold it for another list's entry.
TEST_F(ContextTest, TheProfileControlProgramIsHeldByTheStorageOnlyInItsOwnList)
{
    ASSERT_TRUE(core->_profileControlLoader && core->_profileControlLoader->resource);
    const GantryKilnResource* const program = core->_profileControlLoader->resource;
    struct Case {
        const char* name;
        std::vector<int> lists;  // per kick: 0 the storage's own list, 1 another list
    };
    const Case cases[] = {
        {"the own list at every kick", {0, 0, 0}},
        {"another list at every kick", {1, 1, 1}},
        {"the own list, then another", {0, 1, 1}},
        {"another list, then the own, then another", {1, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t before = program->retainCount();
        GantryResourceList other;
        Ref<TarnSorrelFamilyCommandBuffer> buffer = newCommandBuffer();
        ASSERT_TRUE(buffer);
        GantryKilnCommandBufferStorage* storage = buffer->commandBufferStorage();
        bool own = false, another = false;
        {
            Tarn::HAL300::ContextCommon context(buffer.get(), configs, nullptr, nullptr);
            for (size_t k = 0; k < c.lists.size(); ++k) {
                context.resourceList = c.lists[k] ? &other : storage->resourceList;
                open(context);
                context.endCommand();
                (c.lists[k] ? another : own) = true;
                const GantryResourceList* list =
                    c.lists[k] ? &other : GantryKilnCommandBufferStorageSegmentAt(storage, k)->resourceList;
                const auto it = list->byKernelId.find(program->_res.kernelId);
                ASSERT_NE(it, list->byKernelId.end()) << "kick " << k;
                EXPECT_EQ(list->entries[it->second].flags, 0x80u) << "kick " << k;
                EXPECT_EQ(list->held.count(program), c.lists[k] ? 1u : 0u) << "kick " << k;
                EXPECT_EQ(program->retainCount(), before + (own ? 1 : 0) + (another ? 1 : 0)) << "kick " << k;
            }
        }
        other.clear();
        buffer->commit();
        finishAll();
        buffer = nullptr;
        finishAll();
        EXPECT_EQ(program->retainCount(), before);
    }
}

// A kick whose list holds what the kick before it listed shares that kick's kept list; one whose list
// changed after its pools' run was copied in gets a list of its own. The pools' run is copied into each
// kick's list from the run kept last, and two lists that hold the same copy are known to be the same: a
// change made after the copy (flags ORed into a pool buffer's entry, a resource entered) is the case that
// would share a stale list if the copy were remembered past it. Per kick: what it adds after its start;
// per segment: which distinct list it uses (in order of first use), worked out from the kicks' lists.
TEST_F(ContextTest, AKickSharesTheKeptListOnlyWhileItListsWhatTheOneBeforeListed)
{
    enum class Extra { none, sameFlagsAgain, flagsOred, resourceEntered };
    struct Case {
        const char* name;
        std::vector<Extra> kicks;
        std::vector<int> lists;  // per segment but the last (whose list is the live one)
    };
    using E = Extra;
    const Case cases[] = {
        {"every kick lists the pools only", {E::none, E::none, E::none, E::none, E::none}, {0, 0, 0, 0}},
        {"a pool buffer entered again with the flags it has", {E::none, E::none, E::sameFlagsAgain, E::none, E::none},
         {0, 0, 0, 0}},
        {"flags ORed into a pool buffer's entry", {E::none, E::none, E::flagsOred, E::none, E::none}, {0, 0, 1, 2}},
        {"flags ORed at the second kick", {E::none, E::flagsOred, E::none, E::none, E::none}, {0, 1, 2, 2}},
        {"a resource entered", {E::none, E::none, E::resourceEntered, E::none, E::none}, {0, 0, 1, 2}},
    };
    constexpr uint32_t kOred = 0x10000;
    Ref<TarnSorrelFamilyBuffer> extra = newBuffer();
    ASSERT_TRUE(extra);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<TarnSorrelFamilyCommandBuffer> buffer = newCommandBuffer();
        ASSERT_TRUE(buffer);
        GantryKilnCommandBufferStorage* storage = buffer->commandBufferStorage();
        const GantryAllocationRecord* first = nullptr;  // the first pool's buffer, the first entry of each kick
        uint32_t firstFlags = 0;
        {
            Tarn::HAL300::ContextCommon context(buffer.get(), configs, nullptr, nullptr);
            for (const Extra e : c.kicks) {
                open(context);
                GantryResourceList* live = storage->resourceList;
                ASSERT_FALSE(live->entries.empty());
                if (!first) {
                    first = live->entries[0].record;
                    firstFlags = live->entries[0].flags;
                    ASSERT_EQ(firstFlags & kOred, 0u);
                }
                ASSERT_EQ(live->entries[0].record, first);
                if (e == E::sameFlagsAgain) GantryResourceListAddResource(live, first, firstFlags, GantryResourceListHold::byOwner);
                if (e == E::flagsOred) GantryResourceListAddResource(live, first, kOred, GantryResourceListHold::byOwner);
                if (e == E::resourceEntered) context.useResourceCommon(extra.get(), 0x1, 0x1);
                context.endCommand();
            }
        }
        ASSERT_EQ(GantryKilnCommandBufferStorageSegmentCount(storage), c.kicks.size());
        std::vector<const GantryResourceList*> seen;
        for (size_t k = 0; k < c.lists.size(); ++k) {
            const GantryResourceList* list = GantryKilnCommandBufferStorageSegmentAt(storage, k)->resourceList;
            ASSERT_NE(list, storage->resourceList) << "segment " << k;
            const auto at = std::find(seen.begin(), seen.end(), list);
            const int index = static_cast<int>(at - seen.begin());
            if (at == seen.end()) seen.push_back(list);
            EXPECT_EQ(index, c.lists[k]) << "segment " << k;
            // Each segment's list holds what its kick listed.
            ASSERT_FALSE(list->entries.empty());
            EXPECT_EQ(list->entries[0].flags, firstFlags | (c.kicks[k] == E::flagsOred ? kOred : 0)) << "segment " << k;
            EXPECT_EQ(list->byKernelId.count(extra->_res.kernelId), c.kicks[k] == E::resourceEntered ? 1u : 0u)
                << "segment " << k;
        }
        buffer->commit();
        finishAll();
    }
}

TEST_F(ContextTest, ResourceGroupSectionFollowsTheBody)
{
    // Two groups, each with a buffer (an allocation of its own) the kick writes.
    Ref<TarnSorrelFamilyBuffer> a = newBuffer(1 << 20), b = newBuffer(1 << 20);
    GantryKilnResource* ra[] = {a.get()};
    GantryKilnResource* rb[] = {b.get()};
    Ref<TarnSorrelFamilyResourceGroup> ga = device->newResourceGroupFromResources_count(ra, 1);
    Ref<TarnSorrelFamilyResourceGroup> gb = device->newResourceGroupFromResources_count(rb, 1);
    TarnSorrelFamilyResourceGroup* groups[] = {ga.get(), gb.get()};
    cb->setResourceGroups_count(groups, 2);
    Tarn::HAL300::ContextCommon& c = makeContext();
    open(c);
    c.useResourceCommon(a.get(), 2, 2);
    c.useResourceCommon(b.get(), 2, 2);
    c.endCommand();
    std::span<const uint8_t> r = lastRecord();
    const uint32_t g = 2, ranges = 2;
    const uint32_t h = 2 * g + 24 * ranges;  // 52
    EXPECT_EQ(u32At(r, 152), h);
    EXPECT_EQ(u32At(r, 4), 816u + ((h + 23) & ~7u));  // grows by 72
    std::span<const uint8_t> section = r.subspan(816);
    EXPECT_EQ(u32At(section, 0), g);
    EXPECT_EQ(u32At(section, 4), ranges);
    EXPECT_EQ(section[8], 0);  // every write belongs to a set group
    uint16_t first, second;
    std::memcpy(&first, section.data() + 16, 2);
    std::memcpy(&second, section.data() + 18, 2);
    EXPECT_EQ(first, std::max(ga->resourceGroup(), gb->resourceGroup()));  // highest first
    EXPECT_EQ(second, std::min(ga->resourceGroup(), gb->resourceGroup()));
    // The ranges follow the identifiers directly: the written buffers' addresses and kernel identifiers.
    std::set<uint64_t> addresses;
    for (uint32_t i = 0; i < ranges; ++i) {
        std::span<const uint8_t> range = section.subspan(16 + 2 * g + 24 * i, 24);
        addresses.insert(sysRecordGet(range, DockyardWriteRangeLayout::gpuAddress).value_or(0));
        EXPECT_EQ(sysRecordGet(range, DockyardWriteRangeLayout::units), (1u << 20) / 128);
    }
    EXPECT_EQ(addresses, (std::set<uint64_t>{a->_res.gpuAddress, b->_res.gpuAddress}));
}

// A kick's record takes a resource-group section exactly when its report has something: the record and its
// section as worked out by hand, whether or not the report is asked for (it is not while no group is in use
// and no written resource is kept).
TEST_F(ContextTest, AKickReportsTheResourceGroupsAndWritesItUsed)
{
    enum class Use { nothing, read, written, writtenThenForgotten, groupInUseNothingBound, groupMemberWritten };
    struct Case {
        const char* name;
        Use use;
        bool reportsNothing;  // the report is known empty without asking for it
        uint32_t groups, ranges, ungrouped;
        uint32_t size;  // 816 and the section: 2 bytes a group and 24 a range behind its 16-byte head, 8-aligned
    };
    const Case cases[] = {
        {"nothing used", Use::nothing, true, 0, 0, 0, 816},
        {"a buffer read", Use::read, true, 0, 0, 0, 816},
        {"a buffer written, no group in use", Use::written, false, 0, 1, 1, 816 + 40},
        {"a buffer written, then forgotten", Use::writtenThenForgotten, true, 0, 0, 0, 816},
        {"a group in use, nothing bound", Use::groupInUseNothingBound, false, 0, 0, 0, 816},
        {"a group in use, its member written", Use::groupMemberWritten, false, 1, 1, 0, 816 + 48},
    };
    Ref<TarnSorrelFamilyBuffer> member = newBuffer(1 << 20);
    GantryKilnResource* members[] = {member.get()};
    Ref<TarnSorrelFamilyResourceGroup> group = device->newResourceGroupFromResources_count(members, 1);
    ASSERT_TRUE(group);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        context.reset();
        if (cb->status() == KLNCommandBufferStatus::NotEnqueued) cb->commit();
        cb = newCommandBuffer();
        ASSERT_TRUE(cb);
        const bool grouped = k.use == Use::groupInUseNothingBound || k.use == Use::groupMemberWritten;
        TarnSorrelFamilyResourceGroup* groups[] = {group.get()};
        if (grouped) cb->setResourceGroups_count(groups, 1);
        Tarn::HAL300::ContextCommon& c = makeContext();
        ASSERT_NE(c.resourceGroupUsage, nullptr);
        open(c);
        if (k.use == Use::read) c.useResourceCommon(member.get(), 1, 1);
        if (k.use == Use::written || k.use == Use::writtenThenForgotten || k.use == Use::groupMemberWritten)
            c.useResourceCommon(member.get(), 2, 2);
        if (k.use == Use::writtenThenForgotten) c.resourceGroupUsage->reset();
        EXPECT_EQ(c.resourceGroupUsage->reportsNothing(), k.reportsNothing);
        c.endCommand();
        std::span<const uint8_t> r = lastRecord();
        ASSERT_EQ(r.size(), k.size);
        EXPECT_EQ(u32At(r, 4), k.size);
        const uint32_t h = 2 * k.groups + 24 * k.ranges;
        EXPECT_EQ(u32At(r, 152), h);
        if (k.size == 816) continue;
        std::span<const uint8_t> section = r.subspan(816);
        EXPECT_EQ(u32At(section, 0), k.groups);
        EXPECT_EQ(u32At(section, 4), k.ranges);
        EXPECT_EQ(section[8], k.ungrouped);
        if (k.groups) {
            uint16_t id;
            std::memcpy(&id, section.data() + 16, 2);
            EXPECT_EQ(id, group->resourceGroup());
        }
        std::span<const uint8_t> range = section.subspan(16 + 2 * k.groups, 24);
        EXPECT_EQ(sysRecordGet(range, DockyardWriteRangeLayout::gpuAddress).value_or(0), member->_res.gpuAddress);
        EXPECT_EQ(sysRecordGet(range, DockyardWriteRangeLayout::units), (1u << 20) / 128);
    }
}

TEST_F(ContextTest, LabelIsCutTo127Characters)
{
    struct Case {
        size_t length;
        size_t stored;
    };
    for (Case k : {Case{0, 0}, Case{127, 127}, Case{128, 127}, Case{300, 127}}) {
        Ref<KLNComputeCommandEncoder> e = cb->computeCommandEncoder();
        e->setLabel(std::string(k.length, 'x'));
        e->endEncoding();
        cb->commitEncoder();
        std::span<const uint8_t> r = lastRecord();
        EXPECT_EQ(DockyardDriverCommandLabel(r).size(), k.stored) << k.length;
        EXPECT_EQ(r[8 + k.stored], 0) << k.length;
    }
}

TEST_F(ContextTest, EndCommandCopiesBarriersAndClearsOnlyTheBackFacingOnes)
{
    Tarn::HAL300::ContextCommon& c = makeContext();
    open(c);
    c.barriers.backAfter = 0x8;
    c.barriers.backBefore = 0x100;
    c.barriers.frontAfter = 0x2;
    c.barriers.frontBefore = 0x1;
    c.barriers.secondBackAfter = 0x10;
    c.barriers.secondSlotArmed = 1;
    c.barriers.extraFlags = 0xabc0000000000001ull;
    c.endCommand();
    std::span<const uint8_t> r = lastRecord();
    EXPECT_EQ(sysRecordMismatches(r, Header::fields,
                                  {{"backAfterStages", 0x8}, {"backBeforeStages", 0x100}, {"frontAfterStages", 0x2},
                                   {"frontBeforeStages", 0x1}, {"barrierFlags", 0xabc0000000000001ull}}),
              "");
    EXPECT_EQ(c.barriers.backAfter, 0u);
    EXPECT_EQ(c.barriers.backBefore, 0u);
    EXPECT_EQ(c.barriers.secondBackAfter, 0u);
    EXPECT_EQ(c.barriers.secondSlotArmed, 0);
    EXPECT_EQ(c.barriers.frontAfter, 0x2u);
    EXPECT_EQ(c.barriers.extraFlags, 0xabc0000000000001ull);
    // A second kick with no back-facing barrier leaves its words at 0.
    open(c);
    c.endCommand();
    EXPECT_EQ(sysRecordMismatches(lastRecord(), Header::fields, {{"backAfterStages", 0}, {"frontAfterStages", 0x2}}), "");
}

TEST_F(ContextTest, UserDrawTokensAreReportedOnce)
{
    Tarn::HAL300::ContextCommon& c = makeContext();
    c.userDrawTokenFirst = 5;
    c.userDrawTokenNext = 10;
    uint32_t lo = 0, hi = 0;
    EXPECT_TRUE(c.userDrawTokenIndex(&lo, &hi));
    EXPECT_EQ(lo, 5u);
    EXPECT_EQ(hi, 9u);
    EXPECT_FALSE(c.userDrawTokenIndex(&lo, &hi));
    c.userDrawTokenNext = 12;
    EXPECT_FALSE(c.userDrawTokenIndex(nullptr, &hi));
    EXPECT_EQ(c.userDrawTokenFirst, 10u);  // unchanged by the refused call
}

TEST_F(ContextTest, SaveAreasFollowTheProtectionOptions)
{
    struct Case {
        uint32_t protection;
        uint32_t pool;
    };
    for (Case k : {Case{0, 10}, Case{2, 10}, Case{1, 35}, Case{3, 38}, Case{7, 41}}) {
        SCOPED_TRACE(k.protection);
        KLNCommandBufferDescriptor d;
        d.protectionOptions = k.protection;
        Ref<TarnSorrelFamilyCommandBuffer> b = driverBuffer(queue->commandBufferWithDescriptor(d));
        Tarn::HAL300::ContextCommon c(b.get(), configs, nullptr, nullptr);
        Tarn::TarnStreamHardwareCommandRec* rec = open(c);
        ASSERT_TRUE(Tarn::HAL300::ContextSwitcherGen3::setupComputeCommand(c.contextSwitch, rec->body(), c.dataBufferAllocator));
        const GantryDataBufferPoolBuffer& pool = b->commandBufferStorage()->poolBuffers[k.pool];
        ASSERT_NE(pool.resource, nullptr);
        uint64_t area;
        std::memcpy(&area, rec->body() + 0x58, 8);
        EXPECT_GE(area, pool.gpuAddress);
        EXPECT_EQ(area % 128, 0u);
        c.endCommand();
        b->commit();
    }
}

TEST_F(ContextTest, ComputeSaveAreaOfTwoDies)
{
    setConfig({{"dieCount", 2}, {"coresPerDie", 4}});
    Ref<TarnSorrelFamilyDevice> two = createDevice();
    Ref<TarnSorrelFamilyCommandQueue> q =
        Ref<TarnSorrelFamilyCommandQueue>::adopt(TarnSorrelFamilyCommandQueue::alloc()->initWithDevice_descriptor(two.get(), nullptr));
    Ref<TarnSorrelFamilyCommandBuffer> b = driverBuffer(q->commandBuffer());
    Tarn::HAL300::ContextCommon c(b.get(), Tarn::ComputeUSCStateLoader::dataBufferConfigs(two->_impl->_gpuCoreConfig),
                                  nullptr, nullptr);
    EXPECT_EQ(c.contextSwitch.computeSaveArea, 1792u * 2 + 3456);  // 7040
    Tarn::TarnStreamHardwareCommandRec* rec = open(c);
    auto& state = c.dataBufferAllocator.state(10);
    ASSERT_TRUE(Tarn::HAL300::ContextSwitcherGen3::setupComputeCommand(c.contextSwitch, rec->body(), c.dataBufferAllocator));
    const GantryDataBufferPoolBuffer& pool = b->commandBufferStorage()->poolBuffers[10];
    // The area ends where the pool's position now is: 7040 bytes after its 128-byte aligned start.
    uint64_t area;
    std::memcpy(&area, rec->body() + 0x58, 8);
    EXPECT_EQ(reinterpret_cast<uint64_t>(state.position) + state.gpuDelta, area + 7040);
    EXPECT_EQ(area, pool.gpuAddress);  // a fresh buffer: the first area starts at its base
    c.endCommand();
    b->commit();
    for (const DockyardSubmission& s : kernel->submissions()) kernel->completeSubmission(s.id);
    q->completionQueue()->sync([] {});
}

TEST_F(ContextTest, RenderSaveAreasAndSplitOffset)
{
    Tarn::HAL300::ContextCommon c(cb.get(), Tarn::RenderUSCStateLoader::dataBufferConfigs(core->_gpuCoreConfig, 0, 0, 0, 0),
                                  nullptr, nullptr);
    Tarn::TarnStreamHardwareCommandRec* rec = c.newCommand(kDockyardRenderCommandSize, true);
    ASSERT_TRUE(Tarn::HAL300::ContextSwitcherGen3::setupRenderCommand(c.contextSwitch, rec->body(), c.dataBufferAllocator));
    uint64_t split, area, usc;
    std::memcpy(&split, rec->body() + 0x60, 8);
    std::memcpy(&area, rec->body() + 0x68, 8);
    std::memcpy(&usc, rec->body() + 0x4a8, 8);
    EXPECT_EQ(area, cb->commandBufferStorage()->poolBuffers[31].gpuAddress);
    EXPECT_EQ(split, (area + 768) & 0xffffffffc0ull);  // S2 of one die: 736 rounded up to 64
    EXPECT_EQ(usc, cb->commandBufferStorage()->poolBuffers[11].gpuAddress);
    c.endCommand();
}

TEST_F(ContextTest, TimestampListsGoToTheSideband)
{
    Ref<TarnSorrelFamilyBuffer> storage = newBuffer();
    Tarn::TarnCounterStorage counters{storage.get(), storage.get(), 77};
    std::vector<Tarn::TarnTimestampEntry> l1 = {{&counters, 3}, {&counters, 4}}, l3 = {{&counters, 9}};
    Tarn::HAL300::ContextCommon& c = makeContext();
    Tarn::TarnStreamHardwareCommandRec* rec = open(c);
    c.encodeTimestampLists(rec, &l1, nullptr, &l3, nullptr);
    const uint32_t size = static_cast<uint32_t>(rec->get(Header::timestampBlockSize));
    const uint32_t offset = static_cast<uint32_t>(rec->get(Header::timestampBlockOffset));
    EXPECT_EQ(size, 16u + 8 * 3);
    const uint8_t* block = cb->commandBufferStorage()->sideband.base + offset;
    const uint32_t expected[10] = {2, 0, 1, 0, 77, 3, 77, 4, 77, 9};
    EXPECT_EQ(std::memcmp(block, expected, sizeof expected), 0);
    EXPECT_GE(GantryResourceListAddResource(cb->commandBufferStorage()->resourceList, &storage->_res, 0), 0);
    EXPECT_EQ(cb->commandBufferStorage()->resourceList->entries[cb->commandBufferStorage()->resourceList->byKernelId.at(
                                                                storage->_res.kernelId)]
                  .flags,
              0x115u);
    c.endCommand();
}

TEST_F(ContextTest, CallStackParameters)
{
    Tarn::HAL300::ContextCommon& c = makeContext();
    Tarn::ScsParametersAllocation a = c.createScsParameters(0);
    ASSERT_NE(a.block, nullptr);
    EXPECT_EQ(a.gpuAddress % 8, 0u);
    EXPECT_EQ(a.buffer, &cb->commandBufferStorage()->poolBuffers[0].resource->_res);
    Tarn::RayPayloadSizeAlignImpl layout;
    // Layout word: 2 ray groups (64 rays), 5 instance levels, 3 user payload bytes per ray, no traversal
    // depth or driver payload. Sections 1-4 end at 0x68000, sections 5 and 10 are empty, section 6 takes
    // 8 x (5 + 1) x 64 = 3072 bytes; payload bytes 2 x 32 x 3 = 192; stride 8 x (5 + 1) = 48.
    layout.cached_scs_layout.scs_layout.layoutWord = 0x0000000302050000ull;
    Tarn::HAL300::ContextCommon::finalizeScsParameters(*a.block, layout);
    const uint32_t words[12] = {0, 0, 0x68C00, 0x68CC0, 0x02050000, 3, 0x68000, 0, 0, 0, 0, 48};
    EXPECT_EQ(std::memcmp(a.block->bytes, words, 48), 0);
    // Section ends and the stride are kept in the layout after the first use.
    EXPECT_EQ(layout.cached_scs_layout.scs_section_offsets[5], 0x68C00u);
    EXPECT_EQ(layout.cached_scs_layout.leaf_ptrs_scs_stride, 48u);
}

}  // namespace
}  // namespace TarnTest
