// The stand-in of the external shader compiler. It answers the framework compiler object's requests
// with real object images (sections, symbols, relocations and FlatBuffers metadata, see object_image.h
// and metadata_schema.h). What it compiles comes from the request's driver key data: the key's stream
// token selects a canned program that tests register (code bytes they build themselves); tokens without
// one get a small filler program. Tests read back every request it received and inject faults.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/compiler_service/object_image.h"
#include "platform/kiln/compiler.h"

// A key stream as the compiler reads it: head word 0x100 | token, records (header word = stream length
// in words through the record << 8 | tag, payload, padding), end word 0x60.
struct TKCKeyStream {
    struct Record {
        uint8_t tag;
        std::vector<uint32_t> payload;  // the words after the header, padding included
    };
    uint8_t token = 0;
    std::vector<Record> records;
};
// Nothing when the bytes are not a well-formed key stream.
std::optional<TKCKeyStream> TKCParseKeyStream(std::span<const uint8_t> bytes);

// What the compiler makes for one key token.
struct TKCCannedProgram {
    std::string entryName;                // the entry symbol; empty: the function's name, else "main"
    std::vector<uint8_t> code;            // "__CODE,__text"
    std::vector<uint8_t> constants;       // "__CODE,__const", left out when empty
    std::vector<uint8_t> strings;         // "__CODE,__cstring", left out when empty
    std::vector<uint8_t> data;            // "__DATA,__data", left out when empty
    uint64_t commonBytes = 0;             // "__DATA,__common" (zero-fill), left out when 0
    std::vector<uint64_t> codeRelocations;  // raw relocation entries of the code section

    // Figures of the function's program table.
    uint32_t temporaryRegisters = 8;
    uint32_t spillBytes = 0;
    bool largeStack = false;
    uint32_t interfaceRegisters = 0;
    uint32_t perInvocationSizeA = 0;
    uint32_t perInvocationSizeB = 0;
    uint64_t resourceMasks[5] = {};

    // Link metadata ("__GPU_LD_MD") and architecture link metadata ("__GPU_ARCH_LD_MD").
    bool withLinkMetadata = true;
    uint32_t moduleId = 0;
    uint32_t imageblockBytesPerThread = 0;
    bool imageblockFlag = false;

    // Sections appended after the standard ones (statistics, remarks, a second metadata section...).
    std::vector<TKCImage::ObjectImageWriter::Section> extraSections;

    // Function requests get a reply container instead: one nested reply per function of the request (the
    // function, then its visible and private visible functions), each named by its function's name.
    bool replyArray = false;
};

// A fault the next compile request meets (faults are taken in injection order, one per compile request;
// reflection requests always succeed).
struct TKCCompileFault {
    int64_t error = KLNCompilerErrorNoError;  // reported error code
    std::optional<std::string> message;       // reported with the error (or as a warning)
    bool noObject = false;                    // success without a compiled object
    bool badMagic = false;                    // an object whose magic is wrong
    bool missingCode = false;                 // an object without its "__CODE" section
    std::optional<uint32_t> spillBytes;       // an oversized stack figure in the metadata
    uint64_t asyncDelayNs = 0;                // an asynchronous answer waits this long first
};

class TarnCompilerCoreService final : public KLNObject {
public:
    enum class RequestKind { Function, Driver, DriverWithArchives, Reflection };

    // One request as the service received it.
    struct ReceivedRequest {
        RequestKind kind;
        Ref<KLNCompileFunctionRequestData> request;  // function requests
        Ref<KLN4CompilerTask> task;
        Ref<KLNData> keyData;                        // the request's driver key data
        std::vector<Ref<KLNBinaryArchive>> archives;
        bool failOnBinaryArchiveMiss = false;
        Ref<KLNPipelineCache> pipelineCache;
        bool sync = false;
        Ref<KLNFunction> function;                   // reflection requests
        uint64_t options = 0;                        // reflection requests
        std::thread::id thread;                      // the thread that sent it
    };

    static Ref<TarnCompilerCoreService> create();
    // The process's compiler service, for compiler objects made by devices; never released. Tests that
    // inject faults or read requests make their own with create().
    static TarnCompilerCoreService* shared();

    void registerProgram(uint8_t token, TKCCannedProgram program);
    void injectFault(TKCCompileFault fault);
    // The latest requests received (at most 4096), oldest first.
    std::vector<ReceivedRequest> receivedRequests() const;
    void clearReceivedRequests();

    // The reply image the service builds for a program (tests check the format through it).
    static std::vector<uint8_t> buildReplyImage(const TKCCannedProgram& program, const std::string& functionName,
                                                const TKCCompileFault& fault, std::span<const uint8_t> keyData);
    static std::vector<uint8_t> buildReplyArrayImage(const TKCCannedProgram& program,
                                                     const std::vector<std::string>& functionNames,
                                                     const TKCCompileFault& fault, std::span<const uint8_t> keyData);

    // Entry points of the framework's compiler object.
    void compileFunction(Ref<KLNCompileFunctionRequestData> request, Ref<KLN4CompilerTask> task,
                         KLNCompiler::BinaryHandler handler);
    void compileDriverProgram(Ref<KLNData> keyData, std::vector<Ref<KLNBinaryArchive>> archives, bool withArchives,
                              bool failOnBinaryArchiveMiss, Ref<KLNPipelineCache> cache, bool sync,
                              KLNCompiler::CompiledHandler handler);
    void reflect(Ref<KLNFunction> function, uint64_t options, bool sync, KLNCompiler::ReflectionHandler handler);

private:
    TarnCompilerCoreService() = default;
    ~TarnCompilerCoreService() override = default;

    TKCCompileFault takeFault();
    TKCCannedProgram programFor(std::span<const uint8_t> keyData, bool& wellFormed) const;
    // Runs `answer` on the calling thread (sync) or later on the default global queue.
    void deliver(bool sync, uint64_t delayNs, std::function<void()> answer);

    mutable std::mutex _lock;
    std::map<uint8_t, TKCCannedProgram> _programs;
    std::deque<TKCCompileFault> _faults;
    std::deque<ReceivedRequest> _received;
    void record(ReceivedRequest request);
};
