/*
 * Takes a command buffer from creation through encoding and commit to completion. Events are
 * written as records into the storage's kernel command stream, with the event objects kept
 * alongside so that completion can find them again. Commit moves the status from NotEnqueued to
 * Committed exactly once and hands the buffer to its queue. Finished, failed and piggybacked work
 * all pass through submissionFinished, which runs runCompletion on the queue's completion queue:
 * it applies signals, settles error and status, runs handlers and then wakes waiters. _lock guards
 * the error, handlers and encoder infos, while the status is atomic.
 */
#include "platform/gantry/command_buffer.h"
#include "platform/gantry/command_buffer_segments.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/gantry/device.h"
#include "platform/kiln/failure.h"

GantryKilnCommandBuffer* GantryKilnCommandBuffer::initWithQueue_retainedReferences(GantryKilnCommandQueue* queue,
                                                                                  bool retainedReferences)
{
    // Storage is created from the queue's device, so a null queue and a failed creation take the
    // same exit: the object is released and nullptr returned.
    _storage = queue ? GantryKilnCommandBufferStorageCreate(queue->device()) : nullptr;
    if (!_storage) {
        release();
        return nullptr;
    }
    _queue = Ref<GantryKilnCommandQueue>(queue);
    _queueObject = queue;
    _retainedReferences = retainedReferences;
    return this;
}

GantryKilnCommandBuffer::~GantryKilnCommandBuffer()
{
    if (_ownsStorage) GantryKilnCommandBufferStorageDestroy(_storage);
}

// Unlike initWithQueue_retainedReferences, failure here returns false and leaves the reference
// with the caller. No queue is set, so one must be given through setCommitQueue before commit.
bool GantryKilnCommandBuffer::initWithDeviceOnly(GantryKilnDevice* device)
{
    if (!device || !GantryDeviceKernelService(device)) return false;
    _deviceObject = device;
    _retainedDevice = Ref<KLNObject>(device);
    _ownsStorage = false;
    return true;
}

// Refuses a buffer whose status is anything but NotEnqueued, Completed or Error, so committed work
// is not reset underneath the GPU. The device, storage, error options and deadline profile
// survive. Event ids start again at 1, because they are positions in _events, which is emptied
// here.
bool GantryKilnCommandBuffer::resetForReuse()
{
    const KLNCommandBufferStatus s = _status.load();
    if (s != KLNCommandBufferStatus::NotEnqueued && s != KLNCommandBufferStatus::Completed &&
        s != KLNCommandBufferStatus::Error)
        return false;
    std::lock_guard<std::mutex> g(_lock);
    _status.store(KLNCommandBufferStatus::NotEnqueued);
    _submissionId.store(0);
    _error = nullptr;
    _completionHandlersRan = false;
    _handlers.clear();
    _encoderInfos.clear();
    _debugBuffer.reset();
    _debugBufferSize = 0;
    _args = {};
    _residencySets.clear();
    _events.clear();
    _lateEvents.clear();
    _queue = nullptr;
    _queueObject = nullptr;
    _currentCommandEncoder = nullptr;
    return true;
}

void GantryKilnCommandBuffer::setCommitQueue(GantryKilnCommandQueue* queue)
{
    _queueObject = queue;
    _queue = Ref<GantryKilnCommandQueue>(queue);
}

void GantryKilnCommandBuffer::configWithCommandBufferDescriptor(const KLNCommandBufferDescriptor& d)
{
    _errorOptions = d.errorOptions;
    _protectionOptions = d.protectionOptions;
    // A descriptor without a profile leaves the earlier one in place rather than clearing it.
    if (d.deadlineProfile) _deadlineProfile = Ref<KLNDeadlineProfile>(d.deadlineProfile);
}

GantryKilnDevice* GantryKilnCommandBuffer::device() const
{
    // A device given directly wins over the queue's, so a buffer made by initWithDeviceOnly can
    // answer before it has a queue. With neither, the result is null.
    if (_deviceObject) return _deviceObject;
    return _queueObject ? _queueObject->device() : nullptr;
}

// ---- events ----------------------------------------------------------------------------------------

namespace {

// False (reported) while a kick is open: the record would land inside it. `Layout` is the platform
// event record of the type; `extra` is its time-out or agent mask.
template <class Layout = DockyardEventRecordLayout>
bool writeEventRecord(GantryKilnCommandBufferStorage* s, uint32_t type, uint64_t eventId, uint64_t value,
                      const SysRecordField* extraField = nullptr, uint64_t extra = 0)
{
    using L = Layout;
    // Callers keep the event only when this returns true, so a refused record leaves _events
    // unchanged and the next id still matches its position.
    if (!s || s->openSegment) {
        KLNReportFailure("encodeEvent", __LINE__, "an event cannot be encoded while an encoder is encoding");
        return false;
    }
    // The write position is read after this possible growth, so no pointer from before it is used
    // for the record.
    if (static_cast<uint64_t>(s->kernelCommandEnd - s->kernelCommandCurrent) < L::kSize)
        GantryKilnCommandBufferStorageGrowKernelCommandBuffer(s, L::kSize);
    uint8_t* record = s->kernelCommandCurrent;
    GantryKilnCommandBufferStorageBeginKernelCommands(s, record);
    std::span<uint8_t> bytes(record, L::kSize);
    std::memset(record, 0, L::kSize);
    // runCompletion reads agent signals through DockyardEventRecordLayout, so layouts used for
    // signals must keep eventId and value where that base layout has them.
    sysRecordSet(bytes, L::type, type);
    sysRecordSet(bytes, L::size, L::kSize);
    sysRecordSet(bytes, L::eventId, eventId);
    sysRecordSet(bytes, L::value, value);
    if (extraField) sysRecordSet(bytes, *extraField, extra);
    GantryKilnCommandBufferStorageEndKernelCommands(s, record + L::kSize);
    return true;
}

// A late-evaluated event's record: the header with the type the event names, then its arguments.
template <class Fill>
bool writeLateEventRecord(GantryKilnCommandBufferStorage* s, Fill fill)
{
    constexpr size_t kSize = DockyardRecordHeaderLayout::kSize + DockyardWaitEventArgsLayout::kSize;
    static_assert(kSize == DockyardLateEventWaitLayout::kSize && kSize == DockyardLateEventSignalLayout::kSize);
    if (!s || s->openSegment) {
        KLNReportFailure("encodeEvent", __LINE__, "an event cannot be encoded while an encoder is encoding");
        return false;
    }
    if (static_cast<uint64_t>(s->kernelCommandEnd - s->kernelCommandCurrent) < kSize)
        GantryKilnCommandBufferStorageGrowKernelCommandBuffer(s, kSize);
    uint8_t* record = s->kernelCommandCurrent;
    GantryKilnCommandBufferStorageBeginKernelCommands(s, record);
    std::memset(record, 0, kSize);
    // The fill function writes the arguments behind the header and returns the record type, which
    // is why the header is written after it. The clearing has to come before both, or it would
    // wipe the arguments.
    const uint32_t type = fill(record + DockyardRecordHeaderLayout::kSize);
    std::span<uint8_t> bytes(record, kSize);
    sysRecordSet(bytes, DockyardRecordHeaderLayout::type, type);
    sysRecordSet(bytes, DockyardRecordHeaderLayout::size, kSize);
    GantryKilnCommandBufferStorageEndKernelCommands(s, record + kSize);
    return true;
}

}  // namespace

void GantryKilnCommandBuffer::encodeWaitForLateEvalEvent_value_timeout(GantryKLNLateEvalEvent* event, uint64_t value,
                                                                        uint32_t timeout)
{
    if (!event) return;
    // Late events are matched by name on completion, not by position, so _lateEvents carries no
    // numbering. The event is held only if its record was written.
    if (writeLateEventRecord(_storage, [&](uint8_t* args) {
            return event->_encodeGantryKernelWaitEventCommandArgs_value_timeout(args, value, timeout);
        }))
        _lateEvents.emplace_back(event);
}

void GantryKilnCommandBuffer::encodeSignalLateEvalEvent_value(GantryKLNLateEvalEvent* event, uint64_t value)
{
    if (!event) return;
    if (writeLateEventRecord(_storage,
                             [&](uint8_t* args) { return event->_encodeGantryKernelSignalEventCommandArgs_value(args, value); }))
        _lateEvents.emplace_back(event);
}

void GantryKilnCommandBuffer::encodeSignalEvent_value(KLNSharedEvent* event, uint64_t value)
{
    if (!event) return;
    // The id is the position the event is about to take, counted from 1: with two events held, the
    // third gets id 3 and is later found at _events[2]. Record and list entry must therefore be
    // added together, for waits as well as signals, or later ids would point at the wrong event.
    if (writeEventRecord(_storage, kDockyardRecordEventSignalPlatform, _events.size() + 1, value)) _events.emplace_back(event);
}

void GantryKilnCommandBuffer::encodeWaitForEvent_value(KLNSharedEvent* event, uint64_t value)
{
    if (!event) return;
    if (writeEventRecord(_storage, kDockyardRecordEventWaitPlatform, _events.size() + 1, value)) _events.emplace_back(event);
}

void GantryKilnCommandBuffer::encodeWaitForEvent_value_timeout(KLNSharedEvent* event, uint64_t value, uint64_t timeout)
{
    using L = DockyardEventWaitTimeoutRecordLayout;
    if (!event) return;
    // The layout has to be named explicitly, since the default one has no time-out field. The wait
    // still uses up an id, although completion only acts on signal records.
    if (writeEventRecord<L>(_storage, kDockyardRecordEventWaitTimeoutPlatform, _events.size() + 1, value, &L::timeout,
                            timeout))
        _events.emplace_back(event);
}

void GantryKilnCommandBuffer::encodeSignalEvent_value_agentMask(KLNSharedEvent* event, uint64_t value, uint64_t agentMask)
{
    using L = DockyardEventSignalAgentRecordLayout;
    if (!event) return;
    if (writeEventRecord<L>(_storage, kDockyardRecordEventSignalAgentPlatform, _events.size() + 1, value, &L::agentMask,
                            agentMask))
        _events.emplace_back(event);
}

// ---- commit and completion -------------------------------------------------------------------------

void GantryKilnCommandBuffer::validate()
{
    // Only reports the open encoder; it neither ends the encoding nor stops a commit.
    if (_currentCommandEncoder)
        KLNReportFailure("validate", __LINE__, "Command encoder %p has not ended encoding before commit",
                         static_cast<void*>(_currentCommandEncoder));
}

void GantryKilnCommandBuffer::commit()
{
    if (!_queueObject) {
        KLNReportFailure("commit", __LINE__, "commit of a command buffer that has no queue");
        return;
    }
    // Going through failCommit rather than returning gives the buffer an error and a completion,
    // so handlers run and waiters wake as they would for submitted work.
    if (!_storage) {
        failCommit(kGantryCommandBufferErrorInternal, "The command buffer holds no commands: it was never begun");
        return;
    }
    KLNCommandBufferStatus expected = KLNCommandBufferStatus::NotEnqueued;
    // The exchange lets one caller through: a second commit, even from another thread at the same
    // moment, finds a status other than NotEnqueued and is reported.
    if (!_status.compare_exchange_strong(expected, KLNCommandBufferStatus::Committed)) {
        KLNReportFailure("commit", __LINE__, "commit command buffer that was already committed");
        return;
    }
    // From here on the work holds the queue until it completed.
    if (!_queue) _queue = Ref<GantryKilnCommandQueue>(_queueObject);
    _args = {};
    fillCommandBufferArgs_commandQueue(&_args, _queue.get());
    _queue->submitCommandBuffer(this);
}

// Completes this buffer with the outcome of another one instead of submitting it. Returns false,
// with nothing changed, when the primary is missing or is this buffer, when there is no queue, or
// when this buffer was already committed.
bool GantryKilnCommandBuffer::completeWithWorkOf(GantryKilnCommandBuffer* primary, GantryKilnCommandQueue* queue)
{
    if (!primary || primary == this || !queue) return false;
    KLNCommandBufferStatus expected = KLNCommandBufferStatus::NotEnqueued;
    if (!_status.compare_exchange_strong(expected, KLNCommandBufferStatus::Committed)) return false;
    if (!_queue) _queue = Ref<GantryKilnCommandQueue>(queue);
    {
        std::lock_guard<std::mutex> g(_queue->_lock);
        // Counted by hand because submitCommandBuffer is bypassed; runCompletion calls
        // commandBufferFinished for this buffer as for any other.
        ++_queue->_inFlight;
    }
    // The primary's completion handler holds this command buffer until it has completed it.
    Ref<GantryKilnCommandBuffer> self(this);
    primary->addCompletedHandler([self](KLNCommandBuffer* done) mutable {
        const bool ok = done && done->status() == KLNCommandBufferStatus::Completed;
        // The plain pointer is taken first because the call below moves self away while the object
        // is still needed to make the call.
        GantryKilnCommandBuffer* me = self.get();
        me->submissionFinished(ok ? kDockyardSuccess : kDockyardReturnNotReady, std::move(self));
    });
    return true;
}

void GantryKilnCommandBuffer::failCommit(int64_t code, const std::string& description)
{
    // A buffer that is already committed is left alone, so its own completion is not doubled.
    // Otherwise a queue must be known, since the completion runs on it.
    KLNCommandBufferStatus expected = KLNCommandBufferStatus::NotEnqueued;
    if (!_status.compare_exchange_strong(expected, KLNCommandBufferStatus::Committed)) return;
    if (!_queue) _queue = Ref<GantryKilnCommandQueue>(_queueObject);
    {
        std::lock_guard<std::mutex> g(_lock);
        // Set before the completion starts: runCompletion creates an error only when none is
        // present, so this code and description are the ones the user sees.
        _error = KLNError::errorWithDomain_code_description(kGantryCommandBufferErrorDomain, code, description);
    }
    {
        std::lock_guard<std::mutex> g(_queue->_lock);
        ++_queue->_inFlight;
    }
    submissionFinished(kDockyardReturnNotReady, Ref<GantryKilnCommandBuffer>(this));
}

void GantryKilnCommandBuffer::submissionFinished(DockyardReturn status, Ref<GantryKilnCommandBuffer> self)
{
    // Nothing the GPU touched needs to stay resident any more.
    if (_storage) GantryKilnCommandBufferStorageClearResourceLists(_storage);
    // The queue is fetched before self moves into the block. Once the block is queued it may
    // finish and drop the last reference on another thread, so no member may be touched after the
    // async call.
    SysDispatchQueue* q = _queue->completionQueue();
    q->async([self = std::move(self), status]() mutable {
        self->runCompletion(status);
        self = nullptr;
    });
}

// The order of the steps matters: events get their values first, then the error and status are
// settled, then handlers run, and only then are waiters released and the queue told. A handler can
// thus rely on the signalled values and the final status.
void GantryKilnCommandBuffer::runCompletion(DockyardReturn status)
{
    const bool ok = status == kDockyardSuccess;
    // A signal record gives its event its value once the work completed.
    if (ok && _storage) {
        std::vector<DockyardCommandRecord> records;
        DockyardWalkCommandStream(GantryKilnCommandBufferStorageKernelCommands(_storage), &records);
        for (const DockyardCommandRecord& r : records) {
            std::span<const uint8_t> bytes(_storage->kernelCommandStart + r.offset, r.size);
            if (r.type == kDockyardRecordLateEventSignalPlatform && r.size >= DockyardLateEventSignalLayout::kSize) {
                const uint64_t name = sysRecordGet(bytes, DockyardLateEventSignalLayout::eventName).value_or(0);
                // Every entry with the name is updated, as an event encoded several times is held
                // several times. Records are taken in stream order, so with two signals of one
                // event the later value is set last.
                for (const Ref<GantryKLNLateEvalEvent>& e : _lateEvents)
                    if (e->eventName() == name)
                        e->setSignaledValue(sysRecordGet(bytes, DockyardLateEventSignalLayout::value).value_or(0));
                continue;
            }
            const bool signal =
                r.type == kDockyardRecordEventSignalPlatform || r.type == kDockyardRecordEventSignalAgentPlatform;
            if (!signal || r.size < DockyardEventRecordLayout::kSize) continue;
            const uint64_t id = sysRecordGet(bytes, DockyardEventRecordLayout::eventId).value_or(0);
            // Ids start at 1, so 0, which a missing field also yields, matches no event, and an id
            // beyond the list is skipped instead of indexing past its end.
            if (id >= 1 && id <= _events.size())
                _events[id - 1]->setSignaledValue(sysRecordGet(bytes, DockyardEventRecordLayout::value).value_or(0));
        }
    }
    std::vector<Ref<KLNCommandBufferEncoderInfo>> infos;
    {
        std::lock_guard<std::mutex> g(_lock);
        // An error set earlier, by failCommit or setExecutionError, is kept because it is more
        // specific. Otherwise kDockyardReturnNotFound becomes the not-permitted error and other
        // failures become a fault.
        if (!ok && !_error)
            _error = KLNError::errorWithDomain_code_description(
                kGantryCommandBufferErrorDomain,
                status == kDockyardReturnNotFound ? kGantryCommandBufferErrorNotPermitted : kGantryCommandBufferErrorFault,
                std::string("Command buffer execution failed: ") + DockyardErrorString(status));
        infos = _encoderInfos;
    }
    if (_errorOptions & KLNCommandBufferErrorOptionEncoderExecutionStatus) getDriverEncoderInfoData(infos);
    // Work that finished with success still ends in Error if setExecutionError was called. error()
    // takes _lock, which is not recursive, so this line has to stay outside the locked blocks. The
    // status is stored before the handlers are taken: one added earlier is in the list, and one
    // added later sees the final status and dispatches itself. In the other order a handler could
    // be added in between and not run.
    _status.store(ok && !error() ? KLNCommandBufferStatus::Completed : KLNCommandBufferStatus::Error);
    std::vector<CompletedHandler> handlers;
    {
        std::lock_guard<std::mutex> g(_lock);
        handlers.swap(_handlers);
    }
    // Runs without _lock, so a handler may call error() or addCompletedHandler without blocking
    // itself.
    for (CompletedHandler& h : handlers) h(this);
    {
        std::lock_guard<std::mutex> g(_lock);
        // Set after the handlers have returned, so waitUntilCompleted covers them too. For the
        // same reason a handler taken from this list must not wait on its own buffer: the flag it
        // waits for comes only after it returns.
        _completionHandlersRan = true;
        _completed.notify_all();
    }
    _queue->commandBufferFinished();
}

void GantryKilnCommandBuffer::setExecutionError(int64_t code, const std::string& description)
{
    std::lock_guard<std::mutex> g(_lock);
    // The first error wins; later ones are dropped.
    if (!_error) _error = KLNError::errorWithDomain_code_description(kGantryCommandBufferErrorDomain, code, description);
}

Ref<KLNError> GantryKilnCommandBuffer::error() const
{
    std::lock_guard<std::mutex> g(_lock);
    return _error;
}

void GantryKilnCommandBuffer::addCompletedHandler(CompletedHandler handler)
{
    {
        std::lock_guard<std::mutex> g(_lock);
        // The status is read under _lock so that the check and the push cannot be split by
        // runCompletion taking the list.
        const KLNCommandBufferStatus s = _status.load();
        if (s != KLNCommandBufferStatus::Completed && s != KLNCommandBufferStatus::Error) {
            _handlers.push_back(std::move(handler));
            return;
        }
    }
    // Already complete: the handler runs on the completion queue like every other.
    Ref<GantryKilnCommandBuffer> self(this);
    // The block holds a reference, so the buffer lives until the handler has run.
    // waitUntilCompleted does not wait for handlers queued this way.
    _queue->completionQueue()->async([self, handler = std::move(handler)] { handler(self.get()); });
}

void GantryKilnCommandBuffer::waitUntilCompleted()
{
    std::unique_lock<std::mutex> g(_lock);
    // The predicate covers spurious wake-ups and a completion that came before the call. On a
    // buffer that has not been committed, this blocks until someone commits it and it completes.
    _completed.wait(g, [&] { return _completionHandlersRan; });
}

// ---- kernel command stream -------------------------------------------------------------------------

void GantryKilnCommandBuffer::growKernelCommandBuffer(uint64_t size)
{
    GantryKilnCommandBufferStorageGrowKernelCommandBuffer(_storage, size);
}

// Either output may be null. The pointers are copies of the current state: events encoded or space
// added later do not update them, so fetch them again after such calls.
void GantryKilnCommandBuffer::getCurrentKernelCommandBufferPointer_end(uint8_t** current, uint8_t** end) const
{
    if (current) *current = _storage->kernelCommandCurrent;
    if (end) *end = _storage->kernelCommandEnd;
}

void GantryKilnCommandBuffer::getCurrentKernelCommandBufferStart_current_end(uint8_t** start, uint8_t** current,
                                                                             uint8_t** end) const
{
    if (start) *start = _storage->kernelCommandStart;
    getCurrentKernelCommandBufferPointer_end(current, end);
}

// ---- debug buffer ----------------------------------------------------------------------------------

void GantryKilnCommandBuffer::allocDebugBuffer()
{
    // Does nothing when a buffer exists, or when the limit is below the initial size. If the
    // allocation fails, the pointer stays null and growDebugBuffer then does nothing.
    if (_debugBuffer || kGantryDebugBufferInitialSize > _debugBufferLimit) return;
    _debugBuffer.reset(new (std::nothrow) uint8_t[kGantryDebugBufferInitialSize]());
    if (_debugBuffer) _debugBufferSize = kGantryDebugBufferInitialSize;
}

void GantryKilnCommandBuffer::growDebugBuffer(uint64_t bytes)
{
    // bytes is compared with the limit first, so the subtraction cannot wrap. With a limit of 4096
    // and 1024 bytes in use, asking for 4000 more leaves room for 96, and the call returns without
    // growing.
    if (!_debugBuffer || bytes > _debugBufferLimit || _debugBufferSize > _debugBufferLimit - bytes) return;
    const uint64_t size = _debugBufferSize + bytes;
    std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[size]());
    // On failure the old buffer and its contents stay as they were; callers notice only by
    // fetching the range again.
    if (!grown) return;
    std::memcpy(grown.get(), _debugBuffer.get(), _debugBufferSize);
    // Frees the old block, so pointers obtained earlier from getDebugBufferPointerStart_end become
    // invalid. The added tail is zero-filled.
    _debugBuffer = std::move(grown);
    _debugBufferSize = size;
}

void GantryKilnCommandBuffer::getDebugBufferPointerStart_end(uint8_t** start, uint8_t** end) const
{
    if (start) *start = _debugBuffer.get();
    if (end) *end = _debugBuffer ? _debugBuffer.get() + _debugBufferSize : nullptr;
}

// ---- arguments, residency, encoder descriptions ----------------------------------------------------

void GantryKilnCommandBuffer::fillCommandBufferArgs_commandQueue(GantryCommandQueueCommandBufferArgs* args,
                                                                 GantryKilnCommandQueue* queue)
{
    using L = GantryCommandQueueCommandBufferArgsLayout;
    // Without a queue both priority fields are 0; the error options come from this buffer either
    // way.
    args->set(L::priority, queue ? queue->gpuPriority() : 0);
    args->set(L::priorityOffset, queue ? queue->gpuPriorityOffset() : 0);
    args->set(L::errorOptions, _errorOptions);
}

void GantryKilnCommandBuffer::useInternalResidencySet(KLNResidencySet* set)
{
    // The set stays referenced until resetForReuse or destruction, since nothing else here removes
    // it.
    if (set) _residencySets.emplace_back(set);
}

Ref<KLNCommandBufferEncoderInfo> GantryKilnCommandBuffer::addEncoderInfo(const KLNCommandEncoder* encoder)
{
    if (!encoder) return nullptr;
    // The label is read now, so renaming the encoder later does not change the info. List and
    // caller share the one object, and state set on it shows in both.
    Ref<KLNCommandBufferEncoderInfo> info = KLNCommandBufferEncoderInfo::create(encoder->label(), encoder->globalTraceObjectID());
    std::lock_guard<std::mutex> g(_lock);
    _encoderInfos.push_back(info);
    return info;
}

std::vector<Ref<KLNCommandBufferEncoderInfo>> GantryKilnCommandBuffer::encoderInfos() const
{
    // Returns a copy of the list, so the caller can walk it without the lock while encoders are
    // still being added.
    std::lock_guard<std::mutex> g(_lock);
    return _encoderInfos;
}

void GantryKilnCommandBuffer::getDriverEncoderInfoData(const std::vector<Ref<KLNCommandBufferEncoderInfo>>& infos)
{
    for (const Ref<KLNCommandBufferEncoderInfo>& i : infos) i->setErrorState(KLNCommandEncoderErrorStateCompleted);
}
