// The kernel service of the GPU (stand-in): services published on ports, connections, structure and
// asynchronous scalar method calls by selector, notification ports, and full control for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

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
};
inline constexpr size_t kDockyardDriverInfoSize = 456;
inline constexpr size_t kDockyardDriverInfoFeaturesOffset = 232;
inline constexpr size_t kDockyardDeviceConfigSize = 152;
inline constexpr size_t kDockyardProfileControlSize = 72;

class DockyardConnection;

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

    // A service answering like a healthy GPU kernel driver (release build, one die of 8 cores).
    static Ref<DockyardKernelService> create();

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
