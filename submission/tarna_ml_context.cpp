/*
 * Writes one machine-learning record per encoder into the command buffer's stream, and also holds
 * a debug encoder and a kernel deadline profile. The machine-learning encoder opens its record at
 * initialisation, gathers fences and barriers in the core behind _impl, and fills in the event and
 * fence fields when encoding ends. The core's memory comes from the command allocator, so
 * destroyImpl tears it down by hand and closes a record left open. In all three classes a failed
 * initialiser releases the object and returns null.
 */
#include "submission/tarna_ml_context.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "device/tarn_device.h"
#include "submission/tarna_driver_command_record.h"

namespace {

using Header = DockyardDriverCommandLayout;
using ML = DockyardMLCommandLayout;
// Every machine-learning record carries this extra barrier flag.
constexpr uint64_t kMLBarrierFlag = 0x200;

}  // namespace

// ---- machine-learning encoder --------------------------------------------------------------------------

TarnSorrelFamilyMLContext* TarnSorrelFamilyMLContext::initWithCommandBuffer_allocator(
    TarnSorrelFamilyCommandBuffer_klnnext* cb, TarnSorrelFamilyCommandAllocator_klnnext* allocator)
{
    _allocator = Ref<TarnSorrelFamilyCommandAllocator_klnnext>(allocator);
    // The base is initialised last, so a failure here leaves no encoding to end, while the failure
    // below must call the base's endEncoding before release.
    if (!cb || !cb->_impl || !allocator || !allocator->_impl || !GantryKiln4MachineLearningCommandEncoder::initWithCommandBuffer(cb)) {
        release();
        return nullptr;
    }
    setCommandBuffer(cb);
    void* block = Tarn::CommandAllocatorImpl::take(allocator->_impl->encoder, sizeof(Tarn::MLContext));
    if (!block) {
        GantryKiln4MachineLearningCommandEncoder::endEncoding();
        release();
        return nullptr;
    }
    // Placement new in the allocator's block: the core must go through destroyImpl, never delete.
    auto* c = new (block) Tarn::MLContext;
    _impl = c;
    // The internal encoder's pending work is ended before the pass writes into the stream.
    cb->commitEncoder();
    GantryKilnCommandBufferStorage* storage = cb->commandBufferStorage();
    c->commandBufferCore = cb->_impl;
    c->storage = storage;
    c->device = cb->apiDevice();
    c->sidebandAllocator = Tarn::SidebandBufferAllocator(storage);
    c->resourceList = storage->resourceList;
    // Read after commitEncoder, because ending the pending work can move the stream's cursor.
    c->streamPosition = storage->kernelCommandCurrent;
    c->streamLimit = storage->kernelCommandEnd;
    c->resourceGroupUsage = &cb->_impl->resourceGroupUsage;
    c->barriers.splitEnabled = 1;

    // The pass record: the common header as every kick starts, then kind 6 with its 24-byte body.
    Tarn::TarnStreamHardwareCommandRec* rec = Tarn::openDriverCommand(*c, ML::kSize, [](const auto*) { return false; });
    c->streamRecord = rec;
    c->passBody = rec->body();
    // Size and offset 0 stand for no block. FenceEncoder::encode overwrites the fence pair at the
    // end of the pass; the timestamp pair stays 0 here.
    rec->set(Header::fenceBlockSize, 0);
    rec->set(Header::fenceBlockOffset, 0);
    rec->set(Header::timestampBlockSize, 0);
    rec->set(Header::timestampBlockOffset, 0);
    rec->set(Header::bodySize, ML::kBodySize);
    rec->set(Header::kind, kDockyardKickMachineLearning);
    std::memset(rec->record() + Header::backAfterStages.byteOffset, 0, 24);
    std::memset(c->passBody, 0, ML::kBodySize);
    c->barriers.extraFlags |= kMLBarrierFlag;
    return this;
}

void TarnSorrelFamilyMLContext::barrierAfterQueueStages_beforeStages_options(uint64_t after, uint64_t before, uint64_t options)
{
    // Calls after endEncoding find _impl null and are ignored. The result, whether the second slot
    // was armed, is dropped, as endEncoding folds that slot into the first.
    if (_impl) _impl->barriers.addBackFacingBarrier(after, before, options);
}

void TarnSorrelFamilyMLContext::barrierAfterStages_beforeQueueStages_options(uint64_t after, uint64_t before, uint64_t options)
{
    if (_impl) _impl->barriers.addFrontFacingBarrier(after, before, options);
}

// Leaves no trace in the record: barriers between stages of this encoder are accepted and ignored.
void TarnSorrelFamilyMLContext::barrierAfterEncoderStages_beforeEncoderStages_options(uint64_t, uint64_t, uint64_t) {}

// The stage argument is ignored, so the fence covers the whole record. The list is made with the
// first fence, and repeating a fence adds nothing because the list is a set.
void TarnSorrelFamilyMLContext::updateFence_afterEncoderStages(KLNFence* fence, uint64_t)
{
    if (_impl && fence)
        Tarn::fenceListOnFirstUse(_impl->updateFences, _impl->device->_impl->_fenceGroupPool.get()).insertFence(fence->fenceID());
}

void TarnSorrelFamilyMLContext::waitForFence_beforeEncoderStages(KLNFence* fence, uint64_t)
{
    if (_impl && fence)
        Tarn::fenceListOnFirstUse(_impl->waitFences, _impl->device->_impl->_fenceGroupPool.get()).insertFence(fence->fenceID());
}

void TarnSorrelFamilyMLContext::endMLPass()
{
    // encode stores the block's size and offset in the open record, so it has to run before
    // closeDriverCommand. Lists that were never made arrive as null and count as empty; the others
    // are not cleared, as they die with the core.
    Tarn::MLContext& c = *_impl;
    if (!c.inCommand) return;
    // The fence block: counts (waits, 0, updates, 0), the wait identifiers, then the update ones.
    Tarn::FenceEncoder::encode(c.sidebandAllocator, false, c.streamRecord, c.waitFences.get(), c.updateFences.get(),
                               nullptr, nullptr);
    Tarn::closeDriverCommand(c, [] {});
}

void TarnSorrelFamilyMLContext::endEncoding()
{
    if (_impl && _impl->inCommand) {
        Tarn::BarrierTracker& b = _impl->barriers;
        // The barriers of the pass's second slot apply to the whole record.
        const uint32_t after = b.secondBackAfter | b.secondFrontAfter;
        const uint32_t before = b.secondBackBefore | b.secondFrontBefore;
        b.backAfter |= after;
        b.backBefore |= before;
        b.frontAfter |= after;
        b.frontBefore |= before;
        // The union goes into both halves of extraFlags: after 0x5 and before 0x2 give all = 0x7,
        // so 0x200 becomes 0x700000207.
        const uint64_t all = after | before;
        b.extraFlags |= all | (all << 32);
        std::span<uint8_t> record = _impl->streamRecord->bytes();
        // One event serves both ways: the start value is signalled and the end value waited for on
        // the same port, or port 0 without an event.
        const uint32_t port = event() ? event()->eventPort() : 0;
        sysRecordSet(record, ML::signalValue, startEventValue());
        sysRecordSet(record, ML::waitValue, endEventValue());
        sysRecordSet(record, ML::signalEventPort, port);
        sysRecordSet(record, ML::waitEventPort, port);
        endMLPass();
    }
    GantryKiln4MachineLearningCommandEncoder::endEncoding();
    destroyImpl();
}

void TarnSorrelFamilyMLContext::endEncodingWithSignalEvent_waitEvent_signalValue_waitValue(
    GantryKLNLateEvalEvent* signalEvent, GantryKLNLateEvalEvent* waitEvent, uint64_t signalValue, uint64_t waitValue)
{
    if (_impl && _impl->inCommand) {
        std::span<uint8_t> record = _impl->streamRecord->bytes();
        sysRecordSet(record, ML::signalValue, signalValue);
        sysRecordSet(record, ML::waitValue, waitValue);
        // Each event gives its own port; a null event gives port 0 while its value is still
        // written.
        sysRecordSet(record, ML::signalEventPort, signalEvent ? signalEvent->eventPort() : 0);
        sysRecordSet(record, ML::waitEventPort, waitEvent ? waitEvent->eventPort() : 0);
        endMLPass();
    }
    GantryKiln4MachineLearningCommandEncoder::endEncoding();
}

void TarnSorrelFamilyMLContext::destroyImpl()
{
    if (!_impl) return;
    // _impl is cleared first, so the destructor's call after endEncoding returns at once.
    Tarn::MLContext* c = std::exchange(_impl, nullptr);
    // A record still open (the encoder was never ended) is closed so that the stream stays whole.
    if (c->inCommand) {
        Tarn::FenceEncoder::encode(c->sidebandAllocator, false, c->streamRecord, c->waitFences.get(),
                                   c->updateFences.get(), nullptr, nullptr);
        Tarn::closeDriverCommand(*c, [] {});
    }
    // Destroying the core hands its fence groups back to the device's pool; only then may the
    // block return to the allocator, whose reference is dropped last.
    c->~MLContext();
    if (_allocator && _allocator->_impl) Tarn::CommandAllocatorImpl::release(_allocator->_impl->encoder, c);
    _allocator = nullptr;
}

TarnSorrelFamilyMLContext::~TarnSorrelFamilyMLContext()
{
    destroyImpl();
}

// ---- debug encoder -------------------------------------------------------------------------------------

TarnSorrelFamilyDebugContext* TarnSorrelFamilyDebugContext::initWithCommandBuffer(GantryKilnCommandBuffer* cb)
{
    if (!GantryKilnDebugCommandEncoder::initWithCommandBuffer(cb)) {
        release();
        return nullptr;
    }
    _impl = static_cast<Record*>(std::calloc(1, sizeof(Record)));
    if (!_impl) {
        // endEncoding tests _impl, which is null on this path, before it ends the base encoder.
        endEncoding();
        release();
        return nullptr;
    }
    _impl->encoder = this;
    GantryKilnDevice* device = cb->device();
    _impl->connection = device ? GantryDeviceGetConnect(device->deviceRef()) : nullptr;
    return this;
}

void TarnSorrelFamilyDebugContext::endEncoding()
{
    if (_impl) _impl->ended = 1;
    GantryKilnDebugCommandEncoder::endEncoding();
}

TarnSorrelFamilyDebugContext::~TarnSorrelFamilyDebugContext()
{
    std::free(_impl);
    _impl = nullptr;
}

// ---- deadline profile ----------------------------------------------------------------------------------

TarnSorrelFamilyDeadlineProfile* TarnSorrelFamilyDeadlineProfile::initWithDevice_executionSize(GantryDeviceRef deviceRef,
                                                                                             uint64_t executionSize)
{
    DockyardConnection* connection = GantryDeviceGetConnect(deviceRef);
    if (!connection) {
        release();
        return nullptr;
    }
    _deviceRef = deviceRef;
    _connection = Ref<DockyardConnection>(connection);
    DockyardDeadlineProfileRequest request;
    // The request carries the low 32 bits alone, while _executionSize keeps the full value:
    // 0x100000010 goes out as 0x10.
    request.set(DockyardDeadlineProfileRequestLayout::executionSize, executionSize & 0xffffffff);
    DockyardDeadlineProfileReply reply;
    size_t size = sizeof reply.bytes;
    if (DockyardConnectCallStructMethod(connection, kDockyardSelectorCreateDeadlineProfile, request.bytes,
                                        sizeof request.bytes, reply.bytes, &size) != kDockyardSuccess) {
        // _deadlineProfileID is still 0 here, so the destructor sends no release request.
        release();
        return nullptr;
    }
    _deadlineProfileID = static_cast<uint32_t>(reply.get(DockyardDeadlineProfileReplyLayout::profileId));
    _globalTraceObjectID = reply.get(DockyardDeadlineProfileReplyLayout::globalTraceObjectId);
    _executionSize = executionSize;
    return this;
}

TarnSorrelFamilyDeadlineProfile::~TarnSorrelFamilyDeadlineProfile()
{
    if (!_connection) return;
    // Identifier 0 means no profile to release. The request needs the connection, so _connection
    // is dropped only afterwards.
    if (_deadlineProfileID) {
        DockyardDeadlineProfileRequest request;
        request.set(DockyardDeadlineProfileRequestLayout::profileId, _deadlineProfileID);
        size_t none = 0;
        DockyardConnectCallStructMethod(_connection.get(), kDockyardSelectorReleaseDeadlineProfile, request.bytes,
                                        sizeof request.bytes, nullptr, &none);
    }
    _connection = nullptr;
}
