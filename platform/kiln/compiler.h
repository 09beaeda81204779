// The framework's compiler object and the records it carries between a driver and the external shader
// compiler: the compile request record, the two reply records, pipeline caches and binary archives.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/kiln/data.h"
#include "platform/kiln/dictionary.h"
#include "platform/kiln/function.h"
#include "platform/kiln/library.h"
#include "platform/kiln/linked_functions.h"
#include "platform/kiln/object.h"
#include "platform/kiln/property.h"
#include "platform/kiln/uint256.h"

class TarnCompilerCoreService;
class KLNFunctionDescriptor;

// Error codes of the external compiler.
enum KLNCompilerError : int64_t {
    KLNCompilerErrorNoError = 0,
    KLNCompilerErrorFatalError = 1,
    KLNCompilerErrorCompilationError = 2,
    KLNCompilerErrorTimeout = 3,
};

class KLNDevice;

// What a driver tells its pipeline cache about the GPU: revision number, driver version, revision name
// (a constant string or null) and version.
struct KLNTargetDeviceInfo {
    uint64_t revisionNumber = 0;
    uint32_t driverVersion = 0;
    const char* revisionName = nullptr;
    uint32_t version = 0;
};

// A pipeline cache file: these 8 bytes, a little-endian 32-bit entry count, then per entry the driver key
// data a program was compiled for and the compiled object, each as a 32-bit length and its bytes. Keys
// are distinct and neither a key nor an object is empty.
inline constexpr char kKLNPipelineCacheFileMagic[8] = {'K', 'L', 'N', 'P', 'C', 'A', 'C', 'H'};

// The compiled objects of a pipeline cache by the key data they were compiled for.
using KLNPipelineCachePrograms = std::map<std::vector<uint8_t>, Ref<KLNData>>;

// Reads a cache file's bytes into `programs`. False, with the reason in `why` and nothing added, when the
// bytes are not a complete pipeline cache file.
bool KLNDecodePipelineCacheFile(std::span<const uint8_t> bytes, KLNPipelineCachePrograms& programs, std::string* why);
std::vector<uint8_t> KLNEncodePipelineCacheFile(const KLNPipelineCachePrograms& programs);

// A cache of compiled programs the compiler consults (the driver opens its driver-shader file as one).
// Read-only once opened, so any thread may read it.
class KLNPipelineCache final : public KLNObject {
    KLN_PROPERTY(std::string, path, setPath, {})

public:
    KLNPipelineCache() = default;
    static KLNPipelineCache* alloc() { return new KLNPipelineCache; }
    // Opens a cache file. Consumes the allocation's reference: on failure (the file cannot be read or
    // is not a complete pipeline cache) the object is released and nullptr returned. The device
    // information is copied.
    KLNPipelineCache* initWithFilePath_readOnly_deviceInfo(const std::string& path, bool readOnly,
                                                          const KLNTargetDeviceInfo* deviceInfo);
    bool readOnly() const { return _readOnly; }
    const KLNTargetDeviceInfo& deviceInfo() const { return _deviceInfo; }
    // The programs the file holds.
    const KLNPipelineCachePrograms& programs() const { return _programs; }
    size_t programCount() const { return _programs.size(); }
    // The compiled object of that key data, or nullptr.
    Ref<KLNData> programForKeyData(std::span<const uint8_t> keyData) const;

private:
    ~KLNPipelineCache() override = default;
    bool _readOnly = false;
    KLNTargetDeviceInfo _deviceInfo{};
    KLNPipelineCachePrograms _programs;
};

// The newer API's compiler task a request belongs to; the compiler only passes it along (the Kiln4
// compiler's tasks derive from it).
class KLN4CompilerTask : public KLNObject {};

// An archive's answer to a per-function lookup.
class KLNArchiveReply final : public KLNObject {
    KLN_PROPERTY(bool, isError, setIsError, false)
    KLN_PROPERTY(std::string, errorMessage, setErrorMessage, {})
    KLN_PROPERTY(KLNFunctionType, type, setType, KLNFunctionTypeVertex)
    KLN_PROPERTY(Ref<KLNData>, binary, setBinary, nullptr)
    KLN_PROPERTY(Ref<KLNData>, reflectionBlock, setReflectionBlock, nullptr)
};

// A binary archive: compiled functions by 32-byte function identity, filled by compiles that name it as
// their destination or read from a file. Lookups and additions may come from any thread.
class KLNBinaryArchive : public KLNObject {
public:
    struct Entry {
        KLNFunctionType type = KLNFunctionTypeVertex;
        Ref<KLNData> binary;
        Ref<KLNData> reflection;
    };

    // The entry of the function, or an error reply ("Function not found in archive") when absent.
    // The descriptor the function was archived for is not distinguished by this archive.
    Ref<KLNArchiveReply> newArchiveReplyForPipelineFunctionWithDescriptor_functionType_functionId(
        const KLNObject* descriptor, KLNFunctionType functionType, const KLNUINT256_t& functionId) const;

    void addFunction(const KLNUINT256_t& functionId, Entry entry);
    std::optional<Entry> function(const KLNUINT256_t& functionId) const;
    size_t count() const;
    // A snapshot of every entry, by identity.
    std::map<KLNUINT256_t, Entry> entries() const;

    // Tests: every lookup answers with this error message (nullopt: normal lookups).
    void setLookupErrorForTesting(std::optional<std::string> message);

private:
    mutable std::mutex _lock;
    std::map<KLNUINT256_t, Entry> _entries;
    std::optional<std::string> _lookupError;
};

// The request record of a function compile (and, with only driver key data, of a driver program).
class KLNCompileFunctionRequestData final : public KLNObject {
    KLN_PROPERTY(bool, sync, setSync, false)
    KLN_PROPERTY(Ref<KLNFunction>, function, setFunction, nullptr)
    KLN_PROPERTY(Ref<KLNData>, frameworkData, setFrameworkData, nullptr)
    KLN_PROPERTY(Ref<KLNPipelineCache>, pipelineCache, setPipelineCache, nullptr)
    KLN_PROPERTY(Ref<KLNBinaryArchive>, destinationBinaryArchive, setDestinationBinaryArchive, nullptr)
    KLN_PROPERTY(Ref<KLNData>, archiverId, setArchiverId, nullptr)
    KLN_PROPERTY(std::vector<Ref<KLNFunction>>, visibleFunctions, setVisibleFunctions, {})
    // The stage's visible-function groups: group name to its functions, as the linked functions hold them.
    KLN_PROPERTY(KLNFunctionGroups, visibleFunctionGroups, setVisibleFunctionGroups, {})
    KLN_PROPERTY(std::vector<Ref<KLNFunction>>, privateVisibleFunctions, setPrivateVisibleFunctions, {})
    KLN_PROPERTY(bool, useKIRNTInterfaces, setUseKIRNTInterfaces, false)
    KLN_PROPERTY(std::vector<Ref<KLNBinaryArchive>>, binaryArchives, setBinaryArchives, {})
    KLN_PROPERTY(uint64_t, pipelineOptions, setPipelineOptions, 0)
    KLN_PROPERTY(uint64_t, timeoutInSeconds, setTimeoutInSeconds, 0)
    KLN_PROPERTY(Ref<KLNData>, kirScript, setKirScript, nullptr)
    KLN_PROPERTY(Ref<KLNDictionary>, gpuCompilerSPIOptions, setGpuCompilerSPIOptions, nullptr)
    KLN_PROPERTY(Ref<KLNData>, driverKeyData, setDriverKeyData, nullptr)
    KLN_PROPERTY(std::optional<KLNUINT256_t>, vendorPluginFunctionId, setVendorPluginFunctionId, std::nullopt)

public:
    // The request of a visible function compiled on its own: the function, and the descriptor's archives.
    static Ref<KLNCompileFunctionRequestData> newVisibleRequestWithFunction_descriptor(KLNFunction* function,
                                                                                      const KLNFunctionDescriptor* descriptor);
};

// The request of a library compile, passed by value; the pointers are borrowed for the call (the
// compiler keeps what it needs).
struct KLNCompileLibraryRequest {
    bool sync;                  // +0: answered before the call returns
    KLNLibrary* library;        // +8
    uint32_t options;           // +16: low half of the caller's options
    uint64_t reserved;          // +24: 0
    KLNData* driverKeyData;     // +32: the serialised dynamic-library key
    bool useKIRNTInterfaces;    // +40
};
static_assert(sizeof(KLNCompileLibraryRequest) == 48);
static_assert(offsetof(KLNCompileLibraryRequest, driverKeyData) == 32);
static_assert(offsetof(KLNCompileLibraryRequest, useKIRNTInterfaces) == 40);

// The answer to a request without a function. The pointers are borrowed for the duration of the handler
// call; a handler that keeps anything retains or copies it.
struct KLNCompiledRequestReply {
    int64_t error;             // +0, a KLNCompilerError
    const char* errorMessage;  // +8, null when none
    uint64_t reserved16;       // +16
    KLNData* compiledObject;   // +24
    KLNData* reflectionData;   // +32, null unless the compiler sent reflection data
};

// The answer to a function request; borrowed like the record above.
struct KLNBinaryRequestReply {
    int64_t error;                       // +0
    const char* errorMessage;            // +8
    uint64_t reserved16;                 // +16
    KLNData* compiledObject;             // +24
    uint64_t reserved32;                 // +32
    KLNData* reflectionData;             // +40
    uint64_t reserved48[4];              // +48
    KLNData* driverStatistics;           // +80
    KLNData* compilerServiceStatistics;  // +88
    uint64_t reserved96;                 // +96
    KLNData* debugInstrumentationData;   // +104
    KLNData* pipelineArchiverId;         // +112
};

static_assert(offsetof(KLNCompiledRequestReply, compiledObject) == 24);
static_assert(offsetof(KLNBinaryRequestReply, compiledObject) == 24);
static_assert(offsetof(KLNBinaryRequestReply, reflectionData) == 40);
static_assert(offsetof(KLNBinaryRequestReply, driverStatistics) == 80);
static_assert(offsetof(KLNBinaryRequestReply, compilerServiceStatistics) == 88);
static_assert(offsetof(KLNBinaryRequestReply, debugInstrumentationData) == 104);
static_assert(offsetof(KLNBinaryRequestReply, pipelineArchiverId) == 112);

// The framework's compiler object: carries requests to the compiler service and calls each handler
// exactly once, on the calling thread before returning for a synchronous request, later on another
// thread otherwise. Handlers may be called on any thread.
class KLNCompiler final : public KLNObject {
public:
    using CompiledHandler = std::function<void(const KLNCompiledRequestReply&)>;
    using BinaryHandler = std::function<void(const KLNBinaryRequestReply&)>;
    // (reflection data or null, error, message or null).
    using ReflectionHandler = std::function<void(KLNData*, int64_t, const char*)>;

    explicit KLNCompiler(Ref<TarnCompilerCoreService> service);

    static KLNCompiler* alloc();
    // The compiler object a driver makes for its device: the target data (copied), the 32-byte cache
    // identity, the path of the compiler plug-in to load, the device (not retained), compiler flags and
    // the feature profile to fall back on. Consumes the allocation's reference: nullptr (the object
    // released) when the plug-in cannot be loaded.
    KLNCompiler* initWithTargetData_cacheUUID_pluginPath_device_compilerFlags_fallbackDeviceFeatureProfile(
        const KLNData* targetData, const uint8_t* cacheUUID, const std::string& pluginPath, KLNDevice* device,
        uint32_t compilerFlags, uint32_t fallbackDeviceFeatureProfile);
    // What the initialiser was given.
    const std::vector<uint8_t>& targetData() const { return _targetData; }
    const std::array<uint8_t, 32>& cacheUUID() const { return _cacheUUID; }
    const std::string& pluginPath() const { return _pluginPath; }
    KLNDevice* device() const { return _device; }
    uint32_t compilerFlags() const { return _compilerFlags; }
    uint32_t fallbackDeviceFeatureProfile() const { return _fallbackDeviceFeatureProfile; }

    void compileFunctionRequest_compilerTask_completionHandler(KLNCompileFunctionRequestData* request,
                                                               KLN4CompilerTask* task, BinaryHandler handler);
    void compileRequest_pipelineCache_sync_completionHandler(KLNData* keyData, KLNPipelineCache* cache, bool sync,
                                                             CompiledHandler handler);
    void compileRequest_binaryArchives_failOnBinaryArchiveMiss_pipelineCache_sync_completionHandler(
        KLNData* keyData, const std::vector<Ref<KLNBinaryArchive>>& archives, bool failOnBinaryArchiveMiss,
        KLNPipelineCache* cache, bool sync, CompiledHandler handler);
    void reflectionWithFunction_options_sync_completionHandler(KLNFunction* function, uint64_t options, bool sync,
                                                               ReflectionHandler handler);
    // Compiles a library into a dynamic library binary; the reply has the function reply's layout (error,
    // message, compiled object, debug instrumentation data).
    void compileLibraryRequest_compilerTask_completionHandler(KLNCompileLibraryRequest request, KLN4CompilerTask* task,
                                                              BinaryHandler handler);

    TarnCompilerCoreService* service() const { return _service.get(); }

private:
    ~KLNCompiler() override;
    Ref<TarnCompilerCoreService> _service;
    std::vector<uint8_t> _targetData;
    std::array<uint8_t, 32> _cacheUUID{};
    std::string _pluginPath;
    KLNDevice* _device = nullptr;
    uint32_t _compilerFlags = 0;
    uint32_t _fallbackDeviceFeatureProfile = 0;
};
