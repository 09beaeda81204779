// A blit dispatch context on a fresh command buffer's context, for tests of the hardware engine's
// commands; and raw little-endian word reads of records.
#pragma once

#include <cstring>
#include <memory>

#include "blit/tarna_blit_dispatch_context.h"
#include "blit/tarna_blit_usc_state_loader.h"
#include "submission/tarna_fence_list.h"
#include "tests/submission/submission_fixture.h"

namespace TarnTest {

// Copies the bytes because a record offset need not be aligned for the type. The result is in host
// byte order, so it matches the records on a little-endian host.
inline uint32_t word32(const uint8_t* at)
{
    uint32_t w;
    std::memcpy(&w, at, 4);
    return w;
}
inline uint64_t word64(const uint8_t* at)
{
    uint64_t w;
    std::memcpy(&w, at, 8);
    return w;
}

class BlitDispatchFixture : public SubmissionTest {
protected:
    void SetUp() override
    {
        SubmissionTest::SetUp();
        cb = newCommandBuffer();
        ASSERT_TRUE(cb);
        context = std::make_unique<Tarn::HAL300::ContextCommon>(
            cb.get(), Tarn::BlitUSCStateLoader::dataBufferConfigs(core->_gpuCoreConfig), nullptr, nullptr);
        // Both lists are still null here. The context gets the addresses of the pointers, so lists
        // that a test creates later reach it.
        dispatch = std::make_unique<Tarn::BlitDispatchContext>(
            context.get(), Tarn::BlitDispatchContext::EncoderState{&waits, &updates, nullptr}, false, false);
    }
    void TearDown() override
    {
        // The dispatch context goes first because it points at the context and both lists; the
        // context goes before the command buffer it was built on.
        dispatch.reset();
        context.reset();
        waits.reset();
        updates.reset();
        cb->commit();
        cb = nullptr;
        SubmissionTest::TearDown();
    }

    Ref<TarnSorrelFamilyCommandBuffer> cb;
    std::unique_ptr<Tarn::HAL300::ContextCommon> context;
    std::unique_ptr<Tarn::FenceList> waits, updates;
    std::unique_ptr<Tarn::BlitDispatchContext> dispatch;
};

}  // namespace TarnTest
