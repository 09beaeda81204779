// Function handles: what each type reports as its resource identifier, slot index and API function
// type, what a failed initialisation leaves, and that the library is not retained.
#include <gtest/gtest.h>

#include "device/tarn_function_handle.h"
#include "device/tarna_device_template.h"
#include "linker/tarn_dynamic_library.h"

namespace {

using H = TarnSorrelFamilyFunctionHandle;

// Creates handles directly from a type, a name and a raw value, with no device, and checks what
// they report back. One table-driven case covers the answers derived from type and value, one
// drives a failed initialisation by hand through alloc and adopt, and one compares a library's
// reference count around a handle's lifetime.
TEST(FunctionHandle, ResourceIdentifierIndexAndFunctionTypeOfEachType)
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
        {"slot 5", H::kIntersectionSlot, 0x80000005u, 0x80000005u, 5, KLNFunctionTypeIntersection},
        {"slot with high bits", H::kIntersectionSlot, 0xF0000012u, 0xF0000012u, 0x12, KLNFunctionTypeIntersection},
        {"visible function address", H::kVisibleOffset, 0x1234500, 0, 0, KLNFunctionTypeVisible},
        {"nothing", H::kNone, 9, 0, 0, static_cast<KLNFunctionType>(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Ref<H> h = H::create(c.type, "f", nullptr, c.value, nullptr);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->_impl.handleType, c.type);
        EXPECT_EQ(h->_impl.value, c.value);
        // For a slot handle the resource identifier is the stored value unchanged, while the index
        // drops the high bits: 0xF0000012 is reported whole here and as 0x12 below.
        EXPECT_EQ(h->gpuResourceID(), c.gpuResourceID);
        EXPECT_EQ(h->resourceIndex(), c.resourceIndex);
        EXPECT_EQ(h->functionType(), c.functionType);
        EXPECT_EQ(h->name(), "f");
    }
}

TEST(FunctionHandle, AFailedBaseInitialisationLeavesTypeThree)
{
    // The base refuses a handle without a name.
    const Ref<H> h = Ref<H>::adopt(H::alloc());
    EXPECT_EQ(h->_impl.handleType, 3u);
    EXPECT_EQ(h->_impl.value, ~uint64_t{0});
    // The type and value would make a valid handle for slot 5, so had they been stored before the
    // base refused the empty name, the checks below would see 5 instead of 0.
    EXPECT_EQ(h->initWithHandleType_name_device_handle_dylib(H::kIntersectionSlot, "", nullptr, 0x80000005u, nullptr), nullptr);
    EXPECT_EQ(h->_impl.handleType, 3u);
    EXPECT_EQ(h->_impl.value, ~uint64_t{0});
    EXPECT_EQ(h->gpuResourceID(), 0u);
    EXPECT_EQ(h->resourceIndex(), 0u);
    EXPECT_EQ(h->functionType(), static_cast<KLNFunctionType>(0));
    EXPECT_FALSE(H::create(H::kVisibleOffset, "", nullptr, 0x40, nullptr));
}

TEST(FunctionHandle, TheLibraryIsNotRetained)
{
    const Ref<TarnSorrelFamilyDynamicLibrary> library = Ref<TarnSorrelFamilyDynamicLibrary>::adopt(TarnSorrelFamilyDynamicLibrary::alloc());
    const uint32_t before = library->retainCount();
    Ref<H> h = H::create(H::kVisibleOffset, "shade", nullptr, 0x40, library.get());
    ASSERT_TRUE(h);
    EXPECT_EQ(h->dylib(), library.get());
    EXPECT_EQ(library->retainCount(), before);
    // Dropping the handle must not release the library either, because a release without a
    // matching retain would leave the count below its starting value.
    h = nullptr;
    EXPECT_EQ(library->retainCount(), before);
}

}  // namespace
