// Function handles: what each type reports as its resource identifier, slot index and function type.
#include <gtest/gtest.h>

#include "device/tarn_function_handle.h"

namespace {

using H = TarnSorrelFamilyFunctionHandle;

TEST(FunctionHandle, ResourceIdentifierAndIndexOfEachType)
{
    struct Case {
        const char* name;
        uint32_t type;
        uint64_t value;
        uint64_t gpuResourceID, resourceIndex;
        KLNFunctionType functionType;
    };
    const Case cases[] = {
        {"set position", H::kIntersectionIndex, 7, 0, 0, KLNFunctionTypeIntersection},
        {"slot 5", H::kIntersectionSlot, (5 & H::kSlotIndexMask) | 0x80000000u, 0x80000005u, 5, KLNFunctionTypeIntersection},
        {"slot with high bits", H::kIntersectionSlot, 0xF0000012u, 0xF0000012u, 0x12, KLNFunctionTypeIntersection},
        {"visible function address", H::kVisibleOffset, 0x1234500, 0, 0, KLNFunctionTypeVisible},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Ref<H> h = H::initWithHandleType_name_device_handle_dylib(c.type, "f", nullptr, c.value, nullptr);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->gpuResourceID(), c.gpuResourceID);
        EXPECT_EQ(h->resourceIndex(), c.resourceIndex);
        EXPECT_EQ(h->functionType(), c.functionType);
    }
}

TEST(FunctionHandle, AnUnfilledHandleDesignatesNothing)
{
    const H::Impl impl;
    EXPECT_EQ(impl.handleType, 3u);
    EXPECT_EQ(impl.value, ~uint64_t{0});
}

}  // namespace
