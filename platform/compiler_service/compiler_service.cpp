#include "platform/compiler_service/compiler_service.h"

#include <flatbuffers/flatbuffers.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/compiler_service/metadata_schema.h"
#include "platform/system/digest.h"
#include "platform/system/dispatch.h"

namespace {

constexpr uint32_t kStreamHead = 0x100;
constexpr uint32_t kStreamEnd = 0x60;
// Reflection option bits of the pipeline options, and the debug-instrumentation bit.
constexpr uint64_t kReflectionOptionBits = 0x330003;
constexpr uint64_t kDebugInstrumentationOption = 0x1000000;

// A table written field by field; children (vectors, strings, tables) are made before it starts.
class TableWriter {
public:
    explicit TableWriter(flatbuffers::FlatBufferBuilder& builder) : _b(builder), _start(builder.StartTable()) {}
    template <class T>
    TableWriter& scalar(unsigned field, T value)
    {
        _b.AddElement<T>(TKCMetadata::fieldSlot(field), value, T{});
        return *this;
    }
    TableWriter& flag(unsigned field, bool value) { return scalar<uint8_t>(field, value ? 1 : 0); }
    TableWriter& child(unsigned field, flatbuffers::uoffset_t offset)
    {
        _b.AddOffset(TKCMetadata::fieldSlot(field), flatbuffers::Offset<void>(offset));
        return *this;
    }
    flatbuffers::uoffset_t end() { return _b.EndTable(_start); }

private:
    flatbuffers::FlatBufferBuilder& _b;
    flatbuffers::uoffset_t _start;
};

std::vector<uint8_t> finished(flatbuffers::FlatBufferBuilder& builder, flatbuffers::uoffset_t root)
{
    builder.Finish(flatbuffers::Offset<void>(root));
    return std::vector<uint8_t>(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

std::vector<uint8_t> moduleMetadata(const TKCCannedProgram& p)
{
    flatbuffers::FlatBufferBuilder b(256);
    const auto origin = b.CreateVector(std::vector<uint32_t>{}).o;
    TableWriter program(b);
    program.child(TKCMetadata::Program::kRelocationOrigin, origin);
    for (unsigned i = 0; i < TKCMetadata::Program::kResourceMaskCount; ++i)
        program.scalar<uint64_t>(TKCMetadata::Program::kResourceMaskFirst + i, p.resourceMasks[i]);
    const auto programTable = program.end();
    TableWriter root(b);
    root.child(TKCMetadata::Root::kProgram, programTable);
    return finished(b, root.end());
}

std::vector<uint8_t> functionMetadata(const TKCCannedProgram& p, uint32_t spillBytes)
{
    flatbuffers::FlatBufferBuilder b(256);
    TableWriter program(b);
    program.scalar<uint32_t>(TKCMetadata::Program::kTemporaryRegisters, p.temporaryRegisters)
        .scalar<uint32_t>(TKCMetadata::Program::kSpillBytes, spillBytes)
        .scalar<uint32_t>(TKCMetadata::Program::kPerInvocationSizeA, p.perInvocationSizeA)
        .scalar<uint32_t>(TKCMetadata::Program::kInterfaceRegisters, p.interfaceRegisters)
        .scalar<uint32_t>(TKCMetadata::Program::kPerInvocationSizeB, p.perInvocationSizeB)
        .flag(TKCMetadata::Program::kLargeStack, p.largeStack);
    const auto programTable = program.end();
    const auto functionTable = TableWriter(b).end();
    TableWriter root(b);
    root.child(TKCMetadata::Root::kProgram, programTable).child(TKCMetadata::Root::kFunction, functionTable);
    return finished(b, root.end());
}

std::string hex(std::span<const uint8_t> bytes)
{
    std::string out;
    char digits[3];
    for (uint8_t byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        out += digits;
    }
    return out;
}

std::vector<uint8_t> linkMetadata(const TKCCannedProgram& p, std::span<const uint8_t> keyData)
{
    flatbuffers::FlatBufferBuilder b(256);
    const SysSHA256Digest digest = SysSHA256(keyData.data(), keyData.size());
    const auto requestHash = b.CreateString(hex(digest)).o;
    const auto typeName = b.CreateString("function").o;
    TableWriter module(b);
    module.scalar<uint32_t>(TKCMetadata::ModuleLink::kModuleId, p.moduleId)
        .child(TKCMetadata::ModuleLink::kTypeName, typeName)
        .scalar<uint32_t>(TKCMetadata::ModuleLink::kDataSize, static_cast<uint32_t>(p.data.size()))
        .scalar<uint32_t>(TKCMetadata::ModuleLink::kDataAlignment, 16)
        .child(TKCMetadata::ModuleLink::kRequestHash, requestHash);
    const auto moduleTable = module.end();
    TableWriter root(b);
    root.child(TKCMetadata::LinkRoot::kModuleLink, moduleTable);
    return finished(b, root.end());
}

std::vector<uint8_t> archLinkMetadata(const TKCCannedProgram& p)
{
    flatbuffers::FlatBufferBuilder b(64);
    TableWriter limits(b);
    limits.scalar<uint32_t>(TKCMetadata::ArchLimits::kImageblockBytesPerThread, p.imageblockBytesPerThread)
        .flag(TKCMetadata::ArchLimits::kImageblockFlag, p.imageblockFlag);
    const auto limitsTable = limits.end();
    TableWriter root(b);
    root.child(TKCMetadata::ArchRoot::kLimits, limitsTable);
    return finished(b, root.end());
}

void padTo(std::vector<uint8_t>& bytes, size_t alignment)
{
    bytes.resize((bytes.size() + alignment - 1) / alignment * alignment, 0);
}

Ref<KLNData> dataOf(const std::string& text)
{
    return KLNData::dataWithBytes(text.data(), text.size());
}

template <class Layout>
Ref<KLNData> dataOf(const SysRecord<Layout>& record)
{
    return KLNData::dataWithBytes(record.bytes, sizeof record.bytes);
}

// The reflection blob of a function for the reflection kinds of the options.
Ref<KLNData> reflectionOf(const std::string& name, uint64_t options)
{
    char kinds[24];
    std::snprintf(kinds, sizeof kinds, "0x%llx", static_cast<unsigned long long>(options & kReflectionOptionBits));
    return dataOf("reflection of " + name + " for options " + kinds);
}

// The identity under which driver programs are archived: SHA-256 of their key data.
KLNUINT256_t keyIdentity(const KLNData* keyData)
{
    return keyData ? SysSHA256(keyData->bytes(), keyData->length()) : KLNUINT256_t{};
}

const char* messageOf(const std::optional<std::string>& message)
{
    return message ? message->c_str() : nullptr;
}

}  // namespace

std::optional<TKCKeyStream> TKCParseKeyStream(std::span<const uint8_t> bytes)
{
    if (bytes.size() < 8 || bytes.size() % 4 != 0) return std::nullopt;
    const size_t words = bytes.size() / 4;
    auto word = [&](size_t i) {
        uint32_t w;
        std::memcpy(&w, bytes.data() + 4 * i, 4);
        return w;
    };
    const uint32_t head = word(0);
    if ((head & ~0xFFu) != kStreamHead) return std::nullopt;
    TKCKeyStream stream;
    stream.token = static_cast<uint8_t>(head);
    size_t i = 1;
    while (i < words && word(i) != kStreamEnd) {
        const uint32_t header = word(i);
        const size_t end = header >> 8;
        // A record ends after its header and before the end word.
        if (end <= i || end >= words) return std::nullopt;
        TKCKeyStream::Record record{static_cast<uint8_t>(header), {}};
        for (size_t w = i + 1; w < end; ++w) record.payload.push_back(word(w));
        stream.records.push_back(std::move(record));
        i = end;
    }
    if (i != words - 1) return std::nullopt;
    return stream;
}

Ref<TarnCompilerCoreService> TarnCompilerCoreService::create()
{
    return Ref<TarnCompilerCoreService>::adopt(new TarnCompilerCoreService());
}

TarnCompilerCoreService* TarnCompilerCoreService::shared()
{
    static TarnCompilerCoreService* const service = create().leak();
    return service;
}

void TarnCompilerCoreService::registerProgram(uint8_t token, TKCCannedProgram program)
{
    std::lock_guard<std::mutex> g(_lock);
    _programs[token] = std::move(program);
}

void TarnCompilerCoreService::injectFault(TKCCompileFault fault)
{
    std::lock_guard<std::mutex> g(_lock);
    _faults.push_back(std::move(fault));
}

std::vector<TarnCompilerCoreService::ReceivedRequest> TarnCompilerCoreService::receivedRequests() const
{
    std::lock_guard<std::mutex> g(_lock);
    return std::vector<ReceivedRequest>(_received.begin(), _received.end());
}

void TarnCompilerCoreService::record(ReceivedRequest request)
{
    constexpr size_t kKeptRequests = 4096;
    request.thread = std::this_thread::get_id();
    std::lock_guard<std::mutex> g(_lock);
    if (_received.size() == kKeptRequests) _received.pop_front();
    _received.push_back(std::move(request));
}

void TarnCompilerCoreService::clearReceivedRequests()
{
    std::lock_guard<std::mutex> g(_lock);
    _received.clear();
}

TKCCompileFault TarnCompilerCoreService::takeFault()
{
    std::lock_guard<std::mutex> g(_lock);
    if (_faults.empty()) return {};
    TKCCompileFault fault = std::move(_faults.front());
    _faults.pop_front();
    return fault;
}

TKCCannedProgram TarnCompilerCoreService::programFor(std::span<const uint8_t> keyData, bool& wellFormed) const
{
    const std::optional<TKCKeyStream> stream = TKCParseKeyStream(keyData);
    wellFormed = stream.has_value();
    if (stream) {
        std::lock_guard<std::mutex> g(_lock);
        auto it = _programs.find(stream->token);
        if (it != _programs.end()) return it->second;
    }
    // The filler program: four 32-bit words of zero code.
    TKCCannedProgram filler;
    filler.code.assign(16, 0);
    return filler;
}

std::vector<uint8_t> TarnCompilerCoreService::buildReplyImage(const TKCCannedProgram& p, const std::string& functionName,
                                                              const TKCCompileFault& fault,
                                                              std::span<const uint8_t> keyData)
{
    using Section = TKCImage::ObjectImageWriter::Section;
    const std::string entry = !p.entryName.empty() ? p.entryName : !functionName.empty() ? functionName : "main";
    TKCImage::ObjectImageWriter writer;

    uint8_t code = 0;
    if (!fault.missingCode) code = writer.addSection(Section{"__CODE", "__text", p.code, 0, 16, p.codeRelocations});
    if (!p.constants.empty()) writer.addSection(Section{"__CODE", "__const", p.constants});
    if (!p.strings.empty()) writer.addSection(Section{"__CODE", "__cstring", p.strings});
    if (!p.data.empty()) writer.addSection(Section{"__DATA", "__data", p.data});
    if (p.commonBytes) writer.addSection(Section{"__DATA", "__common", {}, p.commonBytes});

    // The module metadata starts the metadata section; each function's buffer follows, 16-byte aligned.
    std::vector<uint8_t> metadata = moduleMetadata(p);
    padTo(metadata, 16);
    const size_t functionAt = metadata.size();
    const std::vector<uint8_t> function = functionMetadata(p, fault.spillBytes.value_or(p.spillBytes));
    metadata.insert(metadata.end(), function.begin(), function.end());
    const uint8_t md = writer.addSection(Section{"__GPU_METADATA", "__module", metadata});

    if (p.withLinkMetadata) {
        writer.addSection(Section{"__GPU_LD_MD", "__link", linkMetadata(p, keyData)});
        writer.addSection(Section{"__GPU_ARCH_LD_MD", "__arch", archLinkMetadata(p)});
    }
    for (const Section& extra : p.extraSections) writer.addSection(extra);

    if (code) writer.addSymbol(entry, code, 0);
    writer.addSymbol(entry + "@md", md, functionAt);
    writer.setExternalSymbols(0, code ? 2 : 1);

    std::vector<uint8_t> image = writer.write();
    if (fault.badMagic) sysRecordSet(image, TKCImage::Header::magic, TKCImage::kMagic ^ 0xFF);
    return image;
}

std::vector<uint8_t> TarnCompilerCoreService::buildReplyArrayImage(const TKCCannedProgram& p,
                                                                   const std::vector<std::string>& functionNames,
                                                                   const TKCCompileFault& fault,
                                                                   std::span<const uint8_t> keyData)
{
    TKCImage::ObjectImageWriter writer;
    TKCCannedProgram nested = p;
    nested.entryName.clear();
    uint64_t index = 0;
    for (const std::string& name : functionNames) {
        writer.addSection({"__REPLIES", "__reply", buildReplyImage(nested, name, fault, keyData)});
        TKCImage::ObjectImageWriter::Symbol symbol;
        symbol.storedName = "_" + name;
        symbol.type = TKCImage::kSymbolTypeAbsolute;
        symbol.value = ++index;
        symbol.sectionRelative = false;
        writer.addRawSymbol(symbol);
    }
    std::vector<uint8_t> image = writer.write();
    if (fault.badMagic) sysRecordSet(image, TKCImage::Header::magic, TKCImage::kMagic ^ 0xFF);
    return image;
}

void TarnCompilerCoreService::deliver(bool sync, uint64_t delayNs, std::function<void()> answer)
{
    if (sync) {
        answer();
        return;
    }
    // The service stays alive until the answer was given.
    SysDispatchQueue::globalQueue()->async([self = Ref<TarnCompilerCoreService>(this), delayNs, answer = std::move(answer)] {
        if (delayNs) std::this_thread::sleep_for(std::chrono::nanoseconds(delayNs));
        answer();
    });
}

void TarnCompilerCoreService::compileFunction(Ref<KLNCompileFunctionRequestData> request, Ref<KLN4CompilerTask> task,
                                              KLNCompiler::BinaryHandler handler)
{
    ReceivedRequest r{RequestKind::Function};
    r.request = request;
    r.task = task;
    r.keyData = request->driverKeyData();
    r.archives = request->binaryArchives();
    r.pipelineCache = request->pipelineCache();
    r.sync = request->sync();
    record(std::move(r));
    const TKCCompileFault fault = takeFault();
    const Ref<KLNData> keyData = request->driverKeyData();
    const std::span<const uint8_t> keyBytes = keyData ? keyData->span() : std::span<const uint8_t>{};
    bool wellFormed = false;
    const TKCCannedProgram program = programFor(keyBytes, wellFormed);
    const Ref<KLNFunction> function = request->function();
    const std::string name = function ? function->name() : std::string();
    const uint64_t options = request->pipelineOptions();

    struct Answer {
        int64_t error = KLNCompilerErrorNoError;
        std::optional<std::string> message;
        Ref<KLNData> object, reflection, driverStatistics, serviceStatistics, debugData, archiverId;
    };
    auto answer = std::make_shared<Answer>();
    answer->error = fault.error;
    answer->message = fault.message;
    if (!wellFormed && fault.error == KLNCompilerErrorNoError) {
        answer->error = KLNCompilerErrorFatalError;
        answer->message = "Malformed driver key data";
    }
    if (answer->error == KLNCompilerErrorNoError) {
        if (!fault.noObject && program.replyArray) {
            std::vector<std::string> names = {name};
            for (const auto& f : request->visibleFunctions())
                if (f) names.push_back(f->name());
            for (const auto& f : request->privateVisibleFunctions())
                if (f) names.push_back(f->name());
            answer->object = KLNData::dataWithBytes(buildReplyArrayImage(program, names, fault, keyBytes));
        } else if (!fault.noObject) {
            answer->object = KLNData::dataWithBytes(buildReplyImage(program, name, fault, keyBytes));
        }
        if (options & kReflectionOptionBits) answer->reflection = reflectionOf(name, options);
        if (options & kDebugInstrumentationOption) answer->debugData = dataOf("debug instrumentation of " + name);
        SysRecord<TKCDriverStatistics> driver;
        driver.set(TKCDriverStatistics::driverTotal, 4000);
        driver.set(TKCDriverStatistics::compilerTotal, 3000);
        driver.set(TKCDriverStatistics::translator, 1000);
        driver.set(TKCDriverStatistics::backend, 2000);
        answer->driverStatistics = dataOf(driver);
        SysRecord<TKCServiceStatistics> service;
        service.set(TKCServiceStatistics::queued, 500);
        service.set(TKCServiceStatistics::serving, 3500);
        answer->serviceStatistics = dataOf(service);
        answer->archiverId = request->archiverId();
        // A compile that names a destination archive leaves its result there under its function identity.
        if (request->destinationBinaryArchive() && request->vendorPluginFunctionId() && answer->object)
            request->destinationBinaryArchive()->addFunction(
                *request->vendorPluginFunctionId(),
                {function ? function->functionType() : KLNFunctionTypeKernel, answer->object, answer->reflection});
    }
    deliver(request->sync(), fault.asyncDelayNs, [answer, handler = std::move(handler)] {
        KLNBinaryRequestReply reply{};
        reply.error = answer->error;
        reply.errorMessage = messageOf(answer->message);
        reply.compiledObject = answer->object.get();
        reply.reflectionData = answer->reflection.get();
        reply.driverStatistics = answer->driverStatistics.get();
        reply.compilerServiceStatistics = answer->serviceStatistics.get();
        reply.debugInstrumentationData = answer->debugData.get();
        reply.pipelineArchiverId = answer->archiverId.get();
        handler(reply);
    });
}

void TarnCompilerCoreService::compileDriverProgram(Ref<KLNData> keyData, std::vector<Ref<KLNBinaryArchive>> archives,
                                                   bool withArchives, bool failOnBinaryArchiveMiss,
                                                   Ref<KLNPipelineCache> cache, bool sync,
                                                   KLNCompiler::CompiledHandler handler)
{
    ReceivedRequest r{withArchives ? RequestKind::DriverWithArchives : RequestKind::Driver};
    r.keyData = keyData;
    r.archives = archives;
    r.failOnBinaryArchiveMiss = failOnBinaryArchiveMiss;
    r.pipelineCache = cache;
    r.sync = sync;
    record(std::move(r));
    const TKCCompileFault fault = takeFault();
    const std::span<const uint8_t> keyBytes = keyData ? keyData->span() : std::span<const uint8_t>{};
    struct Answer {
        int64_t error = KLNCompilerErrorNoError;
        std::optional<std::string> message;
        Ref<KLNData> object;
    };
    auto answer = std::make_shared<Answer>();
    answer->error = fault.error;
    answer->message = fault.message;
    bool wellFormed = false;
    const TKCCannedProgram program = programFor(keyBytes, wellFormed);
    if (!wellFormed && fault.error == KLNCompilerErrorNoError) {
        answer->error = KLNCompilerErrorFatalError;
        answer->message = "Malformed driver key data";
    }
    if (answer->error == KLNCompilerErrorNoError && !fault.noObject) {
        // An archived copy of the program is answered as it is.
        const KLNUINT256_t identity = keyIdentity(keyData.get());
        for (const auto& archive : archives) {
            if (!archive) continue;
            if (auto entry = archive->function(identity)) {
                answer->object = entry->binary;
                break;
            }
        }
        if (!answer->object && failOnBinaryArchiveMiss) {
            answer->error = KLNCompilerErrorFatalError;
            answer->message = "Function not found in binary archives";
        } else if (!answer->object) {
            answer->object = KLNData::dataWithBytes(buildReplyImage(program, {}, fault, keyBytes));
        }
    }
    deliver(sync, fault.asyncDelayNs, [answer, handler = std::move(handler)] {
        KLNCompiledRequestReply reply{};
        reply.error = answer->error;
        reply.errorMessage = messageOf(answer->message);
        reply.compiledObject = answer->object.get();
        handler(reply);
    });
}

void TarnCompilerCoreService::reflect(Ref<KLNFunction> function, uint64_t options, bool sync,
                                      KLNCompiler::ReflectionHandler handler)
{
    ReceivedRequest r{RequestKind::Reflection};
    r.function = function;
    r.options = options;
    r.sync = sync;
    record(std::move(r));
    const Ref<KLNData> reflection = reflectionOf(function ? function->name() : std::string(), options);
    deliver(sync, 0, [reflection, handler = std::move(handler)] {
        handler(reflection.get(), KLNCompilerErrorNoError, nullptr);
    });
}
