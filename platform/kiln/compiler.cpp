/*
 * Connects the framework's compile calls to the shared compiler service and keeps the two stores
 * of finished code that go with them: binary archives, looked up by function id, and pipeline
 * caches, loaded from a file and looked up by key bytes. A compiler gets its service during
 * initialisation and then forwards each request, wrapping raw pointers in references and moving
 * the completion handler along. Archives guard their entries with a mutex and give out copies. A
 * cache file is decoded as a whole or rejected.
 */
#include "platform/kiln/compiler.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "platform/compiler_service/compiler_service.h"
#include "platform/kiln/file_fields.h"
#include "platform/kiln/function_descriptor.h"

// Looks up by function id alone; the descriptor is ignored. The caller gets a reply object in
// every case and must check its error flag, because a miss is reported there and not as a null
// result.
Ref<KLNArchiveReply> KLNBinaryArchive::newArchiveReplyForPipelineFunctionWithDescriptor_functionType_functionId(
    const KLNObject*, KLNFunctionType functionType, const KLNUINT256_t& functionId) const
{
    auto reply = makeRef<KLNArchiveReply>();
    std::lock_guard<std::mutex> g(_lock);
    // Tested before the map, so a set lookup error also hides functions the archive does hold.
    // This reply carries no function type, unlike the one for a miss.
    if (_lookupError) {
        reply->setIsError(true);
        reply->setErrorMessage(*_lookupError);
        return reply;
    }
    auto it = _entries.find(functionId);
    if (it == _entries.end()) {
        reply->setIsError(true);
        reply->setErrorMessage("Function not found in archive");
        reply->setType(functionType);
        return reply;
    }
    reply->setType(it->second.type);
    reply->setBinary(it->second.binary);
    reply->setReflectionBlock(it->second.reflection);
    return reply;
}

void KLNBinaryArchive::addFunction(const KLNUINT256_t& functionId, Entry entry)
{
    std::lock_guard<std::mutex> g(_lock);
    // Adding an id a second time replaces the earlier entry.
    _entries[functionId] = std::move(entry);
}

std::optional<KLNBinaryArchive::Entry> KLNBinaryArchive::function(const KLNUINT256_t& functionId) const
{
    std::lock_guard<std::mutex> g(_lock);
    auto it = _entries.find(functionId);
    if (it == _entries.end()) return std::nullopt;
    // Returned by value, because a reference into the map could be changed by addFunction once the
    // lock is gone.
    return it->second;
}

std::map<KLNUINT256_t, KLNBinaryArchive::Entry> KLNBinaryArchive::entries() const
{
    std::lock_guard<std::mutex> g(_lock);
    return _entries;
}

size_t KLNBinaryArchive::count() const
{
    std::lock_guard<std::mutex> g(_lock);
    return _entries.size();
}

void KLNBinaryArchive::setLookupErrorForTesting(std::optional<std::string> message)
{
    std::lock_guard<std::mutex> g(_lock);
    _lookupError = std::move(message);
}

KLNCompiler::KLNCompiler(Ref<TarnCompilerCoreService> service) : _service(std::move(service)) {}

// First half of a two-step creation: the service is still null here and the compile methods
// dereference it, so initialisation must succeed before any of them is called.
KLNCompiler* KLNCompiler::alloc()
{
    return new KLNCompiler(nullptr);
}

KLNCompiler* KLNCompiler::initWithTargetData_cacheUUID_pluginPath_device_compilerFlags_fallbackDeviceFeatureProfile(
    const KLNData* targetData, const uint8_t* cacheUUID, const std::string& pluginPath, KLNDevice* device,
    uint32_t compilerFlags, uint32_t fallbackDeviceFeatureProfile)
{
    // The only plug-in there is: the external compiler's library in its installation directory.
    if (!cacheUUID || pluginPath != TarnCompilerCorePluginPath() || TarnCompilerCoreLoadFails()) {
        // Gives up the reference that came from alloc, so after a null result the caller must not
        // touch the pointer it called this on.
        release();
        return nullptr;
    }
    _service = Ref<TarnCompilerCoreService>(TarnCompilerCoreService::shared());
    if (targetData) _targetData.assign(targetData->bytes(), targetData->bytes() + targetData->length());
    std::copy_n(cacheUUID, _cacheUUID.size(), _cacheUUID.begin());
    _pluginPath = pluginPath;
    _device = device;
    _compilerFlags = compilerFlags;
    _fallbackDeviceFeatureProfile = fallbackDeviceFeatureProfile;
    return this;
}

// Parses the magic, a count, then that many key and program blobs. The count must match exactly: a
// count of 2 with one entry stored fails as truncated, and a count of 1 with two entries fails on
// the bytes left over.
bool KLNDecodePipelineCacheFile(std::span<const uint8_t> bytes, KLNPipelineCachePrograms& programs, std::string* why)
{
    auto fail = [why](const char* reason) {
        if (why) *why = reason;
        return false;
    };
    KLNFileFieldReader r(bytes);
    if (!r.magic(kKLNPipelineCacheFileMagic))
        return fail("not a pipeline cache");
    uint32_t count = 0;
    if (!r.u32(count)) return fail("truncated pipeline cache");
    // Entries gather here first, so a failure halfway through leaves the caller's programs
    // untouched.
    KLNPipelineCachePrograms read;
    for (uint32_t i = 0; i < count; ++i) {
        std::span<const uint8_t> key, object;
        if (!r.blob(key) || !r.blob(object)) return fail("truncated pipeline cache");
        if (key.empty() || object.empty()) return fail("pipeline cache entry without key or program");
        if (!read.emplace(std::vector<uint8_t>(key.begin(), key.end()), KLNData::dataWithBytes(object)).second)
            return fail("two pipeline cache entries for one key");
    }
    if (!r.atEnd()) return fail("bytes after the last pipeline cache entry");
    // Merging keeps the caller's existing program where a key is already present.
    programs.merge(read);
    return true;
}

// Writes the layout that KLNDecodePipelineCacheFile reads, in the same order. Keys and programs
// must be non-empty for the result to decode again; a null program is written as an empty blob.
std::vector<uint8_t> KLNEncodePipelineCacheFile(const KLNPipelineCachePrograms& programs)
{
    std::vector<uint8_t> out(std::begin(kKLNPipelineCacheFileMagic), std::end(kKLNPipelineCacheFileMagic));
    KLNFilePutU32(out, static_cast<uint32_t>(programs.size()));
    for (const auto& [key, object] : programs) {
        KLNFilePutBlob(out, key);
        KLNFilePutBlob(out, object ? object->span() : std::span<const uint8_t>{});
    }
    return out;
}

KLNPipelineCache* KLNPipelineCache::initWithFilePath_readOnly_deviceInfo(const std::string& path, bool readOnly,
                                                                          const KLNTargetDeviceInfo* deviceInfo)
{
    std::vector<uint8_t> bytes;
    bool read = false;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        // Reads in chunks until fread returns 0; a file of 10000 bytes arrives as 4096, 4096 and
        // 1808.
        uint8_t buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
        // A return of 0 means either end of file or a read error, so the stream's error flag
        // decides, and it must be read before fclose.
        read = !std::ferror(f);
        std::fclose(f);
    }
    // An unreadable file and a malformed one end the same way: the object is released and the
    // caller gets null, without a reason.
    if (!read || !KLNDecodePipelineCacheFile(bytes, _programs, nullptr)) {
        release();
        return nullptr;
    }
    setPath(path);
    _readOnly = readOnly;
    if (deviceInfo) _deviceInfo = *deviceInfo;
    return this;
}

Ref<KLNData> KLNPipelineCache::programForKeyData(std::span<const uint8_t> keyData) const
{
    // The map is keyed by vectors, so the span is copied to search it. An unknown key gives null.
    auto it = _programs.find(std::vector<uint8_t>(keyData.begin(), keyData.end()));
    return it == _programs.end() ? nullptr : it->second;
}

KLNCompiler::~KLNCompiler() = default;

void KLNCompiler::compileFunctionRequest_compilerTask_completionHandler(KLNCompileFunctionRequestData* request,
                                                                        KLN4CompilerTask* task, BinaryHandler handler)
{
    _service->compileFunction(Ref<KLNCompileFunctionRequestData>(request), Ref<KLN4CompilerTask>(task),
                              std::move(handler));
}

void KLNCompiler::compileRequest_pipelineCache_sync_completionHandler(KLNData* keyData, KLNPipelineCache* cache,
                                                                      bool sync, CompiledHandler handler)
{
    // Goes to the same service call as the archive variant below, but with an empty archive list
    // and both flags false.
    _service->compileDriverProgram(Ref<KLNData>(keyData), {}, false, false, Ref<KLNPipelineCache>(cache), sync,
                                   std::move(handler));
}

void KLNCompiler::compileRequest_binaryArchives_failOnBinaryArchiveMiss_pipelineCache_sync_completionHandler(
    KLNData* keyData, const std::vector<Ref<KLNBinaryArchive>>& archives, bool failOnBinaryArchiveMiss,
    KLNPipelineCache* cache, bool sync, CompiledHandler handler)
{
    // The first flag is true even when the archive list is empty, so the service can still tell
    // this call from the plain one above.
    _service->compileDriverProgram(Ref<KLNData>(keyData), archives, true, failOnBinaryArchiveMiss,
                                   Ref<KLNPipelineCache>(cache), sync, std::move(handler));
}

void KLNCompiler::reflectionWithFunction_options_sync_completionHandler(KLNFunction* function, uint64_t options,
                                                                        bool sync, ReflectionHandler handler)
{
    _service->reflect(Ref<KLNFunction>(function), options, sync, std::move(handler));
}

void KLNCompiler::compileLibraryRequest_compilerTask_completionHandler(KLNCompileLibraryRequest request,
                                                                       KLN4CompilerTask* task, BinaryHandler handler)
{
    _service->compileLibrary(request, Ref<KLN4CompilerTask>(task), std::move(handler));
}

// Without a descriptor the request carries just the function. With one, only bit 0x4 of its
// options is added to the pipeline options: options 0x5 and pipeline options 0x2 give 0x6, and the
// 0x1 bit is dropped.
Ref<KLNCompileFunctionRequestData> KLNCompileFunctionRequestData::newVisibleRequestWithFunction_descriptor(
    KLNFunction* function, const KLNFunctionDescriptor* descriptor)
{
    auto request = makeRef<KLNCompileFunctionRequestData>();
    request->setFunction(Ref<KLNFunction>(function));
    if (descriptor) {
        request->setBinaryArchives(descriptor->binaryArchives());
        // A descriptor that must not compile what its archives lack asks the same of the compiler.
        request->setPipelineOptions(descriptor->pipelineOptions() | (descriptor->options() & 0x4));
    }
    return request;
}
