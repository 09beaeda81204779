// Variant sets of intersection functions and the pipeline sets made of them: the dynamic-library form
// used when ray tracing is emulated, the release order of either form, the library a pipeline holds
// (placed once more for a copied set, given back by each), and the binding remaps of intersection
// variants.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "linker/tarn_dynamic_library.h"
#include "platform/compiler_service/compiler_service.h"
#include "programs/intersection_pipeline_set.h"
#include "tests/device/device_fixture.h"
#include "tests/device/intersection_test_support.h"

namespace {

using namespace Tarn;
using TarnTest::DeviceTest;

// Builds real variants and dynamic libraries from canned compiler replies, puts them into variant
// sets and pipeline sets, and checks who holds what as those sets are copied and destroyed. Most
// checks depend on scope: a set lives in an inner block, and the release log or the library's use
// count is read once the block has closed. The last test needs no set and compares the binding
// remaps of user and driver programs made from one reply.
class IntersectionVariantSets : public TarnTest::CreatedDeviceTest {
protected:
    // A variant of a reply with default fields; `onDelete` (when given) runs as it is destroyed.
    std::shared_ptr<HAL300::IntersectionProgramVariant> variant(std::function<void()> onDelete = {})
    {
        const std::vector<uint8_t> bytes = TarnTest::intersectionReply({});
        TKCDeserializedReply reply;
        EXPECT_TRUE(reply.deserialize(bytes.data(), bytes.size()));
        auto* v = new HAL300::IntersectionProgramVariant(*device, reply, intersectionBindingRemap(reply, false, nullptr),
                                                         false, nullptr);
        v->finalize();
        // The shared pointer owns the raw variant through this deleter, so the callback runs while
        // the variant still exists. The test on onDelete is needed because calling an empty
        // std::function throws.
        return std::shared_ptr<HAL300::IntersectionProgramVariant>(v, [onDelete](HAL300::IntersectionProgramVariant* p) {
            if (onDelete) onDelete();
            delete p;
        });
    }
    // A library of 16 bytes of code, as a pipeline would link it.
    Ref<TarnSorrelFamilyDynamicLibrary> library()
    {
        TKCCannedProgram p;
        p.code.assign(16, 0xC0);
        const Ref<KLNData> bytes = KLNData::dataWithBytes(TarnCompilerCoreService::buildReplyImage(p, "entry", {}, {}));
        return Ref<TarnSorrelFamilyDynamicLibrary>::adopt(
            TarnSorrelFamilyDynamicLibrary::alloc()->initWithBinaryData_name_device(bytes.get(), "lib", api.get()));
    }

};

TEST_F(IntersectionVariantSets, EmulationLibrariesMakeAPipelineSetWithoutPipelines)
{
    const Ref<TarnSorrelFamilyDynamicLibrary> lib = library();
    ASSERT_TRUE(lib);
    // The set holds one form at a time: built from libraries, it answers null for variants(), and
    // callers tell the forms apart by that.
    const IntersectionProgramVariantSet libraries(IntersectionProgramVariantSet::EmulationDylibs{lib->_impl});
    EXPECT_EQ(libraries.variants(), nullptr);
    ASSERT_NE(libraries.emulationDylibs(), nullptr);
    EXPECT_EQ(libraries.emulationDylibs()->front(), lib->_impl);

    HAL300::IntersectionPipelineSet set(libraries, *device, 2, 0, false);
    EXPECT_TRUE(set.pipelines.empty());
    EXPECT_NE(set.elementIndex(), 0u) << "the element is taken all the same";
    EXPECT_EQ(set.getEslResourceInfo(), nullptr) << "no programs, no state-load block";
    EXPECT_EQ(lib->_impl->useCountForTesting(), 0) << "the libraries are not placed for a set";
}

TEST_F(IntersectionVariantSets, EitherFormReleasesItsReferencesLastFirst)
{
    // Declared outside both blocks because the deleters append to it by reference while the sets
    // are being destroyed.
    std::vector<std::string> released;
    {
        IntersectionProgramVariantSet::Variants list;
        // The name is captured by value, as the loop variable is gone by the time the deleter
        // runs.
        for (const char* name : {"v0", "v1", "v2"}) list.push_back(variant([&released, name] { released.push_back(name); }));
        // Moving the list leaves the set as the only owner. With a copy, the references would drop
        // when the list itself is destroyed, and the order seen would be that of std::vector,
        // which the standard does not fix.
        const IntersectionProgramVariantSet variants(std::move(list));
    }
    {
        IntersectionProgramVariantSet::EmulationDylibs list;
        for (const char* name : {"l0", "l1"})
            list.push_back(std::shared_ptr<DynamicLibrary>(new HAL300::DynamicLibrary, [&released, name](DynamicLibrary* l) {
                released.push_back(name);
                delete l;
            }));
        const IntersectionProgramVariantSet libraries(std::move(list));
    }
    // The variant block closes first, so its three names precede the libraries' two, each group in
    // reverse order of insertion.
    EXPECT_EQ(released, (std::vector<std::string>{"v2", "v1", "v0", "l1", "l0"}));
}

TEST_F(IntersectionVariantSets, ACopiedSetPlacesItsPipelinesLibraryOnceMore)
{
    const Ref<TarnSorrelFamilyDynamicLibrary> lib = library();
    ASSERT_TRUE(lib);
    // This reference keeps the library object alive beyond the pipeline set, so its use count can
    // still be read at the end.
    const std::shared_ptr<HAL300::DynamicLibrary> impl = lib->_impl;
    // Two variants give two pipelines. Only the second gets a library, which shows that a copy
    // treats pipelines one by one and does not invent a library for the first.
    const IntersectionProgramVariantSet variants(IntersectionProgramVariantSet::Variants{variant(), variant()});
    {
        HAL300::IntersectionPipelineSet set(variants, *device, 0, 0, false);
        set.pipelines[1].setLibrary(impl);
        EXPECT_EQ(impl->useCountForTesting(), 1);
        // Remembered so that later checks can tell a further use of the same placement from a
        // second placement at another address.
        const DynamicLibrary::Region placed = impl->regionForTesting(DynamicLibrary::kText);
        ASSERT_NE(placed.cpuAddress, nullptr) << "holding the library places its code";
        {
            const HAL300::IntersectionPipelineSet copy(set);
            EXPECT_EQ(copy.pipelines[1].library, impl);
            EXPECT_EQ(copy.pipelines[0].library, nullptr);
            EXPECT_EQ(impl->useCountForTesting(), 2) << "the copy's pipeline holds a use of its own";
            EXPECT_EQ(impl->regionForTesting(DynamicLibrary::kText).cpuAddress, placed.cpuAddress);
        }
        // Dropping one of two uses must leave the code where it is, because the original set's
        // pipeline still refers to it.
        EXPECT_EQ(impl->useCountForTesting(), 1) << "the copy gave its use back";
        EXPECT_EQ(impl->regionForTesting(DynamicLibrary::kText).cpuAddress, placed.cpuAddress);

        // Holding another library gives the first one's use back.
        set.pipelines[1].setLibrary(nullptr);
        EXPECT_EQ(impl->useCountForTesting(), 0);
        // A use is taken again, through the other pipeline, so that the set's destructor has one
        // to give back when the block ends.
        set.pipelines[0].setLibrary(impl);
        EXPECT_EQ(impl->useCountForTesting(), 1);
    }
    EXPECT_EQ(impl->useCountForTesting(), 0) << "the set's pipelines gave their uses back";
    EXPECT_EQ(impl->regionForTesting(DynamicLibrary::kText).cpuAddress, nullptr) << "and the code was removed";
}

TEST_F(IntersectionVariantSets, RemapsOfIntersectionVariants)
{
    const std::vector<uint8_t> bytes = TarnTest::intersectionReply({});
    TKCDeserializedReply reply;
    ASSERT_TRUE(reply.deserialize(bytes.data(), bytes.size()));
    UserIntersectionProgram program;
    const ProgramBindingRemap user = program.bindingRemap(reply);
    EXPECT_FALSE(user.isDriverProgram);
    EXPECT_TRUE(user.isIntersection);
    EXPECT_FALSE(user.customBorderColorSamplers);

    // The same reply with the driver argument set: only isDriverProgram changes, and the remap
    // still counts as one for an intersection program.
    const ProgramBindingRemap driver = intersectionBindingRemap(reply, true, nullptr);
    EXPECT_TRUE(driver.isDriverProgram);
    EXPECT_TRUE(driver.isIntersection);
}

}  // namespace
