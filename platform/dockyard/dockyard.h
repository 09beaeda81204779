// The kernel service of the GPU (stand-in): services published on ports, connections, structure and
// asynchronous scalar method calls by selector, notification ports, and full control for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/dockyard/records.h"
#include "platform/kiln/object.h"

class SysDispatchQueue;

using DockyardReturn = int32_t;
using DockyardPort = uint32_t;

enum : DockyardReturn {
    kDockyardSuccess = 0,
    kDockyardReturnError = static_cast<DockyardReturn>(0xDC000001),
    kDockyardReturnNoMemory = static_cast<DockyardReturn>(0xDC000002),
    kDockyardReturnNoDevice = static_cast<DockyardReturn>(0xDC000003),
    kDockyardReturnBadArgument = static_cast<DockyardReturn>(0xDC000004),
    kDockyardReturnUnsupported = static_cast<DockyardReturn>(0xDC000005),
    kDockyardReturnNotReady = static_cast<DockyardReturn>(0xDC000006),
    kDockyardReturnTimeout = static_cast<DockyardReturn>(0xDC000007),
    kDockyardReturnNotFound = static_cast<DockyardReturn>(0xDC000008),
    // The caller lacks the right to the operation.
    kDockyardReturnNotPrivileged = static_cast<DockyardReturn>(0xE00002C1),
    // Another client holds the resource in a state that excludes the request.
    kDockyardReturnExclusiveAccess = static_cast<DockyardReturn>(0xE00002C5),
};

// The system text of a return code.
const char* DockyardErrorString(DockyardReturn code);

// Callback registered through an asynchronous scalar call: reference word 1 holds it, word 2 its
// context. Notifications carry a type and a value.
using DockyardAsyncCallback = void (*)(void* context, DockyardReturn result, uint64_t type, uint64_t value);
inline constexpr uint32_t kDockyardAsyncReferenceCount = 3;

// Kernel-side record sizes and selectors of the GPU service.
enum : uint32_t {
    kDockyardSelectorDeviceConfig = 256,
    kDockyardSelectorDriverInfo = 258,
    kDockyardSelectorProfileControl = 261,
    kDockyardSelectorRegisterNotifications = 263,
    kDockyardSelectorConsistentPerfState = 265,
    kDockyardSelectorCreateDeadlineProfile = 267,
    kDockyardSelectorReleaseDeadlineProfile = 268,
    kDockyardSelectorPerformanceState = 269,
};

class DockyardConnection;

// ---- kernel command streams ----------------------------------------------------------------------

// A kernel command stream is a run of records, each starting with its u32 type and its u32 size in
// bytes (header included); the next record starts at the record's start plus its size.
struct DockyardCommandRecord {
    uint32_t type;
    uint32_t size;
    size_t offset;  // from the start of the stream
};
inline constexpr uint32_t kDockyardCommandRecordHeaderSize = 8;

// Walks a stream. Refused (kDockyardReturnBadArgument, `records` holding the records before the fault
// and `faultOffset` its offset) when a record's size is below the header or runs past the end.
DockyardReturn DockyardWalkCommandStream(std::span<const uint8_t> stream, std::vector<DockyardCommandRecord>* records,
                                         size_t* faultOffset = nullptr);

// One command buffer handed to the kernel, as kept for inspection.
struct DockyardSubmission {
    enum class State { Pending, Completed, Faulted };
    uint64_t id = 0;
    std::vector<uint8_t> stream;  // a copy of the kernel command stream
    std::vector<DockyardCommandRecord> records;
    std::vector<uint32_t> kernelIds;  // the allocations the work uses
    State state = State::Pending;
    DockyardReturn status = kDockyardSuccess;

    // The bytes of a record (header included).
    std::span<const uint8_t> recordBytes(const DockyardCommandRecord& r) const
    {
        return std::span<const uint8_t>(stream).subspan(r.offset, r.size);
    }
};

// Called once when a submission completes or faults, on the thread that completes it.
using DockyardSubmissionHandler = std::function<void(uint64_t submissionId, DockyardReturn status)>;

// ---- kernel allocations and resource groups --------------------------------------------------------

// The kernel's description of one allocation; the driver reads the u32 at byte 52 through the
// allocation record (64 there: the kernel placed the allocation's metadata itself).
struct DockyardAllocationDescriptionLayout {
    static constexpr size_t kSize = 64;
    static constexpr uint32_t kMetadataPlacedByKernel = 64;
#define DOCKYARD_ALLOCATION_DESCRIPTION_FIELDS(F) \
    F(kernelId, 0, 0, 32)                         \
    F(length, 8, 0, 64)                           \
    F(placementFlags, 52, 0, 32)
    SYS_RECORD_FIELDS(DOCKYARD_ALLOCATION_DESCRIPTION_FIELDS)
#undef DOCKYARD_ALLOCATION_DESCRIPTION_FIELDS
};
using DockyardAllocationDescription = SysRecord<DockyardAllocationDescriptionLayout>;

struct DockyardKernelAllocation {
    uint32_t kernelId = 0;  // 0: none
    uint64_t handle = 0;    // what removals name
    DockyardAllocationDescription* description = nullptr;  // lives until the allocation is freed
};

// The kernel side of the GPU service. Its records, failures and notifications are set by tests.
class DockyardKernelService final : public KLNObject {
public:
    struct Call {
        uint32_t selector;
        bool async;
        std::vector<uint8_t> input;
        size_t outputCapacity;
    };
    using StructHandler = std::function<DockyardReturn(const uint8_t* input, size_t inputSize, uint8_t* output,
                                                       size_t* outputSize)>;

    // A service answering like a healthy GPU kernel driver (release build, one die of 8 cores). It
    // keeps the GPU's performance state (selector 269: one level held at a time; another level is
    // refused with kDockyardReturnExclusiveAccess while one is held), the consistent performance
    // state (265: mode, level, the was-consistent record; mapping table 0, 1, 2) and deadline profiles
    // (267 numbers them from 1; 268 refuses an identifier it did not hand out).
    static Ref<DockyardKernelService> create();

    // The performance-state level the kernel holds for its clients (-1: none).
    int performanceStateLevel() const;
    size_t liveDeadlineProfileCount() const;

    // Replies of structure methods: the output bytes (copied up to the caller's output size).
    void setStructReply(uint32_t selector, std::vector<uint8_t> reply);
    std::vector<uint8_t> structReply(uint32_t selector) const;
    // A handler replaces the stored reply for a selector.
    void setStructHandler(uint32_t selector, StructHandler handler);
    // Fault injection: calls of the selector return code (0 clears it).
    void failSelector(uint32_t selector, DockyardReturn code);
    void failOpen(DockyardReturn code);

    // Every call made so far, in order.
    std::vector<Call> calls() const;
    size_t callCount(uint32_t selector) const;
    void clearCalls();

    // Delivers a notification to every live registration on its notification port's queue and waits
    // until the callbacks ran. Returns the number of callbacks run.
    size_t deliverNotification(uint64_t type, uint64_t value, DockyardReturn result = kDockyardSuccess);
    size_t liveRegistrationCount() const;

    // Kernel allocations: every GPU memory allocation of a client has an identifier (never 0) and a
    // handle; the kernel drops a freed allocation from every resource group that held it.
    DockyardKernelAllocation registerAllocation(uint64_t length);
    void unregisterAllocation(uint32_t kernelId);
    bool allocationIsLive(uint32_t kernelId) const;
    size_t liveAllocationCount() const;

    // Resource groups (identifiers never 0). Adds allocations by identifier and removes them by handle;
    // an allocation added n times stays resident until removed n times. All-or-nothing: an identifier
    // the kernel does not know, or a handle that is not resident in the group, fails the whole call.
    uint64_t createResourceGroup();
    void destroyResourceGroup(uint64_t group);
    DockyardReturn updateResourceGroup(uint64_t group, std::span<const uint32_t> added, std::span<const uint64_t> removed);
    // Tests: the resident identifiers of a group with their counts, and a failure for the next update.
    std::map<uint32_t, uint32_t> resourceGroupResidentCounts(uint64_t group) const;
    void failNextResourceGroupUpdate(DockyardReturn code);

    // The submission sink. Copies the stream, checks its records and that every allocation the work
    // uses is live, and keeps it. A refused submission is not kept and its handler never runs.
    DockyardReturn submit(std::span<const uint8_t> stream, std::span<const uint32_t> kernelIds,
                          DockyardSubmissionHandler handler, uint64_t* submissionId = nullptr);
    std::vector<DockyardSubmission> submissions() const;
    std::optional<DockyardSubmission> submission(uint64_t id) const;
    void clearSubmissions();
    // Tests finish pending work: each runs the submission's handler once. False when the submission is
    // unknown or no longer pending.
    bool completeSubmission(uint64_t id);
    bool faultSubmission(uint64_t id, DockyardReturn code);
    // Tests: the next submission is refused with this code (0 clears it).
    void failNextSubmission(DockyardReturn code);
    // Tests: runs on the submitting thread once a submission was kept, before submit returns, as when
    // the work finishes before the submitter gets on (nullptr clears it).
    void setSubmittedHookForTesting(std::function<void(uint64_t submissionId)> hook);

    // Used by connections.
    DockyardReturn openConnection();
    DockyardReturn callStruct(uint32_t selector, const void* input, size_t inputSize, void* output, size_t* outputSize);
    DockyardReturn callAsyncScalar(uint32_t selector, DockyardPort wakePort, const uint64_t* reference,
                                   uint32_t referenceCount, const uint64_t* input, uint32_t inputCount);

private:
    DockyardKernelService();
    struct Registration {
        DockyardPort port;
        DockyardAsyncCallback callback;
        void* context;
    };
    mutable std::mutex _lock;
    std::map<uint32_t, std::vector<uint8_t>> _replies;
    std::map<uint32_t, StructHandler> _handlers;
    std::map<uint32_t, DockyardReturn> _failures;
    DockyardReturn _openFailure = kDockyardSuccess;
    std::vector<Call> _calls;
    std::vector<Registration> _registrations;

    // The GPU state the default handlers keep (their own lock: handlers run outside _lock).
    struct PerformanceState {
        mutable std::mutex lock;
        int heldLevel = -1;
        bool consistentMode = false;
        uint8_t consistentLevel = 0;
        bool wasConsistent = true;
        uint32_t nextProfileId = 1;
        std::map<uint32_t, uint32_t> profiles;  // identifier -> execution size
    };
    std::shared_ptr<PerformanceState> _performance = std::make_shared<PerformanceState>();
    void installPerformanceHandlers();

    struct AllocationEntry {
        uint64_t handle;
        std::unique_ptr<DockyardAllocationDescription> description;
    };
    uint32_t _nextKernelId = 1;
    std::map<uint32_t, AllocationEntry> _allocations;
    uint64_t _nextGroupId = 1;
    std::map<uint64_t, std::map<uint32_t, uint32_t>> _groups;  // group -> identifier -> times added
    DockyardReturn _failNextGroupUpdate = kDockyardSuccess;

    struct PendingSubmission {
        DockyardSubmission submission;
        DockyardSubmissionHandler handler;
    };
    uint64_t _nextSubmissionId = 1;
    std::vector<PendingSubmission> _submissions;
    DockyardReturn _failNextSubmission = kDockyardSuccess;
    std::function<void(uint64_t)> _submittedHook;
    bool finishSubmission(uint64_t id, DockyardSubmission::State state, DockyardReturn code);
};

// Publishes a service on a new port (the accelerator port handed to device initialisers).
DockyardPort DockyardPublishService(DockyardKernelService* service);
void DockyardUnpublishService(DockyardPort port);

// A client connection to a published service.
class DockyardConnection final : public KLNObject {
public:
    DockyardKernelService* service() const { return _service.get(); }
    explicit DockyardConnection(Ref<DockyardKernelService> service) : _service(std::move(service)) {}

private:
    Ref<DockyardKernelService> _service;
};

DockyardReturn DockyardServiceOpen(DockyardPort port, Ref<DockyardConnection>* connection);
// Structure method: input bytes in, at most *outputSize bytes out; *outputSize receives the count.
DockyardReturn DockyardConnectCallStructMethod(DockyardConnection* connection, uint32_t selector, const void* input,
                                               size_t inputSize, void* output, size_t* outputSize);
// Asynchronous scalar method: reference[1] is the callback, reference[2] its context; notifications
// arrive through wakePort's notification port.
DockyardReturn DockyardConnectCallAsyncScalarMethod(DockyardConnection* connection, uint32_t selector,
                                                    DockyardPort wakePort, const uint64_t* reference,
                                                    uint32_t referenceCount, const uint64_t* input,
                                                    uint32_t inputCount);

// Notification ports deliver on a dispatch queue.
struct DockyardNotificationPort;
inline constexpr DockyardPort kDockyardMasterPortDefault = 0;
DockyardNotificationPort* DockyardNotificationPortCreate(DockyardPort masterPort);
void DockyardNotificationPortSetDispatchQueue(DockyardNotificationPort* port, SysDispatchQueue* queue);
DockyardPort DockyardNotificationPortGetPort(DockyardNotificationPort* port);
void DockyardNotificationPortDestroy(DockyardNotificationPort* port);
// Tests: make the next creations fail, and count live ports.
void DockyardSetNotificationPortCreationFailsForTesting(bool fails);
size_t DockyardLiveNotificationPortCount();
