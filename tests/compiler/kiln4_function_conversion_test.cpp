// The newer API's function descriptors converted into classic functions: single conversions, stitched
// function order with and without a dispatch group, linked functions and their groups.
#include <gtest/gtest.h>

#include <thread>

#include "compiler/kiln4_to_3_conversion_utility.h"
#include "platform/kiln/function_descriptor.h"
#include "platform/kiln/kln4_function_descriptors.h"
#include "tests/compiler/kiln4_test_support.h"
#include "tests/device/device_fixture.h"

namespace TarnTest {
namespace {

using Tarn::Kiln4To3ConversionUtility;

// A function descriptor of a kind the driver does not know.
class ForeignFunctionDescriptor final : public KLN4FunctionDescriptor {};

// The number passed to makeFunction counts up from 1 in list order, so {"a", "b"} gives a the
// number 1 and b the number 2. Two functions of one library thus never share it.
Ref<KLNLibrary> makeLibrary(std::initializer_list<const char*> names)
{
    auto library = makeRef<KLNLibrary>();
    std::vector<Ref<KLNFunction>> functions;
    uint8_t n = 1;
    for (const char* name : names) functions.push_back(makeFunction(name, KLNFunctionTypeVisible, n++));
    library->setFunctions(functions);
    return library;
}

// Wraps a base descriptor without looking at it, so a test can pass a library function, a stitched
// one, a missing one or a foreign one. The constant goes in at index 0 as its four raw bytes.
Ref<KLN4FunctionDescriptor> specialized(Ref<KLN4FunctionDescriptor> base, const char* name, uint32_t constant)
{
    auto values = makeRef<KLNFunctionConstantValues>();
    values->setConstantValue_type_atIndex(&constant, sizeof constant, 29, 0);
    auto d = makeRef<KLN4SpecializedFunctionDescriptor>();
    d->setFunctionDescriptor(std::move(base));
    d->setConstantValues(values);
    d->setSpecializedName(name);
    return d;
}

// The graph carries nothing but a name, and the tests expect the converted function to bear that
// name. An empty entry list is allowed here and is used to provoke the conversion's own error.
Ref<KLN4FunctionDescriptor> stitched(const char* graphName, std::vector<Ref<KLN4FunctionDescriptor>> entries)
{
    auto graph = makeRef<KLNFunctionStitchingGraph>();
    graph->setFunctionName(graphName);
    auto d = makeRef<KLN4StitchedFunctionDescriptor>();
    d->setFunctionGraph(graph);
    d->setFunctionDescriptors(std::move(entries));
    return d;
}

// A null function becomes "<nil>" instead of being skipped, so positions stay aligned and a null
// shows up as a mismatch in the comparison.
std::vector<std::string> names(const std::vector<Ref<KLNFunction>>& functions)
{
    std::vector<std::string> out;
    for (const auto& f : functions) out.push_back(f ? f->name() : "<nil>");
    return out;
}

// Shares one library of four functions, a to d, among the cases. Names outside that list, such as
// zz and yy, act as lookups that fail. The queue and library are built with the fixture object,
// while the device has to wait for SetUp.
class Kiln4FunctionConversion : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        device = createDevice();
        // A fatal failure here makes GoogleTest skip the test body, so the tests can use the
        // device without checking it again.
        ASSERT_TRUE(device);
    }
    void TearDown() override
    {
        // The fixture drops its reference before the base class tears down, the reverse of the
        // order in SetUp.
        device = nullptr;
        DeviceTest::TearDown();
    }

    // The functions a stitched conversion handed the device, by name (library block form).
    std::vector<std::string> stitchedInputs(const KLN4FunctionDescriptor* d, SysDispatchGroup* group)
    {
        // The callback writes to this local by reference, so it must have run before the return.
        // With a group, the wait below ensures that; without one, the conversion has to call back
        // before createFunction returns. A fatal assertion in the callback leaves just the
        // callback, the list stays empty and the caller's comparison fails.
        std::vector<std::string> inputs;
        Kiln4To3ConversionUtility::createFunction(
            d, {}, nullptr, false, group, queue.get(), device.get(), nullptr, [&](KLNLibrary* library, KLNError* error) {
                EXPECT_EQ(error, nullptr);
                ASSERT_TRUE(library);
                auto* made = dynamic_cast<KLNStitchedLibraryDescriptor*>(library->stitchedDescriptor().get());
                ASSERT_TRUE(made);
                inputs = names(made->functions());
            });
        if (group) {
            EXPECT_TRUE(group->wait(5'000'000'000));
        }
        return inputs;
    }

    Ref<TarnSorrelFamilyDevice> device;
    // Serial, so queued conversions run one after another. The finish orders the group cases
    // expect depend on this.
    Ref<SysDispatchQueue> queue = SysDispatchQueue::create("conversion", SysDispatchQueue::Kind::Serial);
    Ref<KLNLibrary> library = makeLibrary({"a", "b", "c", "d"});
};

TEST_F(Kiln4FunctionConversion, SingleDescriptors)
{
    // The field called separates two outcomes that otherwise look alike: a callback that delivers
    // neither function nor error, and no callback at all.
    struct Case {
        const char* name;
        Ref<KLN4FunctionDescriptor> descriptor;
        bool called;
        const char* function;  // nullptr: no function
        const char* error;     // nullptr: no error
    };
    // A missing name is reported in two ways. Asked for directly, zz gives a null function and no
    // error; as the base of a specialisation it gives an error naming zz. A foreign descriptor
    // gets no callback on its own, but wrapped in a specialisation it gets one with two nulls.
    const Case cases[] = {
        {"library function", libraryFunction(library, "a"), true, "a", nullptr},
        {"library function the library lacks", libraryFunction(library, "zz"), true, nullptr, nullptr},
        {"specialised library function", specialized(libraryFunction(library, "b"), "b_7", 7), true, "b_7", nullptr},
        {"specialised function of a missing one", specialized(libraryFunction(library, "zz"), "zz_1", 1), true, nullptr,
         "Function zz was not found in the library"},
        {"specialised function of a foreign base", specialized(makeRef<ForeignFunctionDescriptor>(), "x", 1), true,
         nullptr, nullptr},
        {"specialised stitched function", specialized(stitched("g", {libraryFunction(library, "c")}), "g_2", 2), true,
         "g_2", nullptr},
        {"stitched function", stitched("g", {libraryFunction(library, "a")}), true, "g", nullptr},
        {"stitched function with no inputs", stitched("g", {}), true, nullptr, "Stitched library needs graphs and functions"},
        {"foreign descriptor", makeRef<ForeignFunctionDescriptor>(), false, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        for (bool async : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (async ? " (group)" : ""));
            // A null group selects the direct form, in which the results are checked right after
            // the call. The queue is passed in both forms, so the group alone makes the
            // difference.
            Ref<SysDispatchGroup> group = async ? SysDispatchGroup::create() : nullptr;
            int calls = 0;
            std::string made;
            std::string error;
            Kiln4To3ConversionUtility::createFunction(c.descriptor.get(), {}, nullptr, false, group.get(), queue.get(),
                                                      device.get(),
                                                      [&](KLNFunction* f, KLNError* e) {
                                                          ++calls;
                                                          made = f ? f->name() : "";
                                                          error = e ? e->localizedDescription() : "";
                                                      },
                                                      nullptr);
            if (group) {
                // This must succeed for the foreign descriptor too: a conversion that never calls
                // back still may not leave the group waiting.
                ASSERT_TRUE(group->wait(5'000'000'000));
            }
            EXPECT_EQ(calls, c.called ? 1 : 0);
            EXPECT_EQ(made, c.function ? c.function : "");
            EXPECT_EQ(error, c.error ? c.error : "");
        }
    }
}

TEST_F(Kiln4FunctionConversion, SpecializedDescriptorCarriesArchivesAndMissOption)
{
    auto archive = makeRef<KLNBinaryArchive>();
    for (bool failOnMiss : {false, true}) {
        // A new library for each pass, so its record of received descriptors holds this pass's
        // single request and not the previous one's as well.
        auto lib = makeLibrary({"a"});
        // Both callbacks, the group and the queue are null. The conversion therefore has to finish
        // within the call, and its effect is read from what the library received.
        Kiln4To3ConversionUtility::createFunction(specialized(libraryFunction(lib, "a"), "a_3", 3).get(), {archive},
                                                  nullptr, failOnMiss, nullptr, nullptr, device.get(), nullptr, nullptr);
        const auto received = lib->receivedFunctionDescriptorsForTesting();
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0]->name(), "a");
        EXPECT_EQ(received[0]->specializedName(), "a_3");
        // The miss flag arrives as option value 4, and without it the options stay 0.
        EXPECT_EQ(received[0]->options(), failOnMiss ? 4u : 0u);
        ASSERT_EQ(received[0]->binaryArchives().size(), 1u);
        EXPECT_EQ(received[0]->binaryArchives()[0].get(), archive.get());
        ASSERT_TRUE(received[0]->constantValues());
        // The constant 3 as a 32-bit little-endian value is the bytes 3, 0, 0, 0.
        EXPECT_EQ(received[0]->constantValues()->entries()[0].bytes, (std::vector<uint8_t>{3, 0, 0, 0}));
    }
}

TEST_F(Kiln4FunctionConversion, StitchedInputsFollowDescriptorOrderOrFinishOrder)
{
    // Five entries but four expected inputs: the foreign one yields no function and is dropped
    // without failing the stitch.
    const auto d = stitched("top", {specialized(libraryFunction(library, "b"), "b_1", 1), libraryFunction(library, "a"),
                                    stitched("inner", {libraryFunction(library, "c")}), libraryFunction(library, "d"),
                                    makeRef<ForeignFunctionDescriptor>()});
    EXPECT_EQ(stitchedInputs(d.get(), nullptr), (std::vector<std::string>{"b_1", "a", "inner", "d"}));
    auto group = SysDispatchGroup::create();
    // With a group the plain library functions a and d come first, in their own order, followed by
    // the specialised b_1 and the stitched inner. Code that refers to inputs by position can't
    // assume descriptor order here.
    EXPECT_EQ(stitchedInputs(d.get(), group.get()), (std::vector<std::string>{"a", "d", "b_1", "inner"}));
}

TEST_F(Kiln4FunctionConversion, LinkedFunctionsAndGroups)
{
    const auto a = libraryFunction(library, "a");
    const auto b = specialized(libraryFunction(library, "b"), "b_5", 5);
    // Equal to b, not the same object; and one equal to nothing linked.
    const auto bEqual = specialized(libraryFunction(library, "b"), "b_5", 5);
    const auto unlinked = libraryFunction(library, "d");
    auto linking = makeRef<KLN4StaticLinkingDescriptor>();
    // The same descriptor object appears twice, and both entries are converted, giving two
    // separate function objects.
    linking->setFunctionDescriptors({a, b, a});
    linking->setPrivateFunctionDescriptors({libraryFunction(library, "c")});
    // One group mixes linked and unlinked members, the other has no linked member. The first
    // should shrink from three entries to two, and the second should stay as a key with an empty
    // list.
    linking->setGroups({{"hits", {a, bEqual, unlinked}}, {"none", {unlinked}}});

    struct Case {
        bool async;
        std::vector<std::string> functions;
        size_t laterA;  // index of the second conversion of `a`
        size_t bIndex;
    };
    // Without a group the list keeps descriptor order a, b_5, a, so the later a is at 2 and b_5 at
    // 1. With a group b_5 finishes last, giving a, a, b_5 and the indices 1 and 2.
    for (const Case& c : {Case{false, {"a", "b_5", "a"}, 2, 1}, Case{true, {"a", "a", "b_5"}, 1, 2}}) {
        SCOPED_TRACE(c.async ? "group" : "no group");
        Ref<SysDispatchGroup> group = c.async ? SysDispatchGroup::create() : nullptr;
        int calls = 0;
        Kiln4To3ConversionUtility::LinkedFunctions out;
        Kiln4To3ConversionUtility::createLinkedFunctions(linking.get(), {}, nullptr, group.get(), queue.get(), device.get(),
                                                         [&](const Kiln4To3ConversionUtility::LinkedFunctions& r) {
                                                             ++calls;
                                                             out = r;
                                                         });
        if (group) {
            ASSERT_TRUE(group->wait(5'000'000'000));
        }
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(names(out.functions), c.functions);
        EXPECT_EQ(names(out.privateFunctions), (std::vector<std::string>{"c"}));
        // The size is checked before the lookups by key, so an entry that a lookup might add can't
        // be counted.
        ASSERT_EQ(out.groups.size(), 2u);
        const auto& hits = out.groups["hits"];
        ASSERT_EQ(hits.size(), 2u);
        // `a` listed twice: the later conversion is the one recorded.
        EXPECT_EQ(hits[0].get(), out.functions[c.laterA].get());
        EXPECT_NE(hits[0].get(), out.functions[0].get());
        // The group held bEqual, not b, so this match shows that members are found by equality of
        // descriptors and not by address.
        EXPECT_EQ(hits[1].get(), out.functions[c.bIndex].get());
        EXPECT_TRUE(out.groups["none"].empty());
        // Group members that aren't linked are left out of their group without counting as
        // missing.
        EXPECT_EQ(out.missing, 0u);
        EXPECT_EQ(out.error, nullptr);
    }
}

TEST_F(Kiln4FunctionConversion, NilLinkingDescriptorGivesEmptyLists)
{
    // The expectations sit inside the callback, so the count proves that they ran. Null is
    // answered with one callback and empty lists, with no queue or group needed.
    int calls = 0;
    Kiln4To3ConversionUtility::createLinkedFunctions(nullptr, {}, nullptr, nullptr, nullptr, device.get(),
                                                     [&](const Kiln4To3ConversionUtility::LinkedFunctions& r) {
                                                         ++calls;
                                                         EXPECT_TRUE(r.functions.empty());
                                                         EXPECT_TRUE(r.privateFunctions.empty());
                                                         EXPECT_TRUE(r.groups.empty());
                                                         EXPECT_EQ(r.missing, 0u);
                                                     });
    EXPECT_EQ(calls, 1);
}

// A linked function that cannot be made is left out of the lists, and the caller learns of it.
TEST_F(Kiln4FunctionConversion, FunctionsThatCannotBeMadeAreCountedWithTheFirstError)
{
    auto linking = makeRef<KLN4StaticLinkingDescriptor>();
    // Of these, zz fails without an error and yy_1 fails with one, while the foreign private
    // function below gets no callback of its own. All three must still be counted.
    linking->setFunctionDescriptors({libraryFunction(library, "zz"), libraryFunction(library, "a"),
                                     specialized(libraryFunction(library, "yy"), "yy_1", 1)});
    linking->setPrivateFunctionDescriptors({makeRef<ForeignFunctionDescriptor>()});
    for (bool async : {false, true}) {
        Ref<SysDispatchGroup> group = async ? SysDispatchGroup::create() : nullptr;
        Kiln4To3ConversionUtility::LinkedFunctions out;
        Kiln4To3ConversionUtility::createLinkedFunctions(linking.get(), {}, nullptr, group.get(), queue.get(), device.get(),
                                                         [&](const auto& r) { out = r; });
        if (group) {
            ASSERT_TRUE(group->wait(5'000'000'000));
        }
        // Failed entries leave no gap: a was second in the descriptor and is now first.
        EXPECT_EQ(names(out.functions), (std::vector<std::string>{"a"}));
        EXPECT_TRUE(out.privateFunctions.empty());
        // zz, yy_1 and the private foreign function make 3, so public and private failures share
        // one count.
        EXPECT_EQ(out.missing, 3u);
        ASSERT_TRUE(out.error);
        EXPECT_EQ(out.error->domain(), "KLNLibraryErrorDomain");
        EXPECT_EQ(out.error->code(), 5);
        // zz comes first but brings no error, so the error kept is the one for yy, the first that
        // exists.
        EXPECT_EQ(out.error->localizedDescription(), "Function yy was not found in the library");
    }
}

TEST_F(Kiln4FunctionConversion, TwoThreadsConvertOnOneQueue)
{
    // Both threads read this one descriptor and share the library, queue and device. Each round
    // has its own group, so a thread waits for its own conversions and not for the other's.
    auto linking = makeRef<KLN4StaticLinkingDescriptor>();
    linking->setFunctionDescriptors({specialized(libraryFunction(library, "a"), "a_1", 1), libraryFunction(library, "b"),
                                     stitched("s", {libraryFunction(library, "c"), specialized(libraryFunction(library, "d"), "d_2", 2)})});
    auto run = [&](std::vector<std::string>* out) {
        for (int i = 0; i < 20; ++i) {
            auto group = SysDispatchGroup::create();
            std::vector<Ref<KLNFunction>> functions;
            Kiln4To3ConversionUtility::createLinkedFunctions(linking.get(), {}, nullptr, group.get(), queue.get(),
                                                             device.get(), [&](const auto& r) { functions = r.functions; });
            // The callback fills a local of this round, so the wait has to come before the names
            // are read and before the local goes away.
            ASSERT_TRUE(group->wait(5'000'000'000));
            *out = names(functions);
        }
    };
    // Each thread writes to its own vector, and the vectors are read after both joins, so they
    // need no lock.
    std::vector<std::string> first, second;
    std::thread t1(run, &first), t2(run, &second);
    t1.join();
    t2.join();
    // The order holds within each request even when the two threads' work interleaves on the
    // queue: b needs no specialising and comes first, then a_1, and s last, as it has a
    // specialised input of its own.
    EXPECT_EQ(first, (std::vector<std::string>{"b", "a_1", "s"}));
    EXPECT_EQ(second, first);
}

}  // namespace
}  // namespace TarnTest
