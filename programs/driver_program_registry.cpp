// The registry's protocol: blocking and non-blocking find-or-create of background-object and end-of-tile
// variants, the choice of the variants a render pass stores its tiles with, the uber switch and the
// pruning of uber variants.
#include <chrono>

#include "device/support/tarns_fatal.h"
#include "device/tarna_device_template.h"
#include "linker/tarn_dynamic_library.h"
#include "memory/tarna_buffer.h"
#include "platform/gantry/trace.h"
#include "platform/kiln/device.h"
#include "platform/kiln/failure.h"
#include "platform/system/config.h"
#include "platform/system/log.h"
#include "programs/driver_program_support.h"
#include "render/tarn_render_pipeline.h"

namespace Tarn {
namespace {

// -1 not read yet, else 0 or 1.
std::atomic<int> uberSwitch{-1};

// One second in nanoseconds, given to the pruning timers when the last counted use of an uber
// variant is released.
constexpr uint64_t kPruningDelayNs = 1000000000ull;

// What a kind of the blocking and non-blocking forms builds from a reply, and its trace codes.
template <class Variant>
struct DriverVariantKind;

template <>
struct DriverVariantKind<HAL300::BackgroundObjectProgramVariant> {
    static constexpr uint32_t kRequested = kTraceBackgroundObjectRequested;
    static constexpr uint32_t kBuilt = kTraceBackgroundObjectBuilt;
    static constexpr bool kSoftwareRequest = false;
    static std::unique_ptr<HAL300::BackgroundObjectProgramVariant> build(Device& device, const TKCDeserializedReply& reply,
                                                                         const BackgroundObjectProgramKey& key)
    {
        // Needs a reply that has passed isReplyValid. compileIntoEntry makes that check before it
        // calls build, and so must any new caller.
        const ProgramBindingRemap remap(reply, 0, true);
        return std::make_unique<HAL300::BackgroundObjectProgramVariant>(device, reply, remap, key);
    }
};

template <>
struct DriverVariantKind<HAL300::EndOfTileProgramVariant> {
    static constexpr uint32_t kRequested = kTraceEndOfTileRequested;
    static constexpr uint32_t kBuilt = kTraceEndOfTileBuilt;
    static constexpr bool kSoftwareRequest = false;
    static std::unique_ptr<HAL300::EndOfTileProgramVariant> build(Device& device, const TKCDeserializedReply& reply,
                                                                  const EndOfTileProgramKey& key)
    {
        const ProgramBindingRemap remap(reply, 0, true);
        return std::make_unique<HAL300::EndOfTileProgramVariant>(device, reply, remap, key);
    }
};

template <>
struct DriverVariantKind<HAL300::SWEndOfTileProgramVariant> {
    static constexpr uint32_t kRequested = kTraceEndOfTileRequested;
    static constexpr uint32_t kBuilt = kTraceEndOfTileBuilt;
    // The trace codes are the same as for EndOfTileProgramVariant. This flag lets the blocking
    // form tell the two apart, by a 1 in the last word of the request event.
    static constexpr bool kSoftwareRequest = true;
    static std::unique_ptr<HAL300::SWEndOfTileProgramVariant> build(Device& device, const TKCDeserializedReply& reply,
                                                                    const EndOfTileProgramKey& key)
    {
        const ProgramBindingRemap remap(reply, 0, true);
        // The fragment state and the dispatch words are the variant's own construction.
        return std::make_unique<HAL300::SWEndOfTileProgramVariant>(device, reply, remap, key);
    }
};

// Requests the compile and settles the entry from the completion, with a variant on success or
// with null, an error and a text on failure. blocking chooses how a failure is treated and async
// how the request is sent; they are separate because the non-blocking form also compiles
// synchronously when its key is precompiled. resultSlot is written by the completion, so it has to
// stay alive until that has run; the blocking form passes a local variable and relies on async
// being false.
template <class Variant, class ProgramType, class Key>
void compileIntoEntry(Device& device, typename ProgramType::Entry* entry, const Key& key,
                      const Device::BinaryArchives& archives, bool async, bool blocking, Variant** resultSlot)
{
    using Kind = DriverVariantKind<Variant>;
    const uint64_t traceId = device.driverPrograms().traceId;
    // The completion keeps its own copy of the key until it has run.
    sendDriverRequest(
        device, key, archives,
        [&device, entry, key, blocking, resultSlot, traceId](TKCDeserializedReply& reply, uint64_t error,
                                                             const std::optional<std::string>& message) {
            // A reply the binding remap cannot index is a failed compile of the driver's shader.
            const bool remappable = error != KLNCompilerErrorNoError || ProgramBindingRemap::isReplyValid(reply);
            // A compiler error keeps its own code and text. Only an error-free reply is checked
            // for its bindings, and one that fails the check is turned into a compilation error
            // with the internal message.
            const uint64_t status = remappable ? error : uint64_t{KLNCompilerErrorCompilationError};
            const std::optional<std::string> text =
                remappable ? message : std::optional<std::string>(kInternalCompileErrorMessage);
            // The entry is filled on failure too, because other threads may be waiting on its
            // group. A blocking caller among them then finds a null variant and ends in the
            // assertion of findOrCreateDriverProgramVariant.
            auto fail = [&](uint64_t failure, const std::optional<std::string>& why) {
                if (blocking) crashDriverProgramCompile(key, failure, why);
                SysLogWrite(SysLogLevel::Fault, driverProgramFaultMessage(why.value_or(""), failure, key));
                ProgramType::fillEntry(entry, nullptr, failure, why);
            };
            if (status != KLNCompilerErrorNoError) return fail(status, text);
            std::unique_ptr<Variant> variant = Kind::build(device, reply, key);
            // A reply whose gathers would read outside the variant's tables is malformed.
            if (!variant->driverTable.insideTables)
                return fail(KLNCompilerErrorCompilationError, std::string(kInternalCompileErrorMessage));
            // The pointer has to be taken before the move below. Ownership then passes to the
            // entry, and the object keeps its address.
            if (resultSlot) *resultSlot = variant.get();
            traceDriverProgram(Kind::kBuilt, traceId, reinterpret_cast<uint64_t>(entry), replyCodeSize(reply));
            ProgramType::fillEntry(entry, std::move(variant), error, message);
        },
        async);
}

}  // namespace

// Keeps the low byte of u[0], clears u[1] and u[2], and replaces the low 32 bits of x with that
// byte. With u[0] = 0x1F3, both u[0] and the low half of x become 0xF3. The upper half of x, the
// state words and u[3] carry over.
EndOfTileProgramKey endOfTileCompanionKey(const EndOfTileProgramKey& key)
{
    EndOfTileProgramKey companion = key;
    companion.u[0] = key.u[0] & 0xFF;
    companion.u[1] = companion.u[2] = 0;
    companion.state.x = (key.state.x & ~0xFFFFFFFFull) | companion.u[0];
    return companion;
}

namespace {

// The hardware-erratum workaround key: U1 masked by U4, the store mask of X from it without U2's stores,
// no bit 55, bit 56 set, bit 58 when the workaround is on.
EndOfTileProgramKey workaroundKey(const EndOfTileProgramKey& key)
{
    // With u[0] = 0x0F, u[3] = 0x07 and u[1] = 0x01, the new u[0] is 0x07 and the low 16 bits of x
    // become 0x06. Bit 56 makes x differ from kUberX, so the result is never an uber key and uber
    // pruning does not reach its variant.
    EndOfTileProgramKey workaround = key;
    workaround.u[0] = key.u[0] & key.u[3];
    uint64_t x = (key.state.x & ~0xFFFFull) | (uint64_t{workaround.u[0]} & ~uint64_t{key.u[1]} & 0xFFFF);
    x &= ~(1ull << 55);
    x |= 1ull << 56;
    if (Device::enableGIN1403EOT2ReadSWWA()) x |= EndOfTileProgramKey::kWorkaroundX;
    else x &= ~EndOfTileProgramKey::kWorkaroundX;
    workaround.state.x = x;
    return workaround;
}

bool companionIsSelf(const EndOfTileProgramKey& key)
{
    // Such a key already has the u values endOfTileCompanionKey would give it. The variant then
    // serves as its own companion, and no second compile is requested.
    return key.u[0] <= 255 && key.u[1] == 0 && key.u[2] == 0;
}

}  // namespace

// ---- Shared helpers

void sendDriverRequest(Device& device, const ProgramKeyBase& key, const Device::BinaryArchives& archives,
                       DriverCompileCompletion completion, bool async)
{
    // Without a compiler the completion runs here, on the calling thread and before the return,
    // even when async was asked for. It gets an empty reply with a fatal error, so a completion
    // has to look at the error before it reads the reply.
    if (!device._compiler) {
        TKCDeserializedReply none;
        completion(none, KLNCompilerErrorFatalError, std::string(kNoCompilerMessage));
        return;
    }
    device._compiler->compileProgram(key, archives, std::move(completion), async);
}

// Serializes the key so that the crash report carries the stream that identifies the program. An
// absent compiler message is replaced by the internal one.
void crashDriverProgramCompile(const ProgramKeyBase& key, uint64_t error, const std::optional<std::string>& message)
{
    const void* bytes = nullptr;
    size_t length = 0;
    key.serialize(bytes, length);
    tarnsCrashedDriverProgramCompile({message.value_or(kInternalCompileErrorMessage),
                                      compilerErrorName(static_cast<int64_t>(error)), static_cast<uint32_t>(length),
                                      bytes});
}

// Makes the same check as compileIntoEntry, but there is no entry to fill: a reply that fails goes
// straight to the crash report.
void requireRemappableDriverReply(const ProgramKeyBase& key, const TKCDeserializedReply& reply)
{
    if (!ProgramBindingRemap::isReplyValid(reply))
        crashDriverProgramCompile(key, KLNCompilerErrorCompilationError, std::string(kInternalCompileErrorMessage));
}

void requireInsideDriverTables(const ProgramKeyBase& key, const ProgramVariant& variant)
{
    if (!variant.driverTable.insideTables)
        crashDriverProgramCompile(key, KLNCompilerErrorCompilationError, std::string(kInternalCompileErrorMessage));
}

void crashDriverProgramAssertion(const std::optional<std::string>& message)
{
    tarnsFailedAssertionCompilerNoError(message.value_or(kInternalCompileErrorMessage));
}

void failDriverProgramAssertion(const char* function, const char* expression)
{
    KLNReleaseAssert(false, "%s: %s", function, expression);
    // Guarantees that control does not come back, whatever the assertion above does.
    // findOrCreateDriverProgramVariant depends on this to return a non-null variant.
    std::abort();
}

void traceDriverProgram(uint32_t code, uint64_t w0, uint64_t w1, uint64_t w2, uint64_t w3)
{
    // Only the event is skipped when tracing is off; callers still evaluate their arguments, so
    // these should stay cheap.
    if (GantryDeviceTracingEnabled()) GantryDeviceTraceEvent(0, kTraceClassDriverProgram, code, w0, w1, w2, w3);
}

std::string driverProgramFaultMessage(const std::string& compilerMessage, uint64_t error, const ProgramKeyBase& key)
{
    const void* bytes = nullptr;
    size_t length = 0;
    key.serialize(bytes, length);
    return "Tarn: " + composeCrashMessage(compilerMessage, compilerErrorName(static_cast<int64_t>(error)), bytes,
                                          static_cast<uint32_t>(length));
}

bool areDriverUberShadersDisabled()
{
    // The preference is read on first use and cached. Threads that race may each read it, but the
    // exchange lets one answer in and the others take the stored one through expected, so they
    // agree on the result.
    int answer = uberSwitch.load(std::memory_order_acquire);
    if (answer < 0) {
        answer = SysPreferencesGetBool(KLNPreferenceDomain, "DisableDriverUberVariants") ? 1 : 0;
        int expected = -1;
        if (!uberSwitch.compare_exchange_strong(expected, answer, std::memory_order_acq_rel)) answer = expected;
    }
    return answer == 1;
}

void resetDriverUberSwitchForTesting()
{
    uberSwitch.store(-1, std::memory_order_release);
}

// ---- The registry's state

DriverProgramState::DriverProgramState(Device& d) : device(d), traceId(d._apiDevice ? d._apiDevice->registryID() : 0) {}

DriverProgramState::~DriverProgramState()
{
    // No pruning from here on: the timers stop and a handler already running finishes first.
    for (const Ref<SysDispatchSource>& timer : {backgroundObjectPruningTimer, endOfTilePruningTimer})
        if (timer) timer->cancel();
    // The empty block gets its turn after a handler that is in progress, so the sync returns once
    // that handler is done. If the destructor itself runs on the queue, the sync would wait for
    // its own caller, so it is left out.
    if (pruningQueue && !pruningQueue->isCurrent()) pruningQueue->sync([] {});

    // Compiles still running write into their entries: wait for them before anything goes.
    {
        SysUnfairLockGuard g(backgroundObjectLock);
        backgroundObject.waitForPendingCompiles();
    }
    {
        SysUnfairLockGuard g(endOfTileLock);
        endOfTile.waitForPendingCompiles();
    }
    // The pruning timers do not touch this program, so it is waited for without a lock.
    swEndOfTile.waitForPendingCompiles();

    // Each library in the map and each one replaced earlier gets one release here. Clearing the
    // containers would only drop the pointers.
    for (auto& [key, library] : statelessLibraries)
        if (library.library) library.library->release();
    statelessLibraries.clear();
    for (TarnSorrelFamilyDynamicLibrary* library : replacedStatelessLibraries) library->release();
    replacedStatelessLibraries.clear();
    // The exchange empties the atomic slot as the pipeline is taken out. Deleting null is allowed,
    // so a pipeline that was not created needs no test.
    delete progressMarkerPipeline.exchange(nullptr);
    // The heap is given up through the library object, so this has to come before the reset.
    if (fragmentSyncLibrary) fragmentSyncLibrary->deallocateCodeHeap();
    fragmentSyncLibrary.reset();
}

void Device::DriverProgramStateDeleter::operator()(DriverProgramState* state) const
{
    delete state;
}

DriverProgramState& Device::driverPrograms()
{
    // The device's constructor makes the registry before any other thread can see the device; later
    // calls take the fast path without a once-check.
    if (DriverProgramState* state = _driverPrograms.get()) return *state;
    // If several threads get this far, one creates the registry and the others wait for it. The
    // DriverProgramState constructor must not call driverPrograms() on the same device, as that
    // would enter this call_once again from within.
    std::call_once(_driverProgramsOnce, [this] { _driverPrograms.reset(new DriverProgramState(*this)); });
    return *_driverPrograms;
}

// ---- Blocking and non-blocking find-or-create

template <class Variant, class Key, class ProgramType>
Variant* Device::findOrCreateDriverProgramVariant(ProgramType& program, const Key& key, const BinaryArchives& archives)
{
    using Kind = DriverVariantKind<Variant>;
    bool isNew = false;
    Ref<SysDispatchGroup> group;
    // isNew makes this caller the owner of the entry's compile. The owner compiles synchronously
    // and gets its result through resultSlot, while any other caller waits on the group until the
    // entry is settled. That wait also covers a compile the non-blocking form started
    // asynchronously.
    auto* entry = program.getOrCreateVariantEntry(key, isNew, &group);
    Variant* result = nullptr;
    if (isNew) {
        const uint64_t id = driverPrograms().traceId;
        if (Kind::kSoftwareRequest) traceDriverProgram(Kind::kRequested, id, reinterpret_cast<uint64_t>(entry), 0, 1);
        else traceDriverProgram(Kind::kRequested, id, reinterpret_cast<uint64_t>(entry), 0);
        compileIntoEntry<Variant, ProgramType>(*this, entry, key, archives, false, true, &result);
    } else {
        group->wait();
        // Read only after the wait, since the completion of the other caller's compile sets it.
        result = entry->variant.get();
    }
    // Null can come from a compile that the non-blocking form started: its failure is logged and
    // leaves an entry with no variant, which a blocking caller cannot accept.
    if (!result) failDriverProgramAssertion("findOrCreateDriverProgramVariant", "returnVariant != nullptr");
    return result;
}

template <class Variant, class Key, class ProgramType>
Variant* Device::tryFindOrCreateDriverProgramVariant(ProgramType& program, const Key& key,
                                                     const BinaryArchives& archives)
{
    using Kind = DriverVariantKind<Variant>;
    bool isNew = false;
    auto* entry = program.getOrCreateVariantEntry(key, isNew);
    if (isNew) {
        // A precompiled key is compiled synchronously, so its variant can be returned by this very
        // call. Any other key goes to an asynchronous compile, and callers get null until a later
        // call finds the entry filled.
        const bool precompiled = key.isPrecompiledToPipelineCache() || key.isPrecompiledToBinaryArchive();
        traceDriverProgram(Kind::kRequested, driverPrograms().traceId, reinterpret_cast<uint64_t>(entry), !precompiled);
        compileIntoEntry<Variant, ProgramType>(*this, entry, key, archives, !precompiled, false, nullptr);
    }
    // Nothing is waited for, so null means that the compile is still running or has failed.
    // Callers need a fallback for both.
    return entry->variant.get();
}

// The templates are defined in this source, so a variant type that other sources use needs its
// instantiation here.
template HAL300::BackgroundObjectProgramVariant*
Device::findOrCreateDriverProgramVariant<HAL300::BackgroundObjectProgramVariant>(HAL300::BackgroundObjectProgram&,
                                                                                 const BackgroundObjectProgramKey&,
                                                                                 const BinaryArchives&);
template HAL300::BackgroundObjectProgramVariant*
Device::tryFindOrCreateDriverProgramVariant<HAL300::BackgroundObjectProgramVariant>(HAL300::BackgroundObjectProgram&,
                                                                                    const BackgroundObjectProgramKey&,
                                                                                    const BinaryArchives&);
template HAL300::EndOfTileProgramVariant*
Device::findOrCreateDriverProgramVariant<HAL300::EndOfTileProgramVariant>(HAL300::EndOfTileProgram&,
                                                                          const EndOfTileProgramKey&,
                                                                          const BinaryArchives&);
template HAL300::EndOfTileProgramVariant*
Device::tryFindOrCreateDriverProgramVariant<HAL300::EndOfTileProgramVariant>(HAL300::EndOfTileProgram&,
                                                                             const EndOfTileProgramKey&,
                                                                             const BinaryArchives&);
// The software kind is instantiated for the blocking form only.
template HAL300::SWEndOfTileProgramVariant*
Device::findOrCreateDriverProgramVariant<HAL300::SWEndOfTileProgramVariant>(HAL300::SWEndOfTileProgram&,
                                                                            const EndOfTileProgramKey&,
                                                                            const BinaryArchives&);

// ---- End-of-tile selection

bool Device::enableGIN1403EOT2ReadSWWA()
{
    static const bool enabled = true;
    return enabled;
}

// Fills in the pass's own variant, its companion and the workaround variant. A variant or
// companion that comes in non-null is kept, while workaround is overwritten. Exact variants are
// tried first without waiting for asynchronous compiles; if either is not ready, the uber key is
// looked up under endOfTileLock with the blocking form. True means one uber use was counted, which
// the caller has to give back through releaseUberVariantUses, or the count never returns to zero
// and the uber variants are not pruned.
bool Device::populateEndOfTileProgramVariants(const EndOfTileProgramKey& key, const BinaryArchives& archives,
                                              HAL300::EndOfTileProgramVariant*& variant,
                                              HAL300::EndOfTileProgramVariant*& companion,
                                              HAL300::EndOfTileProgramVariant*& workaround, uint64_t traceValue)
{
    bool countedUberUse = false;
    using Variant = HAL300::EndOfTileProgramVariant;
    DriverProgramState& dp = driverPrograms();
    HAL300::EndOfTileProgram& program = dp.endOfTile;
    const BinaryArchives none;
    traceDriverProgram(kTracePopulateEndOfTileBegin, dp.traceId, traceValue, 0);

    // The switch, bit 55 or 56 of x, or a key that is itself uber leads to the exact path, which
    // waits for its compiles. Excluding uber keys also keeps the unlocked lookup of key away from
    // entries that pruning can remove.
    const bool uberAllowed =
        !areDriverUberShadersDisabled() && !(key.state.x & EndOfTileProgramKey::kNoUberX) && !key.isUberKey();
    bool done = false;
    bool exact = true;
    EndOfTileProgramKey lookup = key;
    if (uberAllowed) {
        // Without the device lock: only variants already built, exact compiles started asynchronously.
        if (!variant) variant = tryFindOrCreateDriverProgramVariant<Variant>(program, key, archives);
        if (!companion) {
            Tarn::EndOfTileProgramVariant* cached = variant ? variant->companionVariant.load() : nullptr;
            if (companionIsSelf(key)) {
                // When variant is still null the companion stays null too, which sends both to the
                // uber lookup.
                companion = variant;
            } else if (cached) {
                // A companion remembered by an earlier pass saves deriving its key and looking it
                // up.
                companion = static_cast<Variant*>(cached);
            } else {
                companion = tryFindOrCreateDriverProgramVariant<Variant>(program, endOfTileCompanionKey(key), archives);
                if (companion && variant) variant->companionVariant.store(companion);
            }
        }
        if (variant && companion) {
            traceDriverProgram(kTracePopulateEndOfTileEnd, dp.traceId, traceValue, 0);
            done = true;
        } else {
            // Until the exact variants are built the precompiled uber variant stands in.
            lookup = key.uberKey();
            // One of the two may already hold its exact variant. It is kept, and only the null one
            // is filled from the uber key.
            exact = false;
        }
    }
    if (!done) {
        // The caller's archives go with exact lookups only; uber keys count as precompiled to the
        // pipeline cache.
        const BinaryArchives& lookupArchives = exact ? archives : none;
        SysUnfairLockGuard g(dp.endOfTileLock);
        if (lookup.isUberKey()) {
            // Counted under the lock and before the lookup. The pruning handler takes the same
            // lock and tests this count, so it cannot remove the uber variant between the lookup
            // and its use by the pass.
            Tarn::EndOfTileProgramVariant::liveUberVariantUses.fetch_add(1);
            countedUberUse = true;
        }
        if (!variant) variant = findOrCreateDriverProgramVariant<Variant>(program, lookup, lookupArchives);
        if (!companion) {
            Tarn::EndOfTileProgramVariant* cached = variant->companionVariant.load();
            if (companionIsSelf(key)) {
                companion = variant;
            } else if (cached) {
                companion = static_cast<Variant*>(cached);
            } else {
                // On the uber path this is the same key as lookup. If variant is the uber one, the
                // call finds it again and both pointers are equal.
                const EndOfTileProgramKey companionLookup = exact ? endOfTileCompanionKey(key) : key.uberKey();
                companion = findOrCreateDriverProgramVariant<Variant>(program, companionLookup, lookupArchives);
                // Remembered only when both are uber or both exact. An exact variant that stored
                // an uber companion would go on using it after the exact companion is built, and
                // could be left with a pointer to a pruned variant.
                if (variant->isUberVariant == companion->isUberVariant) variant->companionVariant.store(companion);
            }
        }
        traceDriverProgram(kTracePopulateEndOfTileEnd, dp.traceId, traceValue, 0);
    }

    // The workaround variant, when already built; the pass's own variant until then.
    const EndOfTileProgramKey workaroundLookup = workaroundKey(key);
    traceDriverProgram(kTracePopulateEndOfTileBegin, dp.traceId, traceValue, 1);
    // The guard of the block above has ended with its scope, so the lock can be taken again here.
    SysUnfairLockGuard g(dp.endOfTileLock);
    // A miss also starts the compile, so a later pass can pick the variant up. The fallback to
    // variant is non-null by now on both paths.
    workaround = tryFindOrCreateDriverProgramVariant<Variant>(program, workaroundLookup, archives);
    if (!workaround) workaround = variant;
    traceDriverProgram(kTracePopulateEndOfTileEnd, dp.traceId, traceValue, 1);
    return countedUberUse;
}

// ---- Uber pruning

void Device::installUberPruningTimers(SysDispatchQueue* queue)
{
    DriverProgramState& dp = driverPrograms();
    // The background-object timer stands for both timers, as they are installed together. A second
    // call leaves the queue and the timers as they are.
    if (dp.backgroundObjectPruningTimer) return;
    if (!queue) {
        dp.pruningQueue = SysDispatchQueue::create(std::string(kQueueLabelPrefix) + "uber-variant-pruning",
                                                   SysDispatchQueue::Kind::Serial, SysQoS::Utility);
        queue = dp.pruningQueue.get();
    } else {
        // The reference keeps the caller's queue alive for as long as the registry needs it to
        // drain the handlers.
        dp.pruningQueue = Ref<SysDispatchQueue>(queue);
    }
    auto install = [&](Ref<SysDispatchSource>& timer, auto prune) {
        timer = SysDispatchSource::createTimer(queue);
        // A start of forever leaves the timer resumed but idle. It takes releaseUberVariantUses to
        // give it a delay.
        timer->setTimer(SysDispatchTimeForever, SysDispatchTimeForever, kPruningDelayNs);
        timer->setEventHandler(prune);
        timer->resume();
    };
    // The handlers refer to the registry itself, not to a copy, and so depend on its destructor to
    // cancel the timers and drain the queue before the state goes.
    install(dp.backgroundObjectPruningTimer, [&dp] {
        SysUnfairLockGuard g(dp.backgroundObjectLock);
        // A pass may have taken a new use after the timer was set. Nothing is pruned then, and the
        // release that brings the count back to zero sets the timer again.
        if (Tarn::BackgroundObjectProgramVariant::liveUberVariantUses.load() != 0) return;
        for (const BackgroundObjectProgramKey& key : BackgroundObjectProgramKey::enumerateUberKeys())
            dp.backgroundObject.pruneVariant(key);
    });
    install(dp.endOfTilePruningTimer, [&dp] {
        SysUnfairLockGuard g(dp.endOfTileLock);
        // The count is raised under this same lock in populateEndOfTileProgramVariants, so a zero
        // read here holds until the pruning is done.
        if (Tarn::EndOfTileProgramVariant::liveUberVariantUses.load() != 0) return;
        for (const EndOfTileProgramKey& key : EndOfTileProgramKey::enumerateUberKeys()) dp.endOfTile.pruneVariant(key);
    });
}

void Device::releaseUberVariantUses(uint64_t backgroundObjectUses, uint64_t endOfTileUses)
{
    DriverProgramState& dp = driverPrograms();
    auto release = [](std::atomic<uint64_t>& count, uint64_t uses, SysDispatchSource* timer) {
        // Has to leave early: with the count at zero, subtracting 0 would return 0, match uses and
        // set the timer for no reason.
        if (uses == 0) return;
        // fetch_sub returns the old count, so a match means this call brought it to zero. From 5
        // uses, releasing 2 leaves 3 and no timer; releasing those 3 sets it. Releasing more than
        // was counted would wrap the unsigned count. If the timers are not installed, the count
        // still drops but no pruning is scheduled.
        if (count.fetch_sub(uses) == uses && timer) timer->setTimer(kPruningDelayNs, SysDispatchTimeForever, kPruningDelayNs);
    };
    release(Tarn::BackgroundObjectProgramVariant::liveUberVariantUses, backgroundObjectUses,
            dp.backgroundObjectPruningTimer.get());
    release(Tarn::EndOfTileProgramVariant::liveUberVariantUses, endOfTileUses, dp.endOfTilePruningTimer.get());
}

}  // namespace Tarn
