// The stand-in compiler: key streams it accepts, the metadata of its replies as a verified FlatBuffers
// reader finds it, archives, and its error answers.
#include <gtest/gtest.h>

#include <flatbuffers/flatbuffers.h>

#include "compiler/tkc_deserialized_reply.h"
#include "platform/compiler_service/metadata_schema.h"
#include "tests/compiler/compiler_test_support.h"

namespace {

using namespace TarnTest;

// Tests the compiler service at three levels: parsing key streams, reading back the metadata of a
// reply image, and sending requests through the compiler objects. bytesOf turns words into the
// host-order bytes that serve as key data. Tables walks FlatBuffers tables by field number, and
// scalar reads values from the tables it returns. The Service tests send driver requests straight
// to compilerObject or function requests through compiler, then look at the reply, the archive or
// the service's request history, whose entries follow the order of the requests.
std::vector<uint8_t> bytesOf(std::vector<uint32_t> words)
{
    std::vector<uint8_t> out(words.size() * 4);
    std::memcpy(out.data(), words.data(), out.size());
    return out;
}

TEST(CompilerService, KeyStreams)
{
    struct Case {
        const char* name;
        std::vector<uint32_t> words;
        bool ok;
        uint8_t token;
        size_t records;
    };
    // A stream is a head word, records and the end word 0x60. The head is 0x100 plus the token, so
    // 0x11A gives token 26. In these cases a record's first word holds its tag in the low byte
    // and, above it, the index of the word that follows the record: 0x358 at index 1 has tag 0x58
    // and runs up to index 3, which leaves one payload word. 0x958 points to index 9 of a
    // four-word stream, and 0x158 points back to itself.
    const Case cases[] = {
        {"token only", {0x117, 0x60}, true, 23, 0},
        {"one record", {0x11A, 0x358, 3, 0x60}, true, 26, 1},
        {"two records", {0x106, 0x24E, 0x458, 5, 0x60}, true, 6, 2},
        {"no head flag", {0x017, 0x60}, false, 0, 0},
        {"no end word", {0x11A, 0x358, 3}, false, 0, 0},
        {"record past the end", {0x11A, 0x958, 3, 0x60}, false, 0, 0},
        {"record that does not advance", {0x11A, 0x158, 3, 0x60}, false, 0, 0},
        {"words after the end", {0x117, 0x60, 0}, false, 0, 0},
        {"too short", {0x117}, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto stream = TKCParseKeyStream(bytesOf(c.words));
        ASSERT_EQ(stream.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(stream->token, c.token);
        EXPECT_EQ(stream->records.size(), c.records);
    }
    const auto one = TKCParseKeyStream(bytesOf({0x11A, 0x358, 3, 0x60}));
    EXPECT_EQ(one->records[0].tag, 0x58);
    EXPECT_EQ(one->records[0].payload, (std::vector<uint32_t>{3}));
    // Seven bytes are not a whole number of words: the head 0x117 is complete, the end word lacks
    // its last byte.
    EXPECT_FALSE(TKCParseKeyStream(std::vector<uint8_t>{0x17, 0x01, 0, 0, 0x60, 0, 0}));
}

// Verified reads by field number, as the driver's metadata readers make them: every table on the path is
// checked against the buffer before it is read.
struct Tables {
    // Both members look at the caller's bytes without copying them, so the reply has to outlive
    // this object.
    explicit Tables(std::span<const uint8_t> bytes) : buffer(bytes), verifier(bytes.data(), bytes.size()) {}

    const flatbuffers::Table* root()
    {
        // The first four bytes are the root offset. The minimum of 8 also keeps size - 4 from
        // wrapping below, and an 8-byte buffer accepts offsets up to 4.
        if (buffer.size() < 8) return nullptr;
        uint32_t offset;
        std::memcpy(&offset, buffer.data(), 4);
        if (offset > buffer.size() - 4) return nullptr;
        const auto* t = reinterpret_cast<const flatbuffers::Table*>(buffer.data() + offset);
        return t->VerifyTableStart(verifier) ? t : nullptr;
    }
    // A null table gives null, so child(root(), field) can be chained and the caller checks just
    // the last result.
    const flatbuffers::Table* child(const flatbuffers::Table* t, unsigned field)
    {
        const auto slot = TKCMetadata::fieldSlot(field);
        if (!t || !t->VerifyOffset(verifier, slot)) return nullptr;
        const auto* c = t->GetPointer<const flatbuffers::Table*>(slot);
        // An absent field passes VerifyOffset and yields a null pointer, so null has to be caught
        // here before the table start is checked.
        return c && c->VerifyTableStart(verifier) ? c : nullptr;
    }

    std::span<const uint8_t> buffer;
    flatbuffers::Verifier verifier;
};

// An absent field reads as zero, so a zero does not tell a missing field from a stored one. t must
// not be null; the test asserts each table before reading from it.
template <class T>
T scalar(const flatbuffers::Table* t, unsigned field)
{
    return t->GetField<T>(TKCMetadata::fieldSlot(field), T{});
}

TEST(CompilerService, ReplyMetadataTablesByFieldNumber)
{
    TKCCannedProgram program;
    program.code.assign(32, 0x5A);
    program.data.assign(24, 1);
    program.temporaryRegisters = 48;
    program.interfaceRegisters = 12;
    program.resourceMasks[2] = 0xF0F0;
    program.moduleId = 77;
    program.imageblockBytesPerThread = 64;
    program.imageblockFlag = true;
    const std::vector<uint8_t> key = bytesOf({0x106, 0x60});
    // The spill figure comes from the fault argument, since program sets none; the function's
    // metadata must carry it.
    const std::vector<uint8_t> image =
        TarnCompilerCoreService::buildReplyImage(program, "kern", {.spillBytes = 4'177'473}, key);
    TKCDeserializedReply reply;
    ASSERT_TRUE(reply.deserialize(image.data(), image.size()));
    EXPECT_TRUE(reply.section(TKCDeserializedReply::kSlotData).present());

    Tables moduleTables(reply.getBackendMetadataBuffer());
    const flatbuffers::Table* moduleProgram = moduleTables.child(moduleTables.root(), TKCMetadata::Root::kProgram);
    ASSERT_NE(moduleProgram, nullptr);
    EXPECT_EQ(scalar<uint64_t>(moduleProgram, TKCMetadata::Program::kResourceMaskFirst + 2), 0xF0F0u);

    Tables functionTables(reply.getBackendMetadataBuffer("kern@md"));
    const flatbuffers::Table* function = functionTables.root();
    const flatbuffers::Table* p = functionTables.child(function, TKCMetadata::Root::kProgram);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(scalar<uint32_t>(p, TKCMetadata::Program::kTemporaryRegisters), 48u);
    EXPECT_EQ(scalar<uint32_t>(p, TKCMetadata::Program::kSpillBytes), 4'177'473u) << "the injected stack figure";
    EXPECT_EQ(scalar<uint32_t>(p, TKCMetadata::Program::kInterfaceRegisters), 12u);
    EXPECT_NE(functionTables.child(function, TKCMetadata::Root::kFunction), nullptr);

    Tables link(reply.section(TKCDeserializedReply::kSlotLoaderMetadata).bytes());
    const flatbuffers::Table* moduleLink = link.child(link.root(), TKCMetadata::LinkRoot::kModuleLink);
    ASSERT_NE(moduleLink, nullptr);
    EXPECT_EQ(scalar<uint32_t>(moduleLink, TKCMetadata::ModuleLink::kModuleId), 77u);
    EXPECT_EQ(scalar<uint32_t>(moduleLink, TKCMetadata::ModuleLink::kDataSize), 24u);
    const auto* hash = moduleLink->GetPointer<const flatbuffers::String*>(
        TKCMetadata::fieldSlot(TKCMetadata::ModuleLink::kRequestHash));
    ASSERT_NE(hash, nullptr);
    EXPECT_EQ(hash->size(), 64u);

    Tables arch(reply.section(TKCDeserializedReply::kSlotArchLoaderMetadata).bytes());
    const flatbuffers::Table* limits = arch.child(arch.root(), TKCMetadata::ArchRoot::kLimits);
    ASSERT_NE(limits, nullptr);
    EXPECT_EQ(scalar<uint32_t>(limits, TKCMetadata::ArchLimits::kImageblockBytesPerThread), 64u);
    EXPECT_EQ(scalar<uint8_t>(limits, TKCMetadata::ArchLimits::kImageblockFlag), 1);
}

// Adds a path around Tarn::Compiler, so a test can choose the raw key bytes, the archives and the
// miss policy itself.
struct Service : CompileFixture {
    // A driver request sent straight to the framework's compiler object; returns (error, message, object).
    std::tuple<int64_t, std::string, Ref<KLNData>> driverRequest(const std::vector<uint8_t>& key,
                                                                 std::vector<Ref<KLNBinaryArchive>> archives,
                                                                 bool failOnMiss)
    {
        // An error of -1 remains if the handler does not run, which keeps that case apart from
        // success, 0.
        std::tuple<int64_t, std::string, Ref<KLNData>> out{-1, "", nullptr};
        compilerObject->compileRequest_binaryArchives_failOnBinaryArchiveMiss_pipelineCache_sync_completionHandler(
            KLNData::dataWithBytes(key).get(), archives, failOnMiss, nullptr, true, [&](const KLNCompiledRequestReply& r) {
                // The handler writes to a local by reference, so the request has to be
                // synchronous. A null message becomes an empty string, since a std::string cannot
                // be built from null, and the Ref keeps the object after the reply is gone.
                out = {r.error, r.errorMessage ? r.errorMessage : "", Ref<KLNData>(r.compiledObject)};
            });
        return out;
    }
};

TEST_F(Service, MalformedKeyDataIsAFatalError)
{
    // Two whole words, so the length is fine, but the last is 0x08070605 on a little-endian host
    // and not the end word 0x60.
    const auto [error, message, object] = driverRequest({1, 2, 3, 4, 5, 6, 7, 8}, {}, false);
    EXPECT_EQ(error, KLNCompilerErrorFatalError);
    EXPECT_EQ(message, "Malformed driver key data");
    EXPECT_FALSE(object);
}

TEST_F(Service, DriverProgramsFromArchives)
{
    const std::vector<uint8_t> key = bytesOf({0x11A, 0x358, 3, 0x60});
    auto archive = makeRef<KLNBinaryArchive>();
    auto [missError, missMessage, missObject] = driverRequest(key, {archive}, true);
    EXPECT_EQ(missError, KLNCompilerErrorFatalError);
    EXPECT_FALSE(missObject);

    const auto archived = KLNData::dataWithBytes(std::vector<uint8_t>{7, 7});
    // The archive entry is filed under the SHA-256 of the serialized key, which is how the request
    // finds it. The two bytes are no reply image; the pointer comparison shows that the stored
    // object itself comes back.
    archive->addFunction(SysSHA256(key.data(), key.size()), {KLNFunctionTypeObject, archived, nullptr});
    auto [hitError, hitMessage, hitObject] = driverRequest(key, {archive}, true);
    EXPECT_EQ(hitError, 0);
    EXPECT_EQ(hitObject.get(), archived.get());
}

TEST_F(Service, CompilesLeaveTheirResultInTheDestinationArchive)
{
    auto archive = makeRef<KLNBinaryArchive>();
    auto request = functionRequest(true, "frag");
    request->function()->setFunctionType(KLNFunctionTypeFragment);
    request->setKirScript(KLNData::dataWithBytes(scriptWithVertexFormat()));
    request->setDestinationBinaryArchive(archive);
    compiler.compileProgram<TKCDeserializedReply>(passthroughKey(), request.get(), nullptr,
                                                  Tarn::CompileMetadataCompletion<TKCDeserializedReply>(
                                                      [](TKCDeserializedReply&, const Tarn::CompileFunctionReplyMetadata&) {}));
    // The compile sets this id on the request, and the same id is the archive's lookup key.
    ASSERT_TRUE(request->vendorPluginFunctionId());
    const auto entry = archive->function(*request->vendorPluginFunctionId());
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->type, KLNFunctionTypeFragment);
    TKCDeserializedReply reply;
    EXPECT_TRUE(reply.deserialize(entry->binary->bytes(), entry->binary->length()));
}

// The request history keeps nothing alive that may own a device: the archives, the function and the
// request itself go when their holders let go, and a request (or function) that went comes back with its
// plain values.
TEST_F(Service, TheRequestHistoryOwnsNoObjects)
{
    auto archive = makeRef<KLNBinaryArchive>();
    WeakRef<KLNBinaryArchive> archiveSeen(archive.get());
    driverRequest(bytesOf({0x11A, 0x358, 3, 0x60}), {archive}, false);
    ASSERT_EQ(service->receivedRequests().back().archives.size(), 1u) << "an archive still held comes back";

    auto request = functionRequest(true, "frag");
    request->function()->setFunctionType(KLNFunctionTypeFragment);
    request->setKirScript(KLNData::dataWithBytes(scriptWithVertexFormat()));
    request->setPipelineOptions(0x30);
    // The request now holds the archive too, so the archive can go away only after both the
    // request and the local Ref are dropped.
    request->setDestinationBinaryArchive(archive);
    WeakRef<KLNCompileFunctionRequestData> requestSeen(request.get());
    WeakRef<KLNFunction> functionSeen(request->function().get());
    compiler.compileProgram<TKCDeserializedReply>(passthroughKey(), request.get(), nullptr,
                                                  Tarn::CompileMetadataCompletion<TKCDeserializedReply>(
                                                      [](TKCDeserializedReply&, const Tarn::CompileFunctionReplyMetadata&) {}));
    request = nullptr;
    archive = nullptr;
    EXPECT_TRUE(archiveSeen.expired());
    EXPECT_TRUE(requestSeen.expired());
    EXPECT_TRUE(functionSeen.expired());

    const auto requests = service->receivedRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].kind, TarnCompilerCoreService::RequestKind::DriverWithArchives);
    EXPECT_TRUE(requests[0].archives.empty());
    EXPECT_EQ(requests[1].kind, TarnCompilerCoreService::RequestKind::Function);
    // The request object is gone, so this one is rebuilt from recorded values: the sync mode, the
    // options and the function's name survive, the vendor object and the destination archive do
    // not.
    ASSERT_TRUE(requests[1].request);
    EXPECT_TRUE(requests[1].request->sync());
    EXPECT_EQ(requests[1].request->pipelineOptions(), 0x30u);
    ASSERT_TRUE(requests[1].request->function());
    EXPECT_EQ(requests[1].request->function()->name(), "frag") << "a copy of the function's plain values";
    EXPECT_FALSE(requests[1].request->function()->vendorPrivate());
    EXPECT_FALSE(requests[1].request->destinationBinaryArchive());
}

TEST_F(Service, ReflectionRequestsAnswerOnceInBothModes)
{
    for (const bool sync : {true, false}) {
        CallCounter counter;
        Ref<KLNData> reflection;
        compilerObject->reflectionWithFunction_options_sync_completionHandler(
            function("kern").get(), 0x1, sync, [&](KLNData* data, int64_t error, const char*) {
                EXPECT_EQ(error, 0);
                reflection = Ref<KLNData>(data);
                counter.hit();
            });
        // A synchronous call has answered before it returns; the asynchronous one may still be
        // running and is waited for below.
        if (sync) {
            EXPECT_EQ(counter.calls(), 1);
        }
        // The handler writes to locals of this iteration by reference, so the loop must not go on
        // before it has run. Storing the reflection before hit() lets the counter's mutex publish
        // it to this thread.
        ASSERT_TRUE(counter.waitFor(1));
        EXPECT_TRUE(reflection);
    }
    EXPECT_EQ(service->receivedRequests().back().kind, TarnCompilerCoreService::RequestKind::Reflection);
}

}  // namespace
