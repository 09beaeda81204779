#include "platform/dockyard/dockyard.h"

#include <algorithm>
#include <cstring>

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

void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); }
void put64(std::vector<uint8_t>& b, size_t off, uint64_t v) { std::memcpy(b.data() + off, &v, 8); }

}  // namespace

struct DockyardNotificationPort {
    DockyardPort port;
    Ref<SysDispatchQueue> queue;
};

DockyardKernelService::DockyardKernelService()
{
    std::vector<uint8_t> info(kDockyardDriverInfoSize, 0);
    const char features[] = "release sorrel";
    std::memcpy(info.data() + kDockyardDriverInfoFeaturesOffset, features, sizeof features);
    _replies[kDockyardSelectorDriverInfo] = std::move(info);

    // One die of eight shader cores, revision B0.
    std::vector<uint8_t> config(kDockyardDeviceConfigSize, 0);
    put64(config, 0, 0xFF);
    put32(config, 36, 3);
    put32(config, 48, 8);
    put32(config, 60, 1);
    put32(config, 100, 1);
    put32(config, 120, 8);
    config[134] = 1;
    _replies[kDockyardSelectorDeviceConfig] = std::move(config);

    // Profile control: both configurations at trace level 2, no per-core table.
    _handlers[kDockyardSelectorProfileControl] = [](const uint8_t* in, size_t inSize, uint8_t* out, size_t* outSize) {
        std::vector<uint8_t> reply(kDockyardProfileControlSize, 0);
        std::memcpy(reply.data(), in, std::min(inSize, reply.size()));
        reply[48] = 0x02;
        reply[49] = 0x02;
        size_t n = std::min(*outSize, reply.size());
        std::memcpy(out, reply.data(), n);
        *outSize = n;
        return kDockyardSuccess;
    };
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
