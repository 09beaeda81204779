// Compile requests and replies through the compile front and the stand-in compiler: the request fields,
// one completion per request in both modes, error reporting, driver programs, archive lookups and the
// request fields common to render stages.
#include <gtest/gtest.h>

#include <cstring>

#include "compiler/user_shader_factory.h"
#include "device/tarna_device_template.h"
#include "platform/kiln/mesh_render_pipeline_descriptor.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "platform/system/config.h"
#include "platform/system/digest.h"
#include "programs/compute_program_keys.h"
#include "programs/serialized_vertex_format.h"
#include "tests/compiler/compiler_test_support.h"

namespace {

using namespace TarnTest;
using Tarn::CompileFunctionReplyMetadata;
using Kind = TarnCompilerCoreService::RequestKind;

std::vector<uint32_t> words(const KLNData* data)
{
    std::vector<uint32_t> out(data->length() / 4);
    std::memcpy(out.data(), data->bytes(), out.size() * 4);
    return out;
}

// What a completion saw.
struct Seen {
    bool viewFilled = false;
    bool codeHasFunction = false;
    uint64_t error = 99;
    std::optional<std::string> message;
    CompileFunctionReplyMetadata metadata;
    std::thread::id thread;
};

using Exchange = CompileFixture;

TEST_F(Exchange, FunctionRequestCarriesKeyDataIdentityAndFields)
{
    const std::vector<uint8_t> script = scriptWithVertexFormat();
    auto request = functionRequest(true);
    KLNUINT256_t hash{};
    hash[31] = 0xC3;
    request->function()->setBitCodeHash(hash);
    request->setKirScript(KLNData::dataWithBytes(script));
    request->setFrameworkData(KLNData::dataWithBytes(std::vector<uint8_t>{1, 2}));
    request->setPipelineOptions(0x3 | 0x1000000);
    Seen seen;
    compiler.compileProgram<TKCDeserializedReply>(
        passthroughKey(), request.get(), nullptr,
        Tarn::CompileMetadataCompletion<TKCDeserializedReply>([&](TKCDeserializedReply& r, const CompileFunctionReplyMetadata& m) {
            seen.viewFilled = r.sections[0].present();
            seen.codeHasFunction = r.symbol(TKCDeserializedReply::kSlotCode, "kern") != nullptr;
            seen.metadata = m;
        }));

    const auto received = service->receivedRequests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].kind, Kind::Function);
    EXPECT_EQ(received[0].request.get(), request.get());
    EXPECT_EQ(words(received[0].keyData.get()), (std::vector<uint32_t>{0x11A, 0x358, 3, 0x60}));
    // The passthrough key adds nothing to the digest: the identity is SHA-256 of the vertex format, the
    // key's token 26 and the function's bitcode hash.
    std::vector<uint8_t> input;
    ASSERT_TRUE(Tarn::GetSerializedVertexFormat(script, input));
    for (uint8_t b : {26, 0, 0, 0}) input.push_back(b);
    input.insert(input.end(), hash.begin(), hash.end());
    ASSERT_TRUE(request->vendorPluginFunctionId().has_value());
    EXPECT_EQ(*request->vendorPluginFunctionId(), SysSHA256(input.data(), input.size()));

    EXPECT_TRUE(seen.viewFilled);
    EXPECT_TRUE(seen.codeHasFunction);
    EXPECT_EQ(seen.metadata.error, 0u);
    EXPECT_FALSE(seen.metadata.message.has_value());
    ASSERT_TRUE(seen.metadata.driverStatistics);
    EXPECT_EQ(seen.metadata.driverStatistics->length(), 32u);
    EXPECT_TRUE(seen.metadata.compilerServiceStatistics);
    EXPECT_TRUE(seen.metadata.reflection);
    EXPECT_TRUE(seen.metadata.debugInstrumentationData);
    EXPECT_FALSE(seen.metadata.pipelineArchiverId);

    // Without a pipeline script there is no function identity.
    auto plain = functionRequest(true);
    compiler.compileProgram<TKCDeserializedReply>(passthroughKey(), plain.get(), nullptr,
                                                  Tarn::CompileMetadataCompletion<TKCDeserializedReply>(
                                                      [](TKCDeserializedReply&, const CompileFunctionReplyMetadata&) {}));
    EXPECT_FALSE(plain->vendorPluginFunctionId().has_value());
}

TEST_F(Exchange, CompletionRunsExactlyOnceInBothModes)
{
    for (const bool sync : {true, false}) {
        SCOPED_TRACE(sync ? "synchronous" : "asynchronous");
        if (!sync) service->injectFault({.asyncDelayNs = 20'000'000});
        CallCounter counter;
        uint64_t timeNs = 0;
        auto request = functionRequest(sync);
        compiler.compileProgram<TKCDeserializedReply>(
            passthroughKey(), request.get(), nullptr,
            Tarn::CompileMetadataCompletion<TKCDeserializedReply>(
                [&](TKCDeserializedReply&, const CompileFunctionReplyMetadata& m) {
                    timeNs = m.compileTimeNs;
                    counter.hit();
                }));
        if (sync) {
            EXPECT_EQ(counter.calls(), 1) << "ran before the call returned";
            EXPECT_EQ(counter.thread(), std::this_thread::get_id());
        } else {
            EXPECT_EQ(counter.calls(), 0) << "ran only after the call returned";
            ASSERT_TRUE(counter.waitFor(1));
            EXPECT_NE(counter.thread(), std::this_thread::get_id());
            EXPECT_GE(timeNs, 20'000'000u);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(counter.calls(), 1);
    }
}

// Every failure reaches the requester as an error with a message, with an empty view.
TEST_F(Exchange, FailuresReachTheRequesterAsErrors)
{
    const std::string internal = Tarn::kInternalCompileErrorMessage;
    struct Case {
        const char* name;
        TKCCompileFault fault;
        uint64_t error;
        std::string message;
    };
    // Faults with a message are built by a function: GCC 12 at -O2 takes the optional message of an aggregate
    // in this table for maybe uninitialised.
    const auto withMessage = [](int64_t error, const char* message) {
        TKCCompileFault f;
        f.error = error;
        f.message = message;
        return f;
    };
    const Case cases[] = {
        {"fatal with message", withMessage(1, "boom"), 1, "boom"},
        {"fatal without message", {.error = 1}, 1, internal},
        {"compilation with message", withMessage(2, "syntax error"), 2, "syntax error"},
        {"compilation without message", {.error = 2}, 2, internal},
        {"time-out with message", withMessage(3, "timed out"), 3, "timed out"},
        {"time-out without message", {.error = 3}, 3, internal},
        {"no compiled object", {.noObject = true}, 2, internal},
        {"bad magic", {.badMagic = true}, 2, internal},
        {"no code section", {.missingCode = true}, 2, internal},
    };
    for (const bool sync : {true, false}) {
        for (const bool driverProgram : {false, true}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(testing::Message() << c.name << (sync ? " sync" : " async") << (driverProgram ? " driver" : ""));
                service->injectFault(c.fault);
                CallCounter counter;
                Seen seen;
                auto record = [&](TKCDeserializedReply& r, uint64_t error, const std::optional<std::string>& message) {
                    seen.viewFilled = r.image != nullptr || r.sections[0].present();
                    seen.error = error;
                    seen.message = message;
                    counter.hit();
                };
                if (driverProgram) {
                    compiler.compileProgram(passthroughKey(), {}, Tarn::DriverCompileCompletion(record), !sync);
                } else {
                    auto request = functionRequest(sync);
                    compiler.compileProgram<TKCDeserializedReply>(
                        passthroughKey(), request.get(), nullptr,
                        Tarn::CompileMetadataCompletion<TKCDeserializedReply>(
                            [&](TKCDeserializedReply& r, const CompileFunctionReplyMetadata& m) { record(r, m.error, m.message); }));
                }
                ASSERT_TRUE(counter.waitFor(1));
                EXPECT_EQ(seen.error, c.error);
                EXPECT_EQ(seen.message, c.message);
                EXPECT_FALSE(seen.viewFilled);
            }
        }
    }
}

TEST(CompileErrors, DriverCodesFromCompilerCodes)
{
    const std::pair<uint64_t, int64_t> codes[] = {{0, 2}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {99, 5}};
    for (const auto& [compiler, driver] : codes) EXPECT_EQ(Tarn::compileErrorCode(compiler), driver) << compiler;
    const Ref<KLNError> withMessage = Tarn::newCompileError(3, std::string("timed out"), "default");
    EXPECT_EQ(withMessage->domain(), "TarnKilnSorrel");
    EXPECT_EQ(withMessage->code(), 4);
    EXPECT_EQ(withMessage->localizedDescription(), "timed out");
    EXPECT_EQ(Tarn::newCompileError(2, std::nullopt, "Compute function compilation failed")->localizedDescription(),
              "Compute function compilation failed");
}

TEST_F(Exchange, DriverProgramsSendTheKeyAlone)
{
    auto archive = makeRef<KLNBinaryArchive>();
    struct Case {
        const char* name;
        bool precompiled;  // the key consults the driver pipeline cache
        bool withArchives;
        bool async;
    };
    const Case cases[] = {
        {"pipeline-cache key, synchronous", true, false, false},
        {"plain key, synchronous", false, false, false},
        {"with archives", true, true, false},
        {"asynchronous", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service->clearReceivedRequests();
        CallCounter counter;
        uint64_t error = 99;
        auto done = Tarn::DriverCompileCompletion(
            [&](TKCDeserializedReply& r, uint64_t e, const std::optional<std::string>&) {
                error = r.sections[0].present() ? e : 98;
                counter.hit();
            });
        const std::vector<Ref<KLNBinaryArchive>> archives =
            c.withArchives ? std::vector<Ref<KLNBinaryArchive>>{archive} : std::vector<Ref<KLNBinaryArchive>>{};
        if (c.precompiled) compiler.compileProgram(passthroughKey(), archives, done, c.async);
        else compiler.compileProgram(Tarn::ComputeProgramKey(), archives, done, c.async);
        ASSERT_TRUE(counter.waitFor(1));
        EXPECT_EQ(error, 0u);
        EXPECT_EQ(counter.thread() == std::this_thread::get_id(), !c.async);
        const auto received = service->receivedRequests();
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].kind, c.withArchives ? Kind::DriverWithArchives : Kind::Driver);
        EXPECT_EQ(received[0].sync, !c.async);
        EXPECT_EQ(received[0].pipelineCache.get(), c.precompiled ? driverCache.get() : nullptr);
        EXPECT_FALSE(received[0].failOnBinaryArchiveMiss);
        EXPECT_EQ(received[0].archives.size(), c.withArchives ? 1u : 0u);
        if (c.precompiled) {
            EXPECT_EQ(words(received[0].keyData.get()), (std::vector<uint32_t>{0x11A, 0x358, 3, 0x60}));
        }
    }
}

TEST_F(Exchange, RequestWithoutFunctionMustNotCarryFrameworkData)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto request = makeRef<KLNCompileFunctionRequestData>();
    request->setSync(true);
    request->setFrameworkData(KLNData::dataWithBytes(std::vector<uint8_t>{1}));
    EXPECT_DEATH(compiler.compileProgram<TKCDeserializedReply>(
                     passthroughKey(), request.get(), nullptr,
                     Tarn::CompileMetadataCompletion<TKCDeserializedReply>(
                         [](TKCDeserializedReply&, const CompileFunctionReplyMetadata&) {})),
                 "requestData.frameworkData");
}

TEST_F(Exchange, UsageTelemetryBitsOfArchives)
{
    auto archive = makeRef<KLNBinaryArchive>();
    auto compileWith = [&](bool archives, bool destination) {
        auto request = functionRequest(true);
        if (archives) request->setBinaryArchives({archive});
        if (destination) request->setDestinationBinaryArchive(archive);
        compiler.compileProgram<TKCDeserializedReply>(passthroughKey(), request.get(), nullptr,
                                                      Tarn::CompileMetadataCompletion<TKCDeserializedReply>(
                                                          [](TKCDeserializedReply&, const CompileFunctionReplyMetadata&) {}));
    };
    compileWith(true, true);
    EXPECT_EQ(telemetry.usage[0].load(), 0u) << "recording is off";
    telemetry.recording = 1;
    compileWith(false, false);
    EXPECT_EQ(telemetry.usage[0].load(), 0u);
    compileWith(true, false);
    EXPECT_EQ(telemetry.usage[0].load(), 1ull << 46);
    compileWith(false, true);
    EXPECT_EQ(telemetry.usage[0].load(), (1ull << 46) | (1ull << 47));
}

TEST(CompilerKIRNT, NewerAPIAlwaysClassicByFeatureFlagReadOnce)
{
    const char* domain = "Tarn";
    const char* flag = "enable_kirnt_interfaces_for_kiln3";
    SysFeatureSetForTesting(domain, flag, false);
    Tarn::Compiler::resetKIRNTChoiceForTesting();
    EXPECT_FALSE(Tarn::Compiler::shouldUseKIRNTInterfaces(false));
    EXPECT_TRUE(Tarn::Compiler::shouldUseKIRNTInterfaces(true));
    SysFeatureSetForTesting(domain, flag, true);
    EXPECT_FALSE(Tarn::Compiler::shouldUseKIRNTInterfaces(false)) << "read once per process";
    Tarn::Compiler::resetKIRNTChoiceForTesting();
    EXPECT_TRUE(Tarn::Compiler::shouldUseKIRNTInterfaces(false));
    SysFeatureSetForTesting(domain, flag, false);
    Tarn::Compiler::resetKIRNTChoiceForTesting();
}

TEST_F(Exchange, ReplyArrayCompilesNameEveryFunction)
{
    TKCCannedProgram program;
    program.code.assign(8, 0x11);
    program.replyArray = true;
    service->registerProgram(TKCStreamTokenPassthroughObjectProgram, program);
    auto request = functionRequest(true, "caller");
    request->setVisibleFunctions({function("hitA"), function("hitB")});
    std::string names;
    bool found = false;
    compiler.compileProgram<TKCReplyArray>(
        passthroughKey(), request.get(), nullptr,
        Tarn::CompileMetadataCompletion<TKCReplyArray>([&](TKCReplyArray& array, const CompileFunctionReplyMetadata& m) {
            EXPECT_EQ(m.error, 0u);
            names = array.getDebugStringAvailableNames();
            TKCDeserializedReply hit;
            found = array.getDeserializedReplyWithName("hitB", hit) && hit.symbol(TKCDeserializedReply::kSlotCode, "hitB");
        }));
    EXPECT_EQ(names, "\"caller\", \"hitA\", \"hitB\"");
    EXPECT_TRUE(found);
}

// Members of visible-function groups are compiled with the stage: each one not listed among the visible
// or private visible functions gets a reply of its own after them, in group-name order, once.
TEST_F(Exchange, ReplyArraysHoldTheGroupMembersOnce)
{
    TKCCannedProgram program;
    program.code.assign(8, 0x11);
    program.replyArray = true;
    service->registerProgram(TKCStreamTokenPassthroughObjectProgram, program);
    const Ref<KLNFunction> hitA = function("hitA"), hitB = function("hitB");
    const Ref<KLNFunction> tint = function("tint"), glow = function("glow");
    auto request = functionRequest(true, "caller");
    request->setVisibleFunctions({hitA, hitB});
    request->setVisibleFunctionGroups({{"zshade", {hitB, glow}}, {"atint", {tint, hitA, tint}}});
    std::vector<std::string> order;
    compiler.compileProgram<TKCReplyArray>(
        passthroughKey(), request.get(), nullptr,
        Tarn::CompileMetadataCompletion<TKCReplyArray>([&](TKCReplyArray& array, const CompileFunctionReplyMetadata& m) {
            ASSERT_EQ(m.error, 0u);
            // Replies in section order: invert the name-to-index map.
            order.assign(array.replies.size(), "");
            for (const auto& [name, index] : array.indexByName) order.at(index) = name;
            TKCDeserializedReply grouped;
            ASSERT_TRUE(array.getDeserializedReplyWithName("glow", grouped));
            EXPECT_TRUE(grouped.symbol(TKCDeserializedReply::kSlotCode, "glow"));
        }));
    EXPECT_EQ(order, (std::vector<std::string>{"caller", "hitA", "hitB", "tint", "glow"}));
}

struct ArchiveLookup : CompileFixture {
    Tarn::UserShaderFactory factory{&compiler, 0, false};
    Ref<KLNBinaryArchive> archive = makeRef<KLNBinaryArchive>();
    std::vector<uint8_t> script = scriptWithVertexFormat();

    // The looked-up function's bitcode hash.
    static KLNUINT256_t functionHash()
    {
        KLNUINT256_t hash{};
        hash[0] = 0x42;
        return hash;
    }
    // The passthrough key's empty digest, the vertex format, token 26 and the function's hash.
    KLNUINT256_t identity() const
    {
        std::vector<uint8_t> input;
        EXPECT_TRUE(Tarn::GetSerializedVertexFormat(script, input));
        for (uint8_t b : {26, 0, 0, 0}) input.push_back(b);
        const KLNUINT256_t hash = functionHash();
        input.insert(input.end(), hash.begin(), hash.end());
        return SysSHA256(input.data(), input.size());
    }
    Seen lookUp(bool withScript = true)
    {
        auto request = functionRequest(true);
        request->function()->setBitCodeHash(functionHash());
        if (withScript) request->setKirScript(KLNData::dataWithBytes(script));
        Tarn::UserShaderFactory::DriverRequestDataImpl lookup;
        lookup.lookupOnly = true;
        lookup.archive = archive;
        lookup.functionType = KLNFunctionTypeFragment;
        Seen seen;
        factory.compileFunction_Impl(passthroughKey(), request.get(), lookup,
                                     [&](TKCDeserializedReply& r, const CompileFunctionReplyMetadata& m,
                                         Tarn::UserShaderFactory::DriverReplyDataImpl& d) {
                                         seen.viewFilled = r.sections[0].present();
                                         seen.metadata = m;
                                         seen.thread = std::this_thread::get_id();
                                         EXPECT_TRUE(d.intersectionVariantSets.empty());
                                     });
        return seen;
    }
};

TEST_F(ArchiveLookup, FindsTheFunctionByItsIdentity)
{
    const std::vector<uint8_t> image =
        TarnCompilerCoreService::buildReplyImage(TKCCannedProgram{.code = std::vector<uint8_t>(8, 1)}, "frag", {}, {});
    const Ref<KLNData> reflection = KLNData::dataWithBytes(std::vector<uint8_t>{9});
    archive->addFunction(identity(), {KLNFunctionTypeFragment, KLNData::dataWithBytes(image), reflection});
    const Seen seen = lookUp();
    EXPECT_TRUE(seen.viewFilled);
    EXPECT_EQ(seen.metadata.error, 0u);
    EXPECT_FALSE(seen.metadata.message);
    EXPECT_EQ(seen.metadata.reflection.get(), reflection.get());
    EXPECT_FALSE(seen.metadata.driverStatistics);
    EXPECT_EQ(seen.metadata.compileTimeNs, 0u);
    EXPECT_EQ(seen.thread, std::this_thread::get_id());
    EXPECT_TRUE(service->receivedRequests().empty()) << "a lookup never compiles";
}

TEST_F(ArchiveLookup, FailuresAreErrorFour)
{
    const std::string internal = Tarn::kInternalArchiveLookupErrorMessage;
    const std::vector<uint8_t> image = TarnCompilerCoreService::buildReplyImage(TKCCannedProgram{}, "frag", {}, {});
    struct Case {
        const char* name;
        std::function<void(KLNBinaryArchive&, const KLNUINT256_t&)> setUp;
        bool withScript;
        std::string message;
    };
    const Case cases[] = {
        {"absent", [](KLNBinaryArchive&, const KLNUINT256_t&) {}, true, "Function not found in archive"},
        {"archive error",
         [](KLNBinaryArchive& a, const KLNUINT256_t&) { a.setLookupErrorForTesting("archive is corrupt"); }, true,
         "archive is corrupt"},
        {"another function type",
         [&](KLNBinaryArchive& a, const KLNUINT256_t& id) {
             a.addFunction(id, {KLNFunctionTypeVertex, KLNData::dataWithBytes(image), nullptr});
         },
         true, internal},
        {"binary does not parse",
         [](KLNBinaryArchive& a, const KLNUINT256_t& id) {
             a.addFunction(id, {KLNFunctionTypeFragment, KLNData::dataWithBytes(std::vector<uint8_t>(64, 7)), nullptr});
         },
         true, internal},
        {"no pipeline script", [](KLNBinaryArchive&, const KLNUINT256_t&) {}, false, internal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        archive = makeRef<KLNBinaryArchive>();
        c.setUp(*archive, identity());
        const Seen seen = lookUp(c.withScript);
        EXPECT_FALSE(seen.viewFilled);
        EXPECT_EQ(seen.metadata.error, Tarn::kCompileErrorArchiveLookup);
        EXPECT_EQ(seen.metadata.message, c.message);
    }
}

TEST_F(ArchiveLookup, CompileModePassesTheTaskToTheCompiler)
{
    auto request = functionRequest(true);
    Tarn::UserShaderFactory::DriverRequestDataImpl compile;
    compile.compilerTask = makeRef<KLN4CompilerTask>();
    int calls = 0;
    factory.compileFunction_Impl(passthroughKey(), request.get(), compile,
                                 [&](TKCDeserializedReply& r, const CompileFunctionReplyMetadata& m,
                                     Tarn::UserShaderFactory::DriverReplyDataImpl&) {
                                     ++calls;
                                     EXPECT_TRUE(r.sections[0].present());
                                     EXPECT_EQ(m.error, 0u);
                                 });
    EXPECT_EQ(calls, 1);
    const auto received = service->receivedRequests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].task.get(), compile.compilerTask.get());
}

template <class Descriptor>
void checkCommonRequestData(Tarn::UserShaderFactory& factory)
{
    auto descriptor = makeRef<Descriptor>();
    auto archive = makeRef<KLNBinaryArchive>();
    auto script = KLNData::dataWithBytes(std::vector<uint8_t>{4, 0, 0, 0});
    auto options = makeRef<KLNDictionary>(KLNDictionary::Entries{{"opt", 1}});
    descriptor->setBinaryArchives({archive});
    descriptor->setCompilerTimeoutInSeconds(7);
    descriptor->setPipelineScript(script);
    descriptor->setGpuCompilerSPIOptions(options);
    const std::pair<uint64_t, uint64_t> cases[] = {{0, 0x3 | 0x8000}, {0x10000, 0x10003}, {0x1, 0x3}};
    for (const auto& [apiOptions, expected] : cases) {
        auto request = makeRef<KLNCompileFunctionRequestData>();
        factory.initializeCommonRequestData(request.get(), *descriptor, apiOptions, apiOptions | 3);
        EXPECT_EQ(request->pipelineOptions(), expected) << apiOptions;
        EXPECT_EQ(request->binaryArchives(), std::vector<Ref<KLNBinaryArchive>>{archive});
        EXPECT_EQ(request->timeoutInSeconds(), 7u);
        EXPECT_EQ(request->kirScript().get(), script.get());
        EXPECT_EQ(request->gpuCompilerSPIOptions().get(), options.get());
    }
}

TEST_F(ArchiveLookup, CommonRequestDataOfRenderAndMeshDescriptors)
{
    checkCommonRequestData<KLNRenderPipelineDescriptor>(factory);
    checkCommonRequestData<KLNMeshRenderPipelineDescriptor>(factory);
    auto bare = makeRef<KLNRenderPipelineDescriptor>();
    auto request = makeRef<KLNCompileFunctionRequestData>();
    factory.initializeCommonRequestData(request.get(), *bare, 0, 3);
    EXPECT_FALSE(request->kirScript());
}

}  // namespace
