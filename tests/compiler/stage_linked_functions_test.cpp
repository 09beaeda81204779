// What every user stage's compile request carries of the stage's linked functions: the visible
// functions, the visible-function groups by name and the private visible functions, as the stage's
// linked-functions object holds them.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "compiler/user_tile_shader_factory.h"
#include "platform/kiln/compute_pipeline_descriptor.h"
#include "platform/kiln/linked_functions.h"
#include "platform/kiln/mesh_render_pipeline_descriptor.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "platform/kiln/tile_render_pipeline_descriptor.h"
#include "tests/compiler/user_stage_test_support.h"

namespace TarnTest {
namespace {

// Function names of a list, in order (the request holds the functions themselves).
std::vector<std::string> namesOf(const std::vector<Ref<KLNFunction>>& functions)
{
    std::vector<std::string> names;
    // A null entry becomes "<nil>" instead of being dereferenced, so a hole in a list shows up as
    // a name mismatch in its place.
    for (const auto& f : functions) names.push_back(f ? f->name() : "<nil>");
    return names;
}

// The fixture owns one set of linkable functions and hands it to every stage through linked().
// Stage functions come from stageFunction(), which remembers them, because each one's vendor
// private must be cleared before the base fixture is torn down.
class StageLinkedFunctions : public StageFactoryTest {
protected:
    void TearDown() override
    {
        // The variants go with their programs, while the device whose heaps hold them is alive.
        for (const auto& f : stageFunctions) f->setVendorPrivate(nullptr);
        stageFunctions.clear();
        tileFactoryOwner.reset();
        StageFactoryTest::TearDown();
    }
    // Makes a stage's entry function and keeps a reference for TearDown; one made directly with
    // newFunction would keep its vendor private past this fixture's clean-up.
    Ref<KLNFunction> stageFunction(const std::string& name, KLNFunctionType type)
    {
        Ref<KLNFunction> f = newFunction(name, type);
        stageFunctions.push_back(f);
        return f;
    }
    // Two visible functions, a private one, and two groups: one of listed functions, one holding a
    // function listed nowhere else.
    Ref<KLNLinkedFunctions> linked() const
    {
        // Each call gives a new object around the same member functions, so the pointer
        // comparisons in the tests hold whichever stage was compiled.
        auto l = makeRef<KLNLinkedFunctions>();
        l->setFunctions({hitA, hitB});
        l->setPrivateFunctions({helper});
        // "shade" lists hit_b before hit_a, the reverse of the function list above, so a group
        // rebuilt from that list's order would not compare equal. "tint" is in neither list, so it
        // can only arrive through its group.
        l->setGroups({{"shade", {hitB, hitA}}, {"tint", {tint}}});
        return l;
    }
    // The last function request the service received.
    Ref<KLNCompileFunctionRequestData> lastCompile() const
    {
        // Later matches overwrite earlier ones, and other request kinds are passed over. With no
        // function request the result stays null, which the callers assert on first.
        Ref<KLNCompileFunctionRequestData> last;
        for (const auto& r : service->receivedRequests())
            if (r.kind == RequestKind::Function) last = r.request;
        return last;
    }

    Ref<KLNFunction> hitA = newFunction("hit_a", KLNFunctionTypeVisible);
    Ref<KLNFunction> hitB = newFunction("hit_b", KLNFunctionTypeVisible);
    Ref<KLNFunction> helper = newFunction("helper", KLNFunctionTypeVisible);
    Ref<KLNFunction> tint = newFunction("tint", KLNFunctionTypeVisible);
    std::vector<Ref<KLNFunction>> stageFunctions;
    // Held by pointer so that TearDown can destroy it ahead of the base fixture, whose compiler it
    // was built on.
    std::unique_ptr<Tarn::UserTileShaderFactory> tileFactoryOwner =
        std::make_unique<Tarn::UserTileShaderFactory>(&compiler, kStageTraceId, true);
};

TEST_F(StageLinkedFunctions, EveryStageSendsItsGroupsWithItsFunctions)
{
    struct Case {
        const char* name;
        // Runs inside the loop below, not while the table is built, so each stage's request is
        // sent after the request log was cleared.
        std::function<void()> compile;  // one synchronous request of the stage, with linked() as its functions
    };
    const Case cases[] = {
        {"compute",
         [&] {
             auto d = makeRef<KLNComputePipelineDescriptor>();
             d->setComputeFunction(stageFunction("kernel", KLNFunctionTypeKernel));
             d->setLinkedFunctions(linked());
             // The callback ignores what it is given, since the check reads the request at the
             // service and not the variant that comes back. The generic lambda lets the same
             // callback fit each stage's own argument list.
             factory.createComputeProgramVariant(*d, device.get(), 0, nullptr, nullptr, {},
                                                 factory.computeProgramForFunction(d->computeFunction().get()), nullptr,
                                                 false, nullptr, [](auto&&...) {});
         }},
        {"vertex",
         [&] {
             auto d = makeRef<KLNRenderPipelineDescriptor>();
             d->setVertexFunction(stageFunction("vert", KLNFunctionTypeVertex));
             d->setVertexLinkedFunctions(linked());
             factory.createVertexProgramVariant(*d, device.get(), 0, nullptr, nullptr, {},
                                                factory.vertexProgramForFunction(d->vertexFunction().get()), nullptr,
                                                nullptr, nullptr, false, nullptr, [](auto&&...) {});
         }},
        {"fragment",
         [&] {
             auto d = makeRef<KLNRenderPipelineDescriptor>();
             d->setFragmentFunction(stageFunction("frag", KLNFunctionTypeFragment));
             d->setFragmentLinkedFunctions(linked());
             factory.createFragmentProgramVariant(*d, device.get(), 0, nullptr, nullptr, {},
                                                  factory.fragmentProgramForFunction(d->fragmentFunction().get()),
                                                  nullptr, nullptr, false, nullptr, [](auto&&...) {});
         }},
        {"mesh analysis",
         [&] {
             auto d = makeRef<KLNMeshRenderPipelineDescriptor>();
             d->setMeshFunction(stageFunction("mesh_a", KLNFunctionTypeMesh));
             d->setMeshLinkedFunctions(linked());
             factory.createMeshProgramAnalysis(*d, device.get(), 0, factory.meshProgramForFunction(d->meshFunction().get()),
                                               nullptr, false, [](auto&&...) {});
         }},
        {"mesh",
         [&] {
             auto d = makeRef<KLNMeshRenderPipelineDescriptor>();
             d->setMeshFunction(stageFunction("mesh", KLNFunctionTypeMesh));
             d->setMeshLinkedFunctions(linked());
             factory.createMeshProgramVariant(*d, device.get(), 0, nullptr, nullptr, nullptr, {},
                                              factory.meshProgramForFunction(d->meshFunction().get()), nullptr, nullptr,
                                              false, nullptr, [](auto&&...) {});
         }},
        {"object",
         [&] {
             auto d = makeRef<KLNMeshRenderPipelineDescriptor>();
             Ref<KLNFunction> object = stageFunction("object", KLNFunctionTypeObject);
             d->setObjectFunction(object);
             d->setObjectLinkedFunctions(linked());
             // Takes the object function itself where the other stages take the program looked up
             // for their function.
             factory.createUserOrPassthroughObjectProgramVariant(*d, device.get(), 0, nullptr, nullptr, nullptr, {},
                                                                 object.get(), nullptr, false, false, false, nullptr,
                                                                 [](auto&&...) {});
         }},
        {"tile",
         [&] {
             auto d = makeRef<KLNTileRenderPipelineDescriptor>();
             d->setTileFunction(stageFunction("tile", KLNFunctionTypeFragment));
             d->colorAttachments()->objectAtIndexedSubscript(0)->setPixelFormat(70);
             d->setLinkedFunctions(linked());
             tileFactoryOwner->createTileProgramVariant(*d, device.get(), 0, nullptr, nullptr, {},
                                                        tileFactoryOwner->tileProgramForFunction(d->tileFunction().get()),
                                                        false, nullptr, [](auto&&...) {});
         }},
    };
    // The outer map is ordered by group name, so the comparison does not depend on the order in
    // which the request yields its groups; the member lists are vectors, so their order does
    // count.
    const std::map<std::string, std::vector<std::string>> expectedGroups = {{"shade", {"hit_b", "hit_a"}},
                                                                            {"tint", {"tint"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a stage that sent nothing would be checked against the request of the
        // stage before it, and pass. With the log empty, lastCompile() gives null and the
        // assertion stops the test.
        service->clearReceivedRequests();
        c.compile();
        const Ref<KLNCompileFunctionRequestData> request = lastCompile();
        ASSERT_TRUE(request);
        EXPECT_EQ(namesOf(request->visibleFunctions()), (std::vector<std::string>{"hit_a", "hit_b"}));
        // helper must show up here and not among the visible functions, whose exact list was
        // checked just above.
        EXPECT_EQ(namesOf(request->privateVisibleFunctions()), std::vector<std::string>{"helper"});
        std::map<std::string, std::vector<std::string>> groups;
        for (const auto& [name, members] : request->visibleFunctionGroups()) groups[name] = namesOf(members);
        EXPECT_EQ(groups, expectedGroups);
        // The very functions of the descriptor, not copies.
        const auto& shade = request->visibleFunctionGroups().at("shade");
        // The group comparison above only records a failure and goes on, so the size is asserted
        // before shade is indexed.
        ASSERT_EQ(shade.size(), 2u);
        // Equal names would also come from copies; comparing addresses tells the two apart.
        EXPECT_EQ(shade[0].get(), hitB.get());
        EXPECT_EQ(request->visibleFunctionGroups().at("tint")[0].get(), tint.get());
    }
}

// A stage without linked functions sends no groups.
TEST_F(StageLinkedFunctions, NoLinkedFunctionsNoGroups)
{
    auto d = makeRef<KLNComputePipelineDescriptor>();
    d->setComputeFunction(stageFunction("kernel", KLNFunctionTypeKernel));
    factory.createComputeProgramVariant(*d, device.get(), 0, nullptr, nullptr, {},
                                        factory.computeProgramForFunction(d->computeFunction().get()), nullptr, false,
                                        nullptr, [](auto&&...) {});
    const Ref<KLNCompileFunctionRequestData> request = lastCompile();
    ASSERT_TRUE(request);
    EXPECT_TRUE(request->visibleFunctionGroups().empty());
    EXPECT_TRUE(request->visibleFunctions().empty());
}

// A compute key that links visible functions matches no cached entry: the same request twice compiles
// twice, while the same request without linked functions compiles once.
TEST_F(StageLinkedFunctions, ComputeRequestsLinkingFunctionsCompileEveryTime)
{
    auto run = [&](KLNComputePipelineDescriptor& d) {
        // Returns what the callback delivered, or null. The callback writes to a local of this
        // lambda and that local is read right after the call, which works because the synchronous
        // form calls back before it returns; an asynchronous call here would need to wait.
        Tarn::HAL300::ComputeProgramVariant* made = nullptr;
        factory.createComputeProgramVariant(d, device.get(), 0, nullptr, nullptr, {},
                                            factory.computeProgramForFunction(d.computeFunction().get()), nullptr, false,
                                            nullptr, [&made](Tarn::HAL300::ComputeProgramVariant* v, auto&&...) { made = v; });
        return made;
    };
    auto linking = makeRef<KLNComputePipelineDescriptor>();
    linking->setComputeFunction(stageFunction("kernel", KLNFunctionTypeKernel));
    linking->setLinkedFunctions(linked());
    Tarn::HAL300::ComputeProgramVariant* first = run(*linking);
    ASSERT_TRUE(first);
    Tarn::HAL300::ComputeProgramVariant* second = run(*linking);
    ASSERT_TRUE(second);
    EXPECT_NE(first, second);
    EXPECT_EQ(compiles(), 2u);

    auto plain = makeRef<KLNComputePipelineDescriptor>();
    // Reuses the linking descriptor's kernel, so both descriptors look up the program of the same
    // function and the absence of linked functions is the only difference.
    plain->setComputeFunction(linking->computeFunction());
    Tarn::HAL300::ComputeProgramVariant* third = run(*plain);
    EXPECT_EQ(run(*plain), third);
    // Two compiles from the linking runs plus one from the first plain run; the second plain run
    // was answered from the cache and adds none.
    EXPECT_EQ(compiles(), 3u);
}

}  // namespace
}  // namespace TarnTest
