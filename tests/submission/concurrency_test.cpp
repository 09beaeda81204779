#include <atomic>
#include <set>
#include <thread>

#include "platform/gantry/command_buffer_segments.h"
#include "tests/submission/submission_fixture.h"

namespace TarnTest {
namespace {

// Several threads encode and commit on one queue while others complete the kernel's submissions; the
// completion handlers run on the queue's completion queue and the command buffers go away there.
TEST_F(SubmissionTest, CommitsAndCompletionsOnSeveralThreads)
{
    constexpr int kEncoders = 4, kPerThread = 25, kCompleters = 2;
    Ref<TarnSorrelFamilyBuffer> shared = newBuffer();
    std::atomic<int> handled{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kEncoders; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
                ASSERT_TRUE(cb);
                Ref<KLNComputeCommandEncoder> e = cb->computeCommandEncoder();
                e->setLabel("thread " + std::to_string(t));
                e->useResource_usage(shared.get(), KLNResourceUsageWrite);
                const uint32_t one[3] = {1, 1, 1};
                e->dispatchThreadgroups_threadsPerThreadgroup(one, one);
                e->endEncoding();
                Ref<KLNBlitCommandEncoder> b = cb->blitCommandEncoder();
                b->fillBuffer_range_value(shared.get(), 0, 16, 0);
                b->endEncoding();
                cb->addCompletedHandler([&](KLNCommandBuffer* done) {
                    EXPECT_EQ(done->status(), KLNCommandBufferStatus::Completed);
                    handled.fetch_add(1);
                });
                cb->commit();
                // The application lets go right away: the completion keeps the command buffer alive.
            }
        });
    for (int t = 0; t < kCompleters; ++t)
        threads.emplace_back([&] {
            while (handled.load() < kEncoders * kPerThread) {
                for (const DockyardSubmission& s : kernel->submissions())
                    if (s.state == DockyardSubmission::State::Pending) kernel->completeSubmission(s.id);
                std::this_thread::yield();
            }
        });
    for (std::thread& t : threads) t.join();
    queue->completionQueue()->sync([] {});
    EXPECT_EQ(handled.load(), kEncoders * kPerThread);
    EXPECT_EQ(queue->inFlightCount(), 0u);
    EXPECT_EQ(core->commandBuffersInFlight(), 0);
    // Every submission used the buffer and completed; nothing holds it any more but this test.
    std::vector<DockyardSubmission> all = kernel->submissions();
    ASSERT_EQ(all.size(), size_t(kEncoders * kPerThread));
    for (const DockyardSubmission& s : all) {
        EXPECT_EQ(s.state, DockyardSubmission::State::Completed);
        EXPECT_NE(std::find(s.kernelIds.begin(), s.kernelIds.end(), shared->_res.kernelId), s.kernelIds.end());
    }
    EXPECT_EQ(shared->retainCount(), 1u);
}

// Kick lists go back to the device when their work completes and are taken again by the kicks of other
// command buffers, while threads encode and others complete. Each kick still finds in its own list
// exactly its pool buffers, the profile-control program and the one buffer it used (with its flags),
// and nothing left from the list's earlier use; once all completed, no list holds a buffer.
TEST_F(SubmissionTest, KickListsReusedAcrossThreadsHoldOnlyTheirOwnKick)
{
    constexpr int kEncoders = 3, kPerThread = 30, kKicks = 4, kCompleters = 2;
    const Tarn::DataBufferPoolConfig* configs = Tarn::ComputeUSCStateLoader::dataBufferConfigs(core->_gpuCoreConfig);
    const GantryKilnResource* loader = core->_profileControlLoader ? core->_profileControlLoader->resource : nullptr;
    const uint32_t loaderCount = loader ? loader->retainCount() : 0;
    std::vector<std::vector<Ref<TarnSorrelFamilyBuffer>>> buffers(kEncoders);
    for (auto& own : buffers)
        for (int k = 0; k < kKicks; ++k) own.push_back(newBuffer());
    std::atomic<int> committed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kEncoders; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
                ASSERT_TRUE(cb);
                GantryKilnCommandBufferStorage* storage = cb->commandBufferStorage();
                {
                    Tarn::HAL300::ContextCommon c(cb.get(), configs, nullptr, nullptr);
                    for (int k = 0; k < kKicks; ++k) {
                        Tarn::TarnStreamHardwareCommandRec* rec = c.newCommand(816, true);
                        ASSERT_NE(rec, nullptr);
                        rec->set(DockyardDriverCommandLayout::bodySize, 816 - 200);
                        rec->set(DockyardDriverCommandLayout::kind, kDockyardKickCompute);
                        c.useResourceCommon(buffers[t][k].get(), 0x10u << k, 1);
                        c.endCommand();
                    }
                }
                std::set<const GantryAllocationRecord*> own;
                for (uint32_t p = 0; p < kGantryDataBufferPoolCount; ++p)
                    if (storage->poolBuffers[p].resource) own.insert(&storage->poolBuffers[p].resource->_res);
                ASSERT_EQ(GantryKilnCommandBufferStorageSegmentCount(storage), size_t(kKicks));
                for (int k = 0; k < kKicks; ++k) {
                    const GantryResourceList* list = GantryKilnCommandBufferStorageSegmentAt(storage, k)->resourceList;
                    const GantryAllocationRecord* used = &buffers[t][k]->_res;
                    std::set<const GantryAllocationRecord*> listed;
                    for (const GantryResourceListEntry& e : list->entries) {
                        listed.insert(e.record);
                        if (e.record == used) EXPECT_EQ(e.flags, 0x10u << k) << "kick " << k;
                        else EXPECT_TRUE(own.count(e.record) || (loader && e.record == &loader->_res))
                            << "kick " << k << " lists kernel id " << e.record->kernelId;
                    }
                    EXPECT_TRUE(listed.count(used)) << "kick " << k;
                    EXPECT_EQ(list->held.count(buffers[t][k].get()), 1u) << "kick " << k;
                    for (const GantryAllocationRecord* r : own) EXPECT_TRUE(listed.count(r)) << "kick " << k;
                }
                cb->commit();
                committed.fetch_add(1);
            }
        });
    for (int t = 0; t < kCompleters; ++t)
        threads.emplace_back([&] {
            for (;;) {
                const bool last = committed.load() == kEncoders * kPerThread;
                for (const DockyardSubmission& s : kernel->submissions())
                    if (s.state == DockyardSubmission::State::Pending) kernel->completeSubmission(s.id);
                if (last) break;
                std::this_thread::yield();
            }
        });
    for (std::thread& t : threads) t.join();
    finishAll();
    EXPECT_EQ(core->commandBuffersInFlight(), 0);
    for (const auto& own : buffers)
        for (const Ref<TarnSorrelFamilyBuffer>& b : own) EXPECT_EQ(b->retainCount(), 1u);
    // The storages that held the profile-control program for their lists gave it back on every thread.
    if (loader) {
        EXPECT_EQ(loader->retainCount(), loaderCount);
    }
}

// Every kick enters the device's profile-control program with usage 0x80. The command buffer's storage
// holds it for its lists with one reference however many kicks it has, taken at its first kick and given
// back when the command buffer goes (not when its work completes), so no list holds one of its own and
// the program stays alive while any list of the command buffer names it.
TEST_F(SubmissionTest, TheStorageHoldsTheProfileControlProgramForEveryKick)
{
    ASSERT_TRUE(core->_profileControlLoader && core->_profileControlLoader->resource);
    const GantryKilnResource* program = core->_profileControlLoader->resource;
    const Tarn::DataBufferPoolConfig* configs = Tarn::ComputeUSCStateLoader::dataBufferConfigs(core->_gpuCoreConfig);
    const uint32_t before = program->retainCount();
    {
        Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
        ASSERT_TRUE(cb);
        GantryKilnCommandBufferStorage* storage = cb->commandBufferStorage();
        {
            Tarn::HAL300::ContextCommon c(cb.get(), configs, nullptr, nullptr);
            for (int k = 0; k < 3; ++k) {
                Tarn::TarnStreamHardwareCommandRec* rec = c.newCommand(816, true);
                ASSERT_NE(rec, nullptr);
                rec->set(DockyardDriverCommandLayout::bodySize, 816 - 200);
                rec->set(DockyardDriverCommandLayout::kind, kDockyardKickCompute);
                c.endCommand();
                EXPECT_EQ(program->retainCount(), before + 1) << "kick " << k;
            }
        }
        for (size_t k = 0; k < 3; ++k) {
            const GantryResourceList* list = GantryKilnCommandBufferStorageSegmentAt(storage, k)->resourceList;
            const auto it = list->byKernelId.find(program->_res.kernelId);
            ASSERT_NE(it, list->byKernelId.end()) << "kick " << k;
            EXPECT_EQ(list->entries[it->second].flags, 0x80u) << "kick " << k;
            EXPECT_EQ(list->held.count(program), 0u) << "kick " << k;
        }
        cb->commit();
        finishAll();
        EXPECT_EQ(program->retainCount(), before + 1);
    }
    finishAll();
    EXPECT_EQ(program->retainCount(), before);
}

// Each kick's list names the profile-control program the device has at that kick, as the entry right
// after the pools' buffers, held by the storage (never by the list), whatever program the kick before
// named; the storage keeps one reference to each program a kick named until the command buffer goes.
TEST_F(SubmissionTest, EachKickHasTheStorageHoldTheProfileControlProgramOfThatKick)
{
    ASSERT_TRUE(core->_profileControlLoader && core->_profileControlLoader->resource);
    Tarn::USCProfileControlStateLoaderGen1& loader = *core->_profileControlLoader;
    const GantryKilnResource* const program = loader.resource;
    const Ref<TarnSorrelFamilyBuffer> other = newBuffer();
    const Tarn::DataBufferPoolConfig* configs = Tarn::ComputeUSCStateLoader::dataBufferConfigs(core->_gpuCoreConfig);
    struct Case {
        const char* name;
        std::vector<int> programs;  // per kick: 0 the device's program, 1 another resource
    };
    const Case cases[] = {
        {"the same program", {0, 0, 0}},
        {"another program from the second kick on", {0, 1, 1}},
        {"another program, then the first again", {0, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GantryKilnResource* const used[2] = {program, other.get()};
        const uint32_t before[2] = {program->retainCount(), other->retainCount()};
        {
            Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
            ASSERT_TRUE(cb);
            GantryKilnCommandBufferStorage* storage = cb->commandBufferStorage();
            {
                Tarn::HAL300::ContextCommon context(cb.get(), configs, nullptr, nullptr);
                for (size_t k = 0; k < c.programs.size(); ++k) {
                    loader.resource = used[c.programs[k]];
                    Tarn::TarnStreamHardwareCommandRec* rec = context.newCommand(816, true);
                    ASSERT_NE(rec, nullptr);
                    rec->set(DockyardDriverCommandLayout::bodySize, 816 - 200);
                    rec->set(DockyardDriverCommandLayout::kind, kDockyardKickCompute);
                    context.endCommand();
                }
                context.newCommand(816, true);  // every kick of the case has been followed by another
                context.endCommand();
            }
            loader.resource = program;
            for (size_t k = 0; k < c.programs.size(); ++k) {
                const GantryResourceList* list = GantryKilnCommandBufferStorageSegmentAt(storage, k)->resourceList;
                const GantryKilnResource* const p = used[c.programs[k]];
                const GantryKilnResource* const q = used[1 - c.programs[k]];
                const auto it = list->byKernelId.find(p->_res.kernelId);
                ASSERT_NE(it, list->byKernelId.end()) << "kick " << k;
                EXPECT_EQ(it->second + 1, list->entries.size()) << "kick " << k;  // after the pools
                EXPECT_EQ(list->entries[it->second].record, &p->_res) << "kick " << k;
                EXPECT_EQ(list->entries[it->second].flags, 0x80u) << "kick " << k;
                EXPECT_EQ(list->held.count(p), 0u) << "kick " << k;
                EXPECT_EQ(list->byKernelId.count(q->_res.kernelId), 0u) << "kick " << k;
            }
            for (int i = 0; i < 2; ++i) {
                bool asked = false;
                for (int u : c.programs) asked = asked || u == i;
                EXPECT_EQ(used[i]->retainCount(), before[i] + (asked ? 1 : 0)) << "program " << i;
            }
            cb->commit();
            finishAll();
        }
        finishAll();
        EXPECT_EQ(program->retainCount(), before[0]);
        EXPECT_EQ(other->retainCount(), before[1]);
    }
}

// A command buffer outlives every reference of the application until its work completes, and its
// resource list holds the resources until then.
TEST_F(SubmissionTest, ResourceListHoldsResourcesUntilCompletion)
{
    Ref<TarnSorrelFamilyBuffer> buffer = newBuffer();
    WeakRef<TarnSorrelFamilyBuffer> watch(buffer.get());
    uint64_t id = 0;
    {
        Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
        Ref<KLNComputeCommandEncoder> e = cb->computeCommandEncoder();
        e->useResource_usage(buffer.get(), KLNResourceUsageRead);
        e->endEncoding();
        cb->commit();
        id = cb->submissionId();
    }
    buffer = nullptr;
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(core->commandBuffersInFlight(), 1);
    std::thread completer([&] { kernel->completeSubmission(id); });
    completer.join();
    queue->completionQueue()->sync([] {});
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(core->commandBuffersInFlight(), 0);
}

// Each kick's segment names a list of what that kick used, with the usage it gave, whatever the kick
// before it listed: the same buffers with the same usage, another usage, a buffer more or less, or the
// same buffers in another order. The lists hold every buffer while the work is pending and nothing after.
TEST_F(SubmissionTest, EachKickListsWhatItUsedWhateverTheKickBeforeListed)
{
    const Tarn::DataBufferPoolConfig* configs = Tarn::ComputeUSCStateLoader::dataBufferConfigs(core->_gpuCoreConfig);
    struct Use {
        int buffer;
        uint32_t flags;
    };
    struct Case {
        const char* name;
        std::vector<std::vector<Use>> kicks;
    };
    const Case cases[] = {
        {"the same buffer and usage three times", {{{0, 0x10}}, {{0, 0x10}}, {{0, 0x10}}}},
        {"the same buffer with another usage", {{{0, 0x10}}, {{0, 0x20}}, {{0, 0x20}}}},
        {"a buffer more", {{{0, 0x10}}, {{0, 0x10}, {1, 0x10}}, {{0, 0x10}, {1, 0x10}}}},
        {"a buffer less", {{{0, 0x10}, {1, 0x10}}, {{0, 0x10}}, {}}},
        {"the same buffers in another order", {{{0, 0x10}, {1, 0x40}}, {{1, 0x40}, {0, 0x10}}}},
        {"only the pools, then a buffer", {{}, {}, {{1, 0x10}}, {{1, 0x10}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Buffers of allocations of their own (small ones may share one).
        const Ref<TarnSorrelFamilyBuffer> buffers[2] = {newBuffer(uint64_t{4} << 20), newBuffer(uint64_t{4} << 20)};
        ASSERT_NE(buffers[0]->_res.kernelId, buffers[1]->_res.kernelId);
        Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
        ASSERT_TRUE(cb);
        GantryKilnCommandBufferStorage* storage = cb->commandBufferStorage();
        {
            Tarn::HAL300::ContextCommon context(cb.get(), configs, nullptr, nullptr);
            // A last kick of the pools alone follows, so that every kick of the case has been followed by
            // another (the newest kick's list is the command buffer's own).
            std::vector<std::vector<Use>> kicks = c.kicks;
            kicks.push_back({});
            for (const std::vector<Use>& kick : kicks) {
                Tarn::TarnStreamHardwareCommandRec* rec = context.newCommand(816, true);
                ASSERT_NE(rec, nullptr);
                rec->set(DockyardDriverCommandLayout::bodySize, 816 - 200);
                rec->set(DockyardDriverCommandLayout::kind, kDockyardKickCompute);
                for (const Use& u : kick) context.useResourceCommon(buffers[u.buffer].get(), u.flags, 1);
                context.endCommand();
            }
        }
        ASSERT_EQ(GantryKilnCommandBufferStorageSegmentCount(storage), c.kicks.size() + 1);
        for (size_t k = 0; k < c.kicks.size(); ++k) {
            const GantryResourceList* list = GantryKilnCommandBufferStorageSegmentAt(storage, k)->resourceList;
            ASSERT_NE(list, nullptr);
            int64_t previous = -1;
            for (const Use& u : c.kicks[k]) {
                const GantryKilnResource* b = buffers[u.buffer].get();
                const auto it = list->byKernelId.find(b->_res.kernelId);
                ASSERT_NE(it, list->byKernelId.end()) << "kick " << k << " buffer " << u.buffer;
                EXPECT_EQ(list->entries[it->second].record, &b->_res) << "kick " << k;
                EXPECT_EQ(list->entries[it->second].flags, u.flags) << "kick " << k;
                EXPECT_EQ(list->held.count(b), 1u) << "kick " << k;
                // In the order the kick used them.
                EXPECT_GT(static_cast<int64_t>(it->second), previous) << "kick " << k;
                previous = static_cast<int64_t>(it->second);
            }
            for (int b = 0; b < 2; ++b) {
                bool used = false;
                for (const Use& u : c.kicks[k]) used = used || u.buffer == b;
                if (used) continue;
                EXPECT_EQ(list->byKernelId.count(buffers[b]->_res.kernelId), 0u) << "kick " << k << " buffer " << b;
                EXPECT_EQ(list->held.count(buffers[b].get()), 0u) << "kick " << k << " buffer " << b;
            }
        }
        cb->commit();
        cb = nullptr;
        finishAll();
        for (const Ref<TarnSorrelFamilyBuffer>& b : buffers) EXPECT_EQ(b->retainCount(), 1u);
    }
}

}  // namespace
}  // namespace TarnTest
