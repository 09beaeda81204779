// The link steps shared by pipeline creation: when a pipeline links, which binary functions it accepts,
// missing intersection sets, and the relocations a binary function hands its library.
#include <gtest/gtest.h>

#include "compiler/pipeline_link_steps.h"
#include "device/tarna_device_template.h"
#include "linker/tarn_dynamic_library.h"
#include "programs/intersection_pipeline_set.h"
#include "programs/intersection_program_variant.h"

namespace TarnTest {
namespace {

using namespace Tarn::PipelineLinkSteps;

// The attached object goes in as vendorPrivate. It may be a null Ref, which the rejection loop
// below uses, and the type defaults to a visible function.
Ref<KLNFunction> binaryFunction(Ref<KLNObject> attached, KLNFunctionType type = KLNFunctionTypeVisible)
{
    auto f = makeRef<KLNFunction>();
    f->setName("binary");
    f->setFunctionType(type);
    f->setVendorPrivate(std::move(attached));
    return f;
}

TEST(PipelineLinkSteps, WhenAPipelineLinks)
{
    Tarn::DynamicLoader::LinkInfo plain;
    Tarn::DynamicLoader::LinkInfo importing;
    // A single default-constructed element makes the list non-empty, and that alone has to trigger
    // a link. The same holds for the relocation lists below.
    importing.imports.push_back({});
    Tarn::DynamicLoader::LinkInfo relocating;
    relocating.internalRelocations.push_back({});
    const std::vector<Ref<KLNFunctionRelocation>> none;
    const std::vector<Ref<KLNFunctionRelocation>> one{makeRef<KLNFunctionRelocation>()};
    const auto linked = makeRef<KLNLinkedFunctions>();

    struct Case {
        const KLNLinkedFunctions* linked;
        const Tarn::DynamicLoader::LinkInfo* info;
        const std::vector<Ref<KLNFunctionRelocation>>* relocations;
        bool links;
    };
    // Rows with linkInfo set change at most one input from the plain stage, so a true result has a
    // single cause. An empty relocation list counts the same as a null one, and a stage with no
    // linkInfo at all needs no link.
    const Case cases[] = {
        {nullptr, &plain, nullptr, false},     {nullptr, &plain, &none, false}, {linked.get(), &plain, nullptr, true},
        {nullptr, &importing, nullptr, true},  {nullptr, &relocating, nullptr, true},
        {nullptr, &plain, &one, true},         {nullptr, nullptr, nullptr, false},
    };
    for (const Case& c : cases) {
        StageEntry stage;
        stage.module.linkInfo = c.info;
        stage.apiRelocations = c.relocations;
        EXPECT_EQ(linkNeeded(c.linked, {stage}), c.links);
    }
}

TEST(PipelineLinkSteps, BinaryFunctionsGiveTheLibraryList)
{
    auto library = Ref<TarnSorrelFamilyDynamicLibrary>::adopt(TarnSorrelFamilyDynamicLibrary::alloc());
    auto relocation = makeRef<KLNFunctionRelocation>();
    relocation->setSymbolName("table");
    Ref<KLNFunction> withLibrary = binaryFunction(Ref<KLNObject>(library.get()));
    withLibrary->setRelocations({relocation});
    // This function carries an intersection program instead of a library. It has to be accepted
    // without adding to the list, so two functions go in and one library comes out.
    Ref<KLNFunction> intersection =
        binaryFunction(Ref<KLNObject>(TarnSorrelFamilyIntersectionProgram::create(0)),
                       KLNFunctionTypeIntersection);

    auto linked = makeRef<KLNLinkedFunctions>();
    linked->setBinaryFunctions({withLibrary, intersection});
    std::vector<Ref<TarnSorrelFamilyDynamicLibrary>> libraries;
    ASSERT_TRUE(collectLinkLibraries({}, linked.get(), libraries));
    ASSERT_EQ(libraries.size(), 1u);
    EXPECT_EQ(libraries[0].get(), library.get());
    // The relocation was set on the function alone, so finding it on the library shows that
    // collecting the libraries also hands the relocations over.
    ASSERT_EQ(library->relocations().size(), 1u);
    EXPECT_EQ(library->relocations()[0]->symbolName(), "table");

    // Nothing attached, or something that is neither a library nor an intersection program.
    for (Ref<KLNObject> attached : {Ref<KLNObject>(), makeRef<KLNObject>()}) {
        // The good function comes first, so the failure can only come from the second one: one
        // unusable function fails the whole call.
        linked->setBinaryFunctions({withLibrary, binaryFunction(attached)});
        EXPECT_FALSE(collectLinkLibraries({}, linked.get(), libraries));
        Tarn::DynamicLoader::LinkInfo info;
        LinkRequest request;
        request.linkedFunctions = linked.get();
        // The stage has nothing of its own to link. The linked functions are what call for a link
        // here, as in the third row of the cases above.
        request.stages.push_back({{&info, {}, {}, {}, {}}, nullptr, nullptr});
        DylibResources dylibs;
        std::optional<std::string> message;
        EXPECT_EQ(linkPipeline(request, dylibs, message), LinkOutcome::BadBinaryFunction);
        EXPECT_TRUE(dylibs.dylibs.empty());
    }
}

TEST(PipelineLinkSteps, AMissingIntersectionSetFailsBeforeTheLoader)
{
    // One null element stands for a set that is missing. An empty list has no such element and so
    // counts as complete.
    const std::vector<std::shared_ptr<Tarn::HAL300::IntersectionPipelineSet>> sets{nullptr};
    EXPECT_FALSE(intersectionSetsComplete(sets));
    EXPECT_TRUE(intersectionSetsComplete({}));
    Tarn::DynamicLoader::LinkInfo info;
    LinkRequest request;
    // By the cases in WhenAPipelineLinks this stage alone needs no link, so the null set is what
    // makes the call fail.
    request.stages.push_back({{&info, {}, {}, {}, {}}, nullptr, nullptr});
    request.intersectionPipelineSets = &sets;
    DylibResources dylibs;
    std::optional<std::string> message;
    const LinkOutcome outcome = linkPipeline(request, dylibs, message);
    EXPECT_EQ(outcome, LinkOutcome::MissingIntersectionSet);
    EXPECT_FALSE(linkSucceeded(outcome));
    // The outcome also tells a caller whether the loader ran, which separates this early failure
    // from one reported by the loader.
    EXPECT_FALSE(loaderCalled(outcome));
}

}  // namespace
}  // namespace TarnTest
