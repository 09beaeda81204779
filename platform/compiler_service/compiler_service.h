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

#include "platform/compiler_service/metadata_schema.h"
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

// A FlatBuffers table of the compiler's metadata given field by field (field numbers as in
// metadata_schema.h). Fields given here replace the ones the service writes by default.
struct TKCTableFields {
    std::map<unsigned, uint8_t> u8;
    std::map<unsigned, int8_t> i8;
    std::map<unsigned, uint16_t> u16;
    std::map<unsigned, int32_t> i32;
    std::map<unsigned, uint32_t> u32;
    std::map<unsigned, uint64_t> u64;
    std::map<unsigned, bool> flags;
    std::map<unsigned, std::vector<uint8_t>> u8Vectors;
    std::map<unsigned, std::vector<uint32_t>> u32Vectors;
    std::map<unsigned, std::vector<uint64_t>> u64Vectors;
    std::map<unsigned, std::string> strings;
    // Vectors of tables, written in order (the binding table's binding lists, for instance).
    std::map<unsigned, std::vector<TKCTableFields>> tableVectors;
};

// A function's metadata buffer ("<name>@md"): its program table and its function table.
struct TKCFunctionMetadata {
    TKCTableFields program;
    TKCTableFields function;
};

// A symbol of a linkable module besides its entry.
struct TKCLinkSymbol {
    std::string name;
    // The slot of the section defining it ("__CODE", "__CODE_CONST", "__CODE_CSTRING", "__DATA",
    // "__DATA_COMMON"); empty: an undefined symbol (an import).
    std::string slot;
    uint64_t offset = 0;            // inside its section
    bool privateExternal = false;
    std::optional<TKCFunctionMetadata> metadata;  // written as "<name>@md"
};

// A relocation entry, with its symbol or target given by name.
struct TKCLinkRelocation {
    std::string section;       // the section holding the entry: "__CODE", "__DATA" or "__GPU_METADATA"
    int64_t address = 0;       // in that section; metadata entries count from the relocation origin
    uint8_t type = 0;          // 0 to 15
    bool pcRelative = false;
    std::string symbol;        // external: the symbol's name (the entry, a link symbol or an import)
    std::string targetSlot;    // not external: the slot name of the target section
    std::optional<uint32_t> symbolNumber;  // written instead of the one the names give
};

// What makes a reply a linkable module: symbols, relocations in every section, and link metadata.
struct TKCLinkModule {
    std::vector<TKCLinkSymbol> symbols;
    std::vector<TKCLinkRelocation> relocations;
    std::vector<std::pair<std::string, uint32_t>> moduleDataSymbols;  // module link table field 22
    std::vector<std::pair<uint64_t, uint64_t>> constantSamplers;      // the two keys of each; field 3
    std::vector<std::string> visibleFunctions;                        // field 40
    std::vector<uint64_t> visibleFunctionOffsets;  // their code offsets (field 1 of each), when given
    std::optional<std::vector<std::string>> listedFunctions;          // link metadata root field 11
    TKCTableFields moduleLink;     // further module link table fields
    TKCFunctionMetadata entry;     // further fields of the entry's metadata
    // Metadata buffers of names without a defining symbol here ("<name>" is the metadata symbol's name).
    std::vector<std::pair<std::string, TKCFunctionMetadata>> metadataOnly;
    // Zero words (4 bytes each) of the module program table's constant data (field 13, a byte vector
    // whose first byte is the relocation origin), used when the program table gives no constant data of
    // its own (`u8Vectors` field 13); without either, nothing is written in field 13.
    std::optional<uint32_t> relocationOriginWords = 0;
};

// ---- Fragment stage tables (fragment and tile shaders)
// A table with child tables by field (written before the table itself). A child is a field number
// (`first`) and its table (`second`); it is a struct of its own because a pair of an incomplete type
// cannot be instantiated inside the table that holds it.
struct TKCNestedChild;
struct TKCNestedTable {
    TKCTableFields fields;
    std::vector<TKCNestedChild> children;
};
struct TKCNestedChild {
    unsigned first = 0;
    TKCNestedTable second;
};
// The tables a fragment reply carries (field numbers in metadata_schema.h). Each present member is
// written; the defaults are the tables a fragment compile always has, empty.
struct TKCFragmentTables {
    // "__GPU_METADATA" root field 2 (FragmentShaderInfo); its records (the first iteration list) are
    // `fields.tableVectors[2]`, an empty vector by default.
    std::optional<TKCNestedTable> shaderInfo = TKCNestedTable{{.tableVectors = {{2, {}}}}, {}};
    // "__GPU_LD_MD" root field 2 (Pass).
    std::optional<TKCNestedTable> pass = TKCNestedTable{};
    // "__GPU_LD_MD" root field 5 (FragmentLoad): order map `u32Vectors[2]`, outputs `tableVectors[3]`.
    std::optional<TKCNestedTable> fragmentLoad = TKCNestedTable{};
    // "__GPU_ARCH_LD_MD" root field 1 (ArchFragment); its ExplicitLIBInfo is child 2.
    std::optional<TKCNestedTable> archFragment = TKCNestedTable{};
    // "__GPU_METADATA_2" root field 0 (SecondIterations; the second list is `fields.tableVectors[2]`),
    // written with `secondaryMetadataRoot`'s fields; none by default.
    std::optional<TKCNestedTable> secondIterations;
};
// The key token of fragment programs: its programs carry the fragment tables unless they say otherwise.
inline constexpr uint8_t kTKCFragmentProgramToken = 4;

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

    // Driver-program fields of the module program table (argument list, vertex state and the rest of
    // the fields named in metadata_schema.h); the argument list entries are written in order.
    // The binding table is this table: its area sizes (fields 3, 5, 7, 9) and binding lists (fields 4, 6, 8,
    // 10, 12 as `tableVectors`, each binding a table of TKCMetadata::Binding, SpecialBinding or
    // ConstantSamplerBinding fields), the constant-sampler area size (11), the constant data (13, as
    // `u8Vectors`), the constant-calculation records (26, TKCMetadata::ConstantCalculation); without
    // `withBindingTable` the metadata root has no program table.
    TKCTableFields moduleProgram;
    bool withBindingTable = true;
    // The state-load entries (field 2), each a table of TKCMetadata::StateLoadEntry fields.
    std::vector<TKCTableFields> arguments;

    // Link metadata ("__GPU_LD_MD") and architecture link metadata ("__GPU_ARCH_LD_MD"; unset: written
    // with the link metadata).
    bool withLinkMetadata = true;
    std::optional<bool> withArchLinkMetadata;
    // Entries of the stateless-library mask vector (table at link-metadata root field 11, field 1).
    std::optional<std::vector<TKCTableFields>> statelessMasks;
    // The stage table (link-metadata root field 1) of vertex programs: its varying-count table and its
    // vertex outputs; no stage table when neither is given.
    std::optional<TKCTableFields> stageVaryings;
    std::optional<std::vector<TKCTableFields>> vertexOutputs;
    // Further fields of the stage table (its words 3 and 4, for instance); a stage table is written when set.
    std::optional<TKCTableFields> stageTable;
    // ---- Vertex stage: further child tables of the stage table by field (7: the second varying
    // sub-table, which is also the output summary; a stage table is written when any is given), and the
    // varyings table (link metadata root field 4, TKCMetadata::Varyings), written when set.
    std::map<unsigned, TKCTableFields> stageTables;
    std::optional<TKCTableFields> vertexVaryings;
    // ---- end of the vertex stage block
    // The root of a second backend-metadata section "__GPU_METADATA_2" (TKCMetadata::SecondaryRoot),
    // written when set.
    std::optional<TKCTableFields> secondaryMetadataRoot;
    uint32_t moduleId = 0;
    // Root fields of the link metadata: the post-tessellation record (field 6) and the mesh-form marker
    // (field 9: the mesh table, see `meshTable` below).
    std::optional<TKCTableFields> postTessellation;
    bool meshForm = false;
    // "__GPU_STATS_MD": the compile's host time-base ticks (root field 0) and the tick counts of the
    // compile phases (root field 2); the section is left out when neither is given.
    std::optional<uint64_t> compileTicks;
    std::vector<uint64_t> compilePhaseTicks;
    // Vectors of tables of the module program table and of the module link table, by field (written
    // after the fields the service sets itself, replacing a vector of the same field).
    std::map<unsigned, std::vector<TKCTableFields>> moduleProgramTables;
    std::map<unsigned, std::vector<TKCTableFields>> moduleLinkTables;
    // "__GPU_STATS,__counters": the counters table (the section's root), written when set.
    std::optional<TKCTableFields> counters;
    // "__GPU_STATS,__telemetry": names (root field 0) and values (root field 1), written when given.
    std::optional<std::vector<std::pair<std::string, uint32_t>>> telemetry;
    // "__GPU_REMARKS_MD": the remarks bytes, written when set.
    std::optional<std::string> remarks;
    uint32_t imageblockBytesPerThread = 0;
    bool imageblockFlag = false;
    // Further fields of the architecture limits table (root field 0), merged over the two above.
    std::optional<TKCTableFields> archLimits;
    // The tile table of the architecture link metadata (root field 2), written when set.
    std::optional<TKCTableFields> archTile;

    // Sections appended after the standard ones (statistics, remarks, a second metadata section...).
    std::vector<TKCImage::ObjectImageWriter::Section> extraSections;

    // Function requests get a reply container instead: one nested reply per function of the request (the
    // function, then its visible and private visible functions, then the members of its visible-function
    // groups, in group-name order, that were not named before), each named by its function's name.
    bool replyArray = false;

    // Symbols, relocations and link metadata of a linkable module (libraries, programs with imports).
    TKCLinkModule link;

    // Intersection metadata (root field 7 of the backend metadata), written when set. Requests of an
    // intersection function, and the entries of intersection functions in a stage's reply array, are
    // reply arrays of `intersectionVariants` replies (one per variant, named "<function>.<i>").
    std::optional<TKCTableFields> intersection;
    uint32_t intersectionVariants = 1;
    // A stage's reply array leaves the stage function itself out.
    bool omitStageReply = false;

    // The stage table of the backend metadata (root field 3), and the compute and object load stage
    // tables of the link metadata (root fields 3 and 8), each written when set. The object table's child
    // tables (fields 0 and 1, threadgroup sizes) are given by field.
    std::optional<TKCTableFields> backendStage;
    std::optional<TKCTableFields> computeLoadStage;
    std::optional<TKCTableFields> objectLoadStage;
    std::map<unsigned, TKCTableFields> objectLoadStageTables;

    // ---- Mesh stage
    // The mesh table (link-metadata root field 9, TKCMetadata::Mesh), written when set or when
    // `meshForm` is: its fields, and its child tables by field (0 the dimensions, 10 and 11 the counter
    // sets; by default all three, empty). A test that erases one writes a mesh table without it.
    std::optional<TKCTableFields> meshTable;
    std::map<unsigned, TKCTableFields> meshTableTables{{TKCMetadata::Mesh::kDimensions, {}},
                                                       {TKCMetadata::Mesh::kCountersA, {}},
                                                       {TKCMetadata::Mesh::kCountersB, {}}};
    // A mesh function's reply has the mesh table even without `meshForm`; this leaves it out.
    bool withoutMeshTable = false;

    // ---- Fragment stage tables
    // Written when set. Programs compiled for the fragment key token without them get the default
    // tables (`withFragmentTables` false: none).
    std::optional<TKCFragmentTables> fragmentTables;
    bool withFragmentTables = true;
};

// The driver's BVH builder kernels: key token 24, one key word whose bits 0-29 are the kernel index
// (0 to 182). Unless a test registers a program for the token, each index compiles into its own canned
// kernel, whose first code word is 0xB0000000 | index.
inline constexpr uint8_t kTKCBVHBuilderToken = 24;
inline constexpr uint32_t kTKCBVHBuilderKernelCount = 183;
TKCCannedProgram TKCBVHBuilderKernel(uint32_t kernelIndex);

// ---- driver kernels of compute passes ----
// The driver's own compute kernels by key token: 40 the threadgroup-size optimisation kernel, 41 the
// progress-marker kernel, 42 the control-flow predicate program, 22 and 23 the indirect-execution range
// and patch programs. Unless a test registers a program for the token, each compiles into its canned
// kernel, whose first code word is 0xD0000000 | token, taking up to 1024 threads per threadgroup. The
// progress-marker kernel runs a single thread and the range and patch programs launch narrower groups:
// their threadgroups need not be whole groups of 32 threads.
inline constexpr uint8_t kTKCDriverComputeKernelTokens[] = {22, 23, 40, 41, 42};
inline constexpr uint8_t kTKCProgressMarkerKernelToken = 41;
inline constexpr uint32_t kTKCDriverComputeKernelCodeTag = 0xD0000000u;
inline constexpr uint32_t kTKCDriverComputeKernelMaxThreads = 1024;
bool TKCIsDriverComputeKernelToken(uint8_t token);
TKCCannedProgram TKCDriverComputeKernel(uint8_t token);
// ---- end of the driver kernels ----

// A fault the next compile request meets (faults are taken in injection order, one per compile request;
// reflection requests always succeed).
struct TKCCompileFault {
    int64_t error = KLNCompilerErrorNoError;  // reported error code
    std::optional<std::string> message;       // reported with the error (or as a warning)
    bool noObject = false;                    // success without a compiled object
    bool objectWithError = false;             // an error reported together with a compiled object
    bool debugInstrumentation = false;        // the reply carries debug instrumentation data
    bool reflection = false;                  // the reply carries reflection data (driver requests too)
    bool badMagic = false;                    // an object whose magic is wrong
    bool missingCode = false;                 // an object without its "__CODE" section
    std::optional<uint32_t> spillBytes;       // an oversized stack figure in the metadata
    uint64_t asyncDelayNs = 0;                // an asynchronous answer waits this long first
};

// Where the external compiler is installed: its library (the plug-in a compiler object loads) and the
// file of its hash, `tarna_compiler_hash`. By default the directory holding the platform library; tests
// point it elsewhere (nullopt restores the default).
inline constexpr const char* kTarnCompilerCoreLibraryName = "TarnCompilerCore";
inline constexpr const char* kTarnCompilerHashFileName = "tarna_compiler_hash";
std::string TarnCompilerCoreInstallationDirectory();
std::string TarnCompilerCorePluginPath();
void TarnCompilerCoreSetInstallationDirectoryForTesting(std::optional<std::string> directory);
// Whether the system has the compiler's internal diagnostics (its environment then takes part in the
// identity of cached code). Off unless a test switches it on.
bool TarnCompilerCoreHasInternalDiagnostics();
void TarnCompilerCoreSetInternalDiagnosticsForTesting(bool enabled);
// Tests: compiler objects fail to load the plug-in.
bool TarnCompilerCoreLoadFails();
void TarnCompilerCoreSetLoadFailsForTesting(bool fail);

class TarnCompilerCoreService final : public KLNObject {
public:
    enum class RequestKind { Function, Driver, DriverWithArchives, Reflection, Library };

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
        uint64_t options = 0;                        // reflection and library requests
        Ref<KLNLibrary> library;                     // library requests
        bool useKIRNTInterfaces = false;             // library requests
        std::thread::id thread;                      // the thread that sent it
    };

    static Ref<TarnCompilerCoreService> create();
    // The process's compiler service, for compiler objects made by devices; never released. Tests that
    // inject faults or read requests make their own with create().
    static TarnCompilerCoreService* shared();

    void registerProgram(uint8_t token, TKCCannedProgram program);
    // Asynchronous driver-key requests that name no pipeline cache (not precompiled) are answered only
    // after this delay; requests that name one are answered at once.
    void setUncachedDriverAnswerDelay(uint64_t delayNs);
    // While held, those asynchronous answers wait until released (then each is given after its delay), so a
    // test can be sure no selection sees them however slowly its threads run. Blocking requests that wait for
    // a held compile wait until the release.
    void holdUncachedDriverAnswers();
    void releaseHeldDriverAnswers();
    void injectFault(TKCCompileFault fault);
    // The latest requests received (at most 4096), oldest first. The history owns no object that may keep
    // a device alive (functions, libraries, archives, the request itself): those come back while someone
    // else still holds them. A request that is gone comes back as a copy of its plain values with the
    // objects still alive; a function that is gone as a copy of its plain values (name, kind, hash).
    std::vector<ReceivedRequest> receivedRequests() const;
    // Requests of one kind received since the last clear (compiles counted).
    size_t requestCount(RequestKind kind) const;
    void clearReceivedRequests();

    // The reply image the service builds for a program (tests check the format through it).
    static std::vector<uint8_t> buildReplyImage(const TKCCannedProgram& program, const std::string& functionName,
                                                const TKCCompileFault& fault, std::span<const uint8_t> keyData);
    // `intersectionFunctions`: names whose entries are themselves reply arrays of variants of the
    // given program (intersection functions linked as intermediate code).
    static std::vector<uint8_t> buildReplyArrayImage(
        const TKCCannedProgram& program, const std::vector<std::string>& functionNames, const TKCCompileFault& fault,
        std::span<const uint8_t> keyData, const std::map<std::string, TKCCannedProgram>* intersectionFunctions = nullptr);
    // The reply array of an intersection function's variants.
    static std::vector<uint8_t> buildIntersectionVariantsImage(const TKCCannedProgram& program, const std::string& name,
                                                               const TKCCompileFault& fault,
                                                               std::span<const uint8_t> keyData);

    // Entry points of the framework's compiler object.
    void compileFunction(Ref<KLNCompileFunctionRequestData> request, Ref<KLN4CompilerTask> task,
                         KLNCompiler::BinaryHandler handler);
    void compileDriverProgram(Ref<KLNData> keyData, std::vector<Ref<KLNBinaryArchive>> archives, bool withArchives,
                              bool failOnBinaryArchiveMiss, Ref<KLNPipelineCache> cache, bool sync,
                              KLNCompiler::CompiledHandler handler);
    void reflect(Ref<KLNFunction> function, uint64_t options, bool sync, KLNCompiler::ReflectionHandler handler);
    void compileLibrary(const KLNCompileLibraryRequest& request, Ref<KLN4CompilerTask> task,
                        KLNCompiler::BinaryHandler handler);

    // The origin of the metadata relocations of a reply built for `program`: the byte position, in the
    // metadata section, of the first element of the module program table's origin vector.
    static size_t metadataRelocationOrigin(const TKCCannedProgram& program);

private:
    TarnCompilerCoreService() = default;
    ~TarnCompilerCoreService() override = default;

    TKCCompileFault takeFault();
    TKCCannedProgram programFor(std::span<const uint8_t> keyData, bool& wellFormed) const;
    // What intersection functions compile into: the program registered for user intersection keys
    // (token 7), else `fallback`.
    TKCCannedProgram intersectionProgramFor(const TKCCannedProgram& fallback) const;
    // Runs `answer` on the calling thread (sync) or later on the default global queue.
    void deliver(bool sync, uint64_t delayNs, std::function<void()> answer);

    mutable std::mutex _lock;
    std::map<uint8_t, TKCCannedProgram> _programs;
    std::deque<TKCCompileFault> _faults;
    // A received request as the history keeps it: objects that may own a device held weakly.
    struct StoredRequest {
        RequestKind kind;
        WeakRef<KLNCompileFunctionRequestData> request;
        Ref<KLNCompileFunctionRequestData> plainValues;  // the request's values without its objects
        WeakRef<KLNFunction> requestFunction;
        Ref<KLNFunction> plainRequestFunction;
        WeakRef<KLNBinaryArchive> destinationArchive;
        std::vector<WeakRef<KLNBinaryArchive>> requestArchives;
        std::vector<WeakRef<KLNFunction>> visibleFunctions, privateVisibleFunctions;
        std::map<std::string, std::vector<WeakRef<KLNFunction>>> visibleFunctionGroups;
        Ref<KLN4CompilerTask> task;
        Ref<KLNData> keyData;
        std::vector<WeakRef<KLNBinaryArchive>> archives;
        bool failOnBinaryArchiveMiss = false;
        Ref<KLNPipelineCache> pipelineCache;
        bool sync = false;
        WeakRef<KLNFunction> function;
        Ref<KLNFunction> plainFunction;
        uint64_t options = 0;
        WeakRef<KLNLibrary> library;
        bool useKIRNTInterfaces = false;
        std::thread::id thread;
    };
    static StoredRequest store(const ReceivedRequest& r);
    static ReceivedRequest restore(const StoredRequest& s);
    std::deque<StoredRequest> _received;
    uint64_t _uncachedDriverDelayNs = 0;
    bool _holdUncachedDriverAnswers = false;
    std::vector<std::pair<uint64_t, std::function<void()>>> _heldAnswers;
    void record(ReceivedRequest request);
};
