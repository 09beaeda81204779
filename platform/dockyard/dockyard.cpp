#include "platform/dockyard/dockyard.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "platform/system/dispatch.h"

const char* DockyardErrorString(DockyardReturn code)
{
    switch (code) {
    case kDockyardSuccess: return "(dockyard) success";
    case kDockyardReturnError: return "(dockyard) general error";
    case kDockyardReturnNoMemory: return "(dockyard) memory allocation error";
    case kDockyardReturnNoDevice: return "(dockyard) no such device";
    case kDockyardReturnBadArgument: return "(dockyard) invalid argument";
    case kDockyardReturnUnsupported: return "(dockyard) unsupported function";
    case kDockyardReturnNotReady: return "(dockyard) not ready";
    case kDockyardReturnTimeout: return "(dockyard) timed out";
    case kDockyardReturnNotFound: return "(dockyard) not found";
    case kDockyardReturnNotPrivileged: return "(dockyard) not privileged";
    case kDockyardReturnExclusiveAccess: return "(dockyard) exclusive access and already open";
    default: return "unknown error code";
    }
}

namespace {

struct PortTable {
    std::mutex lock;
    DockyardPort next = 0x1000;
    std::map<DockyardPort, Ref<DockyardKernelService>> services;
    std::map<DockyardPort, DockyardNotificationPort*> notificationPorts;
    bool failNotificationPorts = false;
};

PortTable& ports()
{
    static PortTable* t = new PortTable;  // lives for the process
    return *t;
}


}  // namespace

struct DockyardNotificationPort {
    DockyardPort port;
    Ref<SysDispatchQueue> queue;
};

DockyardKernelService::DockyardKernelService()
{
    // Each kernel service numbers its allocations from its own base, so an identifier handed to the
    // wrong kernel names nothing there.
    static std::atomic<uint32_t> services{0};
    _nextKernelId = 1 + ((services.fetch_add(1) & 0x7FF) << 20);

    DockyardDriverInfoRecord info;
    info.setFeatures("release sorrel");
    _replies[kDockyardSelectorDriverInfo] = std::vector<uint8_t>(info.bytes, info.bytes + sizeof info.bytes);

    // One die of eight shader cores, revision B0.
    using C = DockyardDeviceConfigLayout;
    DockyardDeviceConfigRecord config;
    config.set(C::primaryCoreMaskLow, 0xFF);
    config.set(C::revisionIndex, 3);
    config.set(C::coreCount, 8);
    config.set(C::spillSizing, 1);
    config.set(C::dieCount, 1);
    config.set(C::coresPerDie, 8);
    config.set(C::coreMaskValid, 1);
    _replies[kDockyardSelectorDeviceConfig] = std::vector<uint8_t>(config.bytes, config.bytes + sizeof config.bytes);

    // Profile control: both configurations at trace level 2, no per-core table.
    _handlers[kDockyardSelectorProfileControl] = [](const uint8_t* in, size_t inSize, uint8_t* out, size_t* outSize) {
        using P = DockyardProfileControlLayout;
        DockyardProfileControlRecord reply;
        std::memcpy(reply.bytes, in, std::min(inSize, sizeof reply.bytes));
        reply.set(P::firstTraceLevel, 2);
        reply.set(P::secondTraceLevel, 2);
        size_t n = std::min(*outSize, sizeof reply.bytes);
        std::memcpy(out, reply.bytes, n);
        *outSize = n;
        return kDockyardSuccess;
    };
    installPerformanceHandlers();
}

void DockyardKernelService::installPerformanceHandlers()
{
    // The handlers hold the state, not the service, so a handler copied out of the table stays valid.
    std::shared_ptr<PerformanceState> state = _performance;
    auto copyOut = [](const void* record, size_t size, uint8_t* out, size_t* outSize) {
        const size_t n = std::min(*outSize, size);
        if (n && out) std::memcpy(out, record, n);
        *outSize = n;
    };
    _handlers[kDockyardSelectorPerformanceState] = [state](const uint8_t* in, size_t inSize, uint8_t*, size_t* outSize) {
        using L = DockyardPerformanceStateLayout;
        *outSize = 0;
        if (!in || inSize < L::kSize) return kDockyardReturnBadArgument;
        DockyardPerformanceStateRecord r;
        std::memcpy(r.bytes, in, L::kSize);
        if (r.get(L::operation) != L::kOperationAssert) return kDockyardReturnBadArgument;
        const uint64_t level = r.get(L::level);
        std::lock_guard<std::mutex> g(state->lock);
        if (level == L::kLevelRelease) {
            state->heldLevel = -1;
            return kDockyardSuccess;
        }
        if (level > 2) return kDockyardReturnBadArgument;
        if (state->heldLevel >= 0 && state->heldLevel != static_cast<int>(level)) return kDockyardReturnExclusiveAccess;
        state->heldLevel = static_cast<int>(level);
        return kDockyardSuccess;
    };
    _handlers[kDockyardSelectorConsistentPerfState] = [state, copyOut](const uint8_t* in, size_t inSize, uint8_t* out,
                                                                       size_t* outSize) {
        using L = DockyardConsistentPerfStateLayout;
        if (!in || inSize < L::kSize) {
            *outSize = 0;
            return kDockyardReturnBadArgument;
        }
        DockyardConsistentPerfStateRecord r;
        std::memcpy(r.bytes, in, L::kSize);
        const uint64_t argument = r.get(L::argument);
        std::lock_guard<std::mutex> g(state->lock);
        switch (r.get(L::operation)) {
        case L::kSetMode:
            state->consistentMode = argument != 0;
            break;
        case L::kSetLevel:
            if (argument > 2) {
                *outSize = 0;
                return kDockyardReturnBadArgument;
            }
            state->consistentLevel = static_cast<uint8_t>(argument);
            break;
        case L::kQueryState:
            r.set(L::isEnabled, state->consistentMode ? 1 : 0);
            r.set(L::wasConsistent, state->wasConsistent ? 1 : 0);
            r.set(L::level, state->consistentLevel);
            if (argument == 1) state->wasConsistent = true;
            break;
        case L::kMappingTable: {
            DockyardPerfStateMappingRecord m;
            m.set(DockyardPerfStateMappingLayout::operation, L::kMappingTable);
            m.set(DockyardPerfStateMappingLayout::minimum, 0);
            m.set(DockyardPerfStateMappingLayout::middle, 1);
            m.set(DockyardPerfStateMappingLayout::maximum, 2);
            copyOut(m.bytes, sizeof m.bytes, out, outSize);
            return kDockyardSuccess;
        }
        default:
            *outSize = 0;
            return kDockyardReturnBadArgument;
        }
        copyOut(r.bytes, sizeof r.bytes, out, outSize);
        return kDockyardSuccess;
    };
    _handlers[kDockyardSelectorCreateDeadlineProfile] = [state, copyOut](const uint8_t* in, size_t inSize, uint8_t* out,
                                                                         size_t* outSize) {
        if (!in || inSize < DockyardDeadlineProfileRequestLayout::kSize) {
            *outSize = 0;
            return kDockyardReturnBadArgument;
        }
        DockyardDeadlineProfileRequest request;
        std::memcpy(request.bytes, in, sizeof request.bytes);
        DockyardDeadlineProfileReply reply;
        {
            std::lock_guard<std::mutex> g(state->lock);
            const uint32_t id = state->nextProfileId++;
            state->profiles[id] = static_cast<uint32_t>(request.get(DockyardDeadlineProfileRequestLayout::executionSize));
            reply.set(DockyardDeadlineProfileReplyLayout::profileId, id);
            reply.set(DockyardDeadlineProfileReplyLayout::globalTraceObjectId, 0xD1000000ull + id);
        }
        copyOut(reply.bytes, sizeof reply.bytes, out, outSize);
        return kDockyardSuccess;
    };
    _handlers[kDockyardSelectorReleaseDeadlineProfile] = [state](const uint8_t* in, size_t inSize, uint8_t*,
                                                                 size_t* outSize) {
        *outSize = 0;
        if (!in || inSize < DockyardDeadlineProfileRequestLayout::kSize) return kDockyardReturnBadArgument;
        DockyardDeadlineProfileRequest request;
        std::memcpy(request.bytes, in, sizeof request.bytes);
        std::lock_guard<std::mutex> g(state->lock);
        const auto id = static_cast<uint32_t>(request.get(DockyardDeadlineProfileRequestLayout::profileId));
        return state->profiles.erase(id) ? kDockyardSuccess : kDockyardReturnNotFound;
    };
}

int DockyardKernelService::performanceStateLevel() const
{
    std::lock_guard<std::mutex> g(_performance->lock);
    return _performance->heldLevel;
}

size_t DockyardKernelService::liveDeadlineProfileCount() const
{
    std::lock_guard<std::mutex> g(_performance->lock);
    return _performance->profiles.size();
}

Ref<DockyardKernelService> DockyardKernelService::create()
{
    return Ref<DockyardKernelService>::adopt(new DockyardKernelService);
}

void DockyardKernelService::setStructReply(uint32_t selector, std::vector<uint8_t> reply)
{
    std::lock_guard<std::mutex> g(_lock);
    _handlers.erase(selector);
    _replies[selector] = std::move(reply);
}

std::vector<uint8_t> DockyardKernelService::structReply(uint32_t selector) const
{
    std::lock_guard<std::mutex> g(_lock);
    auto it = _replies.find(selector);
    return it == _replies.end() ? std::vector<uint8_t>{} : it->second;
}

void DockyardKernelService::setStructHandler(uint32_t selector, StructHandler handler)
{
    std::lock_guard<std::mutex> g(_lock);
    _handlers[selector] = std::move(handler);
}

void DockyardKernelService::failSelector(uint32_t selector, DockyardReturn code)
{
    std::lock_guard<std::mutex> g(_lock);
    if (code == kDockyardSuccess) _failures.erase(selector);
    else _failures[selector] = code;
}

void DockyardKernelService::failOpen(DockyardReturn code)
{
    std::lock_guard<std::mutex> g(_lock);
    _openFailure = code;
}

std::vector<DockyardKernelService::Call> DockyardKernelService::calls() const
{
    std::lock_guard<std::mutex> g(_lock);
    return _calls;
}

size_t DockyardKernelService::callCount(uint32_t selector) const
{
    std::lock_guard<std::mutex> g(_lock);
    return static_cast<size_t>(std::count_if(_calls.begin(), _calls.end(),
                                             [&](const Call& c) { return c.selector == selector; }));
}

void DockyardKernelService::clearCalls()
{
    std::lock_guard<std::mutex> g(_lock);
    _calls.clear();
}

// ---- kernel allocations and resource groups --------------------------------------------------------

namespace {
constexpr uint64_t kKernelHandleTag = 0x4B00000000000000ull;
}

DockyardKernelAllocation DockyardKernelService::registerAllocation(uint64_t length)
{
    std::lock_guard<std::mutex> g(_lock);
    uint32_t id = _nextKernelId++;
    while (id == 0 || _allocations.count(id)) id = _nextKernelId++;
    auto description = std::make_unique<DockyardAllocationDescription>();
    description->set(DockyardAllocationDescriptionLayout::kernelId, id);
    description->set(DockyardAllocationDescriptionLayout::length, length);
    DockyardKernelAllocation a{id, kKernelHandleTag | id, description.get()};
    _allocations.emplace(id, AllocationEntry{a.handle, std::move(description)});
    return a;
}

void DockyardKernelService::unregisterAllocation(uint32_t kernelId)
{
    std::lock_guard<std::mutex> g(_lock);
    _allocations.erase(kernelId);
    for (auto& [group, resident] : _groups) resident.erase(kernelId);
}

bool DockyardKernelService::allocationIsLive(uint32_t kernelId) const
{
    std::lock_guard<std::mutex> g(_lock);
    return _allocations.count(kernelId) != 0;
}

size_t DockyardKernelService::liveAllocationCount() const
{
    std::lock_guard<std::mutex> g(_lock);
    return _allocations.size();
}

uint64_t DockyardKernelService::createResourceGroup()
{
    std::lock_guard<std::mutex> g(_lock);
    uint64_t id = _nextGroupId++;
    _groups[id];
    return id;
}

void DockyardKernelService::destroyResourceGroup(uint64_t group)
{
    std::lock_guard<std::mutex> g(_lock);
    _groups.erase(group);
}

DockyardReturn DockyardKernelService::updateResourceGroup(uint64_t group, std::span<const uint32_t> added,
                                                          std::span<const uint64_t> removed)
{
    std::lock_guard<std::mutex> g(_lock);
    if (DockyardReturn r = std::exchange(_failNextGroupUpdate, kDockyardSuccess)) return r;
    auto it = _groups.find(group);
    if (it == _groups.end()) return kDockyardReturnBadArgument;
    // Check everything first so a refused update changes nothing.
    std::map<uint32_t, uint32_t> next = it->second;
    for (uint32_t id : added) {
        if (!_allocations.count(id)) return kDockyardReturnNotFound;
        ++next[id];
    }
    for (uint64_t handle : removed) {
        if ((handle & ~uint64_t{0xFFFFFFFF}) != kKernelHandleTag) return kDockyardReturnBadArgument;
        auto r = next.find(static_cast<uint32_t>(handle));
        if (r == next.end()) return kDockyardReturnNotFound;
        if (--r->second == 0) next.erase(r);
    }
    it->second = std::move(next);
    return kDockyardSuccess;
}

std::map<uint32_t, uint32_t> DockyardKernelService::resourceGroupResidentCounts(uint64_t group) const
{
    std::lock_guard<std::mutex> g(_lock);
    auto it = _groups.find(group);
    return it == _groups.end() ? std::map<uint32_t, uint32_t>{} : it->second;
}

void DockyardKernelService::failNextResourceGroupUpdate(DockyardReturn code)
{
    std::lock_guard<std::mutex> g(_lock);
    _failNextGroupUpdate = code;
}

// ---- submissions -----------------------------------------------------------------------------------

DockyardReturn DockyardWalkCommandStream(std::span<const uint8_t> stream, std::vector<DockyardCommandRecord>* records,
                                         size_t* faultOffset)
{
    if (records) records->clear();
    size_t at = 0;
    while (at < stream.size()) {
        if (stream.size() - at < kDockyardCommandRecordHeaderSize) {
            if (faultOffset) *faultOffset = at;
            return kDockyardReturnBadArgument;
        }
        uint32_t type, size;
        std::memcpy(&type, stream.data() + at, 4);
        std::memcpy(&size, stream.data() + at + 4, 4);
        if (size < kDockyardCommandRecordHeaderSize || size > stream.size() - at) {
            if (faultOffset) *faultOffset = at;
            return kDockyardReturnBadArgument;
        }
        if (records) records->push_back({type, size, at});
        at += size;
    }
    return kDockyardSuccess;
}

DockyardReturn DockyardKernelService::submit(std::span<const uint8_t> stream, std::span<const uint32_t> kernelIds,
                                             DockyardSubmissionHandler handler, uint64_t* submissionId)
{
    PendingSubmission p;
    p.submission.stream.assign(stream.begin(), stream.end());
    if (DockyardReturn r = DockyardWalkCommandStream(p.submission.stream, &p.submission.records)) return r;
    p.submission.kernelIds.assign(kernelIds.begin(), kernelIds.end());
    p.handler = std::move(handler);
    uint64_t id = 0;
    std::function<void(uint64_t)> hook;
    {
        std::lock_guard<std::mutex> g(_lock);
        if (DockyardReturn r = std::exchange(_failNextSubmission, kDockyardSuccess)) return r;
        for (uint32_t k : kernelIds)
            if (!_allocations.count(k)) return kDockyardReturnNotFound;
        id = p.submission.id = _nextSubmissionId++;
        if (submissionId) *submissionId = id;
        _submissions.push_back(std::move(p));
        hook = _submittedHook;
    }
    if (hook) hook(id);
    return kDockyardSuccess;
}

std::vector<DockyardSubmission> DockyardKernelService::submissions() const
{
    std::lock_guard<std::mutex> g(_lock);
    std::vector<DockyardSubmission> out;
    out.reserve(_submissions.size());
    for (const PendingSubmission& p : _submissions) out.push_back(p.submission);
    return out;
}

std::optional<DockyardSubmission> DockyardKernelService::submission(uint64_t id) const
{
    std::lock_guard<std::mutex> g(_lock);
    for (const PendingSubmission& p : _submissions)
        if (p.submission.id == id) return p.submission;
    return std::nullopt;
}

void DockyardKernelService::clearSubmissions()
{
    std::lock_guard<std::mutex> g(_lock);
    _submissions.clear();
}

bool DockyardKernelService::finishSubmission(uint64_t id, DockyardSubmission::State state, DockyardReturn code)
{
    DockyardSubmissionHandler handler;
    {
        std::lock_guard<std::mutex> g(_lock);
        auto it = std::find_if(_submissions.begin(), _submissions.end(),
                               [&](const PendingSubmission& p) { return p.submission.id == id; });
        if (it == _submissions.end() || it->submission.state != DockyardSubmission::State::Pending) return false;
        it->submission.state = state;
        it->submission.status = code;
        handler = std::move(it->handler);
    }
    if (handler) handler(id, code);
    return true;
}

bool DockyardKernelService::completeSubmission(uint64_t id)
{
    return finishSubmission(id, DockyardSubmission::State::Completed, kDockyardSuccess);
}

bool DockyardKernelService::faultSubmission(uint64_t id, DockyardReturn code)
{
    return finishSubmission(id, DockyardSubmission::State::Faulted, code == kDockyardSuccess ? kDockyardReturnError : code);
}

void DockyardKernelService::failNextSubmission(DockyardReturn code)
{
    std::lock_guard<std::mutex> g(_lock);
    _failNextSubmission = code;
}

void DockyardKernelService::setSubmittedHookForTesting(std::function<void(uint64_t)> hook)
{
    std::lock_guard<std::mutex> g(_lock);
    _submittedHook = std::move(hook);
}

DockyardReturn DockyardKernelService::openConnection()
{
    std::lock_guard<std::mutex> g(_lock);
    return _openFailure;
}

DockyardReturn DockyardKernelService::callStruct(uint32_t selector, const void* input, size_t inputSize, void* output,
                                                 size_t* outputSize)
{
    StructHandler handler;
    std::vector<uint8_t> reply;
    bool haveReply = false;
    {
        std::lock_guard<std::mutex> g(_lock);
        const uint8_t* in = static_cast<const uint8_t*>(input);
        _calls.push_back({selector, false, std::vector<uint8_t>(in, in + (in ? inputSize : 0)),
                          outputSize ? *outputSize : 0});
        if (auto f = _failures.find(selector); f != _failures.end()) return f->second;
        if (auto h = _handlers.find(selector); h != _handlers.end()) handler = h->second;
        else if (auto r = _replies.find(selector); r != _replies.end()) {
            reply = r->second;
            haveReply = true;
        }
    }
    if (handler) {
        size_t zero = 0;
        return handler(static_cast<const uint8_t*>(input), input ? inputSize : 0, static_cast<uint8_t*>(output),
                       outputSize ? outputSize : &zero);
    }
    if (!haveReply) return kDockyardReturnUnsupported;
    if (outputSize) {
        size_t n = std::min(*outputSize, reply.size());
        if (n) std::memcpy(output, reply.data(), n);
        *outputSize = n;
    }
    return kDockyardSuccess;
}

DockyardReturn DockyardKernelService::callAsyncScalar(uint32_t selector, DockyardPort wakePort,
                                                      const uint64_t* reference, uint32_t referenceCount,
                                                      const uint64_t* input, uint32_t inputCount)
{
    std::lock_guard<std::mutex> g(_lock);
    std::vector<uint8_t> in(inputCount * sizeof(uint64_t));
    if (inputCount) std::memcpy(in.data(), input, in.size());
    _calls.push_back({selector, true, std::move(in), 0});
    if (auto f = _failures.find(selector); f != _failures.end()) return f->second;
    if (selector != kDockyardSelectorRegisterNotifications) return kDockyardReturnUnsupported;
    if (!reference || referenceCount < kDockyardAsyncReferenceCount || reference[1] == 0)
        return kDockyardReturnBadArgument;
    {
        std::lock_guard<std::mutex> pg(ports().lock);
        if (!ports().notificationPorts.count(wakePort)) return kDockyardReturnBadArgument;
    }
    _registrations.push_back({wakePort, reinterpret_cast<DockyardAsyncCallback>(reference[1]),
                              reinterpret_cast<void*>(reference[2])});
    return kDockyardSuccess;
}

size_t DockyardKernelService::deliverNotification(uint64_t type, uint64_t value, DockyardReturn result)
{
    struct Target {
        Ref<SysDispatchQueue> queue;
        Registration reg;
    };
    std::vector<Target> targets;
    {
        std::lock_guard<std::mutex> g(_lock);
        std::lock_guard<std::mutex> pg(ports().lock);
        // Registrations die with their notification port.
        std::erase_if(_registrations, [](const Registration& r) { return !ports().notificationPorts.count(r.port); });
        for (auto& r : _registrations) {
            DockyardNotificationPort* p = ports().notificationPorts[r.port];
            if (p->queue) targets.push_back({p->queue, r});
        }
    }
    Ref<SysDispatchGroup> group = SysDispatchGroup::create();
    for (auto& t : targets) {
        Registration reg = t.reg;
        t.queue->async(group.get(), [reg, result, type, value] { reg.callback(reg.context, result, type, value); });
    }
    group->wait();
    return targets.size();
}

size_t DockyardKernelService::liveRegistrationCount() const
{
    std::lock_guard<std::mutex> g(_lock);
    std::lock_guard<std::mutex> pg(ports().lock);
    return static_cast<size_t>(std::count_if(_registrations.begin(), _registrations.end(), [](const Registration& r) {
        return ports().notificationPorts.count(r.port) != 0;
    }));
}

DockyardPort DockyardPublishService(DockyardKernelService* service)
{
    std::lock_guard<std::mutex> g(ports().lock);
    DockyardPort p = ports().next++;
    ports().services[p] = Ref<DockyardKernelService>(service);
    return p;
}

void DockyardUnpublishService(DockyardPort port)
{
    Ref<DockyardKernelService> keep;
    std::lock_guard<std::mutex> g(ports().lock);
    auto it = ports().services.find(port);
    if (it == ports().services.end()) return;
    keep = std::move(it->second);
    ports().services.erase(it);
}

DockyardReturn DockyardServiceOpen(DockyardPort port, Ref<DockyardConnection>* connection)
{
    Ref<DockyardKernelService> service;
    {
        std::lock_guard<std::mutex> g(ports().lock);
        auto it = ports().services.find(port);
        if (it == ports().services.end()) return kDockyardReturnNoDevice;
        service = it->second;
    }
    if (DockyardReturn r = service->openConnection(); r != kDockyardSuccess) return r;
    *connection = makeRef<DockyardConnection>(std::move(service));
    return kDockyardSuccess;
}

DockyardReturn DockyardConnectCallStructMethod(DockyardConnection* connection, uint32_t selector, const void* input,
                                               size_t inputSize, void* output, size_t* outputSize)
{
    if (!connection) return kDockyardReturnBadArgument;
    return connection->service()->callStruct(selector, input, inputSize, output, outputSize);
}

DockyardReturn DockyardConnectCallAsyncScalarMethod(DockyardConnection* connection, uint32_t selector,
                                                    DockyardPort wakePort, const uint64_t* reference,
                                                    uint32_t referenceCount, const uint64_t* input,
                                                    uint32_t inputCount)
{
    if (!connection) return kDockyardReturnBadArgument;
    return connection->service()->callAsyncScalar(selector, wakePort, reference, referenceCount, input, inputCount);
}

DockyardNotificationPort* DockyardNotificationPortCreate(DockyardPort)
{
    std::lock_guard<std::mutex> g(ports().lock);
    if (ports().failNotificationPorts) return nullptr;
    auto* p = new DockyardNotificationPort{ports().next++, nullptr};
    ports().notificationPorts[p->port] = p;
    return p;
}

void DockyardNotificationPortSetDispatchQueue(DockyardNotificationPort* port, SysDispatchQueue* queue)
{
    std::lock_guard<std::mutex> g(ports().lock);
    if (port) port->queue = Ref<SysDispatchQueue>(queue);
}

DockyardPort DockyardNotificationPortGetPort(DockyardNotificationPort* port)
{
    return port ? port->port : 0;
}

void DockyardNotificationPortDestroy(DockyardNotificationPort* port)
{
    if (!port) return;
    Ref<SysDispatchQueue> queue;
    {
        std::lock_guard<std::mutex> g(ports().lock);
        ports().notificationPorts.erase(port->port);
        queue = std::move(port->queue);
    }
    delete port;
}

void DockyardSetNotificationPortCreationFailsForTesting(bool fails)
{
    std::lock_guard<std::mutex> g(ports().lock);
    ports().failNotificationPorts = fails;
}

size_t DockyardLiveNotificationPortCount()
{
    std::lock_guard<std::mutex> g(ports().lock);
    return ports().notificationPorts.size();
}
