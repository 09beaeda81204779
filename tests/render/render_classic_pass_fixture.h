// An open classic render pass driven through its API encoder, with readers of the kick's resource
// list and of raw table words.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "platform/gantry/resource_list.h"
#include "platform/kiln/failure.h"
#include "render/render_context.h"
#include "render/tarna_render_context.h"
#include "tests/submission/submission_fixture.h"

namespace TarnTest {

class ClassicPassTest : public SubmissionTest {
protected:
    void SetUp() override
    {
        SubmissionTest::SetUp();
        cb = newCommandBuffer();
        ASSERT_TRUE(cb);
        pass.renderTargetWidth = 64;
        pass.renderTargetHeight = 32;
        encoderRef = cb->renderCommandEncoderWithDescriptor(&pass);
        ASSERT_TRUE(encoderRef);
        api = static_cast<TarnSorrelFamilyRenderContext*>(encoderRef.get());
        rc = api->_impl.get();
        ASSERT_NE(rc, nullptr);
        KLNClearReportedFailures();
    }
    void TearDown() override
    {
        if (encoderRef) encoderRef->endEncoding();
        if (cb) cb->commit();
        encoderRef = nullptr;
        cb = nullptr;
        SubmissionTest::TearDown();
    }
    // The flags the kick's resource list holds for an allocation; nullopt when it is absent.
    std::optional<uint32_t> listed(const GantryAllocationRecord& r) const
    {
        const GantryResourceList& list = *rc->resourceList;
        const auto at = list.byKernelId.find(r.kernelId);
        if (at == list.byKernelId.end()) return std::nullopt;
        return list.entries[at->second].flags;
    }
    static uint64_t u64(const void* base, size_t offset)
    {
        uint64_t v;
        std::memcpy(&v, static_cast<const uint8_t*>(base) + offset, 8);
        return v;
    }
    static uint32_t u32(const void* base, size_t offset)
    {
        uint32_t v;
        std::memcpy(&v, static_cast<const uint8_t*>(base) + offset, 4);
        return v;
    }

    KLNRenderPassDescriptor pass;
    Ref<TarnSorrelFamilyCommandBuffer> cb;
    Ref<KLNRenderCommandEncoder> encoderRef;
    TarnSorrelFamilyRenderContext* api = nullptr;
    Tarn::HAL300::RenderContextA* rc = nullptr;
};

}  // namespace TarnTest
