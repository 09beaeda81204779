/*
 * Brings up and tears down the API device object, and makes its bundle and classes known when the
 * library is loaded. Creation takes the process-wide options, initialises the base device, builds
 * the core device behind _impl and then gives one verdict in `ok`; compiler set-up is a second
 * stage that finds its resources through getBundle. Labelled pipeline states are held weakly in a
 * locked list, which the signpost callback walks when tracing is enabled. Teardown has to run in
 * the opposite direction, callback first, because that callback uses both the list and the core
 * device.
 */
#include "device/tarna_device_template.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "compiler/tarn_compiler.h"
#include "compiler/tkc_target.h"
#include "compiler/user_common_shader_factory.h"
#include "compiler/user_render_pipeline.h"
#include "compiler/user_tile_shader_factory.h"
#include "compute/tarn_cdm_substream_processor.h"
#include "device/support/tarns_process_state.h"
#include "device/tarn_device.h"
#include "device/tarna_device_options.h"
#include "device/tarna_pipeline_label_signposts.h"
#include "device/tarna_trace_event.h"
#include "device/tarns_driver_connection.h"
#include "device/support/tarns_util.h"
#include "platform/kiln/registry.h"
#include "platform/system/log.h"

namespace {
constexpr const char kTarnSourceName[] = "tarna_device_template";

// Shared by all devices of the process. It is only ever set here, so one device whose options ask
// for replacement switches it on for the others too.
std::atomic<bool> accessorsReplaced{false};

// The position in the table is the revision index, so entries must not be reordered. Entry 0
// doubles as the answer for an index beyond the end.
constexpr const char* kTarnGPURevName[] = {"UnknownRev", "A0", "A1", "B0", "B1", "C0", "C1"};
}  // namespace

bool TarnSorrelFamilyDevice::compatibilityAccessorsReplaced()
{
    return accessorsReplaced.load();
}

KLNDevice* TarnSorrelFamilyDevice::initWithAcceleratorPort(KLNAcceleratorPort port)
{
    TarnSorrelFamilyDevice* d = initWithAcceleratorPort_simultaneousInstances(port, kTarnSimultaneousInstances);
    // The result is not checked: a device whose compiler set-up failed is still returned, only
    // without shader factories.
    if (d) d->setupCompiler(kTarnCompilerSetupFlags);
    return d;
}

TarnSorrelFamilyDevice* TarnSorrelFamilyDevice::initWithAcceleratorPort_simultaneousInstances(KLNAcceleratorPort port,
                                                                                               uint32_t instances)
{
    // Options: gathered once per process; every device of the process receives the same result.
    const Tarn::GatheredDeviceOptions& options = Tarn::gatherDeviceOptions();
    _compatDeviceName = options.compatDeviceName;
    _compatDeviceVendor = options.compatDeviceVendor;
    // Stored before the base initialiser runs, so the flag stays set even when this creation
    // fails.
    if (options.replaceNameAccessors) accessorsReplaced.store(true);

    if (!initWithAcceleratorPort_options(port, options.kernelOptions)) return nullptr;

    _impl = new Tarn::Device(this, options.options, instances);
    // Without a notification port none of the kernel steps below is tried and the creation fails.
    bool ok = _impl->hasNotificationPort();
    if (ok) {
        // Every kernel step runs even after one failed; the creation decides at the end.
        ok &= Tarn::checkDeviceConnectionSanity(_impl->_deviceRef);
        ok &= _impl->readGPUCoreConfig();
        ok &= _impl->setupUSCProfileControl();
        ok &= _impl->registerForDeviceNotifications();
        // Must follow readGPUCoreConfig, which comes before it in this block, because it takes the
        // core configuration as input.
        Tarn::Device::setupDataBufferParams(_impl->_gpuCoreConfig);
    }
    // Every descriptor-slot pool receives the device object.
    for (Tarn::MempoolCore* pool : _impl->mempools())
        if (pool) pool->setDevice(this);

    // The telemetry collector learns the family name and the base device; it collects only in
    // processes that capture telemetry.
    if (ok && _impl->_telemetry) _impl->_telemetry->setup(familyName(), this);
    // Nothing after this point changes `ok`, so signpost registration, the substream processor and
    // the returned pointer all follow the same verdict.
    if (ok) _impl->createConnectionDependentMembers();
    if (ok) {
        Tarn::tarnaSignpostInitialize();
        _registerForSignpostEnablement();
    }
    else _impl->releaseConnectionDependentMembers();

    _segmentByteThreshold = Tarn::getSystemMemorySize();
    performance_state_assertion = nullptr;
    // Built only on success, so the failure path below has no processor to free.
    if (ok) cdmSubstreamProcessor = new Tarn::HAL300::EncoderComputeServiceCDMSubstreamProcessor(this);
    _pipelineStates = std::make_unique<std::vector<WeakRef<KLNObject>>>();
    _disableComputeEncoderCoalescing = false;
    _disableBlitEncoderCoalescing = false;
    _disableEncoderCoalescing = false;

    if (ok) return this;
    _pipelineStates.reset();
    // The core is deleted and nulled before release(), so a destructor run from there finds null
    // and does not delete it again. No signpost callback exists on this path, since registration
    // needs `ok`.
    delete _impl;
    _impl = nullptr;
    release();
    TARN_REPORT("-[TarnSorrelFamilyDevice initWithAcceleratorPort:simultaneousInstances:]", "Device creation failed\n");
    return nullptr;
}

// Returns false at the first missing piece: core device, driver shader file, readable cache,
// compiler. The core keeps the target architecture and device info even when a later step fails.
bool TarnSorrelFamilyDevice::setupCompiler(uint32_t targetArchitecture)
{
    constexpr const char* kFunction = "-[TarnSorrelFamilyDevice setupCompiler:]";
    _compilerSetupFlags = targetArchitecture;
    if (!_impl) return false;
    Tarn::Device& core = *_impl;
    core._targetArchitecture = targetArchitecture;
    const Tarn::GPURevision revision = Tarn::gpuRevisionForTargetArchitecture(targetArchitecture);
    // Filled in before the cache is opened, because the open below is given the core's target
    // device info.
    core._targetDeviceInfo = {revision.number, 0x20001, revision.name, 0x1000002};

    const std::optional<SysBundle> bundle = Tarn::getBundle();
    // The revision name serves as the file extension. A missing bundle or a missing name both end
    // in nullopt, and the report prints "(null)" for whichever was absent.
    const std::optional<std::string> driverShaders =
        bundle && revision.name ? SysBundlePathForResource(*bundle, "ds", revision.name) : std::nullopt;
    if (!driverShaders) {
        TARN_REPORT(kFunction, "FATAL: driver shader binary file not found in %s for extension %s!!!\n\n",
                    bundle ? bundle->resourcePath.c_str() : "(null)", revision.name ? revision.name : "(null)");
        return false;
    }
    KLNPipelineCache* opened =
        KLNPipelineCache::alloc()->initWithFilePath_readOnly_deviceInfo(*driverShaders, true, core.targetDeviceInfo());
    if (!opened) {
        TARN_REPORT(kFunction, "unable to load precompiled driver shaders\n");
        return false;
    }
    Ref<KLNPipelineCache> cache = Ref<KLNPipelineCache>::adopt(opened);

    // Dereferencing the bundle is valid here because a driver shader path can only have come from
    // an existing bundle. A missing runtime library is no failure at this point; the compiler is
    // merely told of it.
    const bool runtimeFound = SysBundlePathForResource(*bundle, "kiln_rt", "kilnlib").has_value();
    core._compiler = Tarn::Compiler::initialize(targetArchitecture, this, bundle->resourcePath, runtimeFound,
                                                std::move(cache), core._telemetry.get());
    const bool kirnt = Tarn::Compiler::shouldUseKIRNTInterfaces(false);
    if (core._compiler) {
        const uint64_t traceId = globalTraceObjectID();
        core._commonShaderFactory = std::make_unique<Tarn::UserCommonShaderFactory>(core._compiler.get(), traceId, kirnt);
        core._tileShaderFactory = std::make_unique<Tarn::UserTileShaderFactory>(core._compiler.get(), traceId, kirnt);
        return true;
    }
    // The compiler slot has just been overwritten with null, so factories left from an earlier
    // successful call must go as well: they were built on the previous compiler.
    core._commonShaderFactory.reset();
    core._tileShaderFactory.reset();
    TARN_REPORT(kFunction, "Compiler setup failed.\n");
    return false;
}

// Deregistration comes first because the callback captures this device and reads _impl and the
// pipeline list. After a failed creation the pointers are already null and the deletes do nothing.
TarnSorrelFamilyDevice::~TarnSorrelFamilyDevice()
{
    _deregisterForSignpostEnablement();
    delete _impl;
    _impl = nullptr;
    delete cdmSubstreamProcessor;
    cdmSubstreamProcessor = nullptr;
    _pipelineStates.reset();
}

std::string TarnSorrelFamilyDevice::name() const
{
    // A configured name replaces the device's; a device without one answers as usual.
    if (compatibilityAccessorsReplaced() && !_compatDeviceName.empty()) return fake_name();
    return GantryKilnDevice::name();
}

// Decided separately from name(): with a compatibility name but no compatibility vendor
// configured, the name is replaced and the vendor stays "Brennic".
std::string TarnSorrelFamilyDevice::vendorName() const
{
    if (compatibilityAccessorsReplaced() && !_compatDeviceVendor.empty()) return fake_vendor();
    return "Brennic";
}

uint64_t TarnSorrelFamilyDevice::deviceCreationFlags() const
{
    return _impl ? _impl->_deviceOptions : 0;
}

uint32_t TarnSorrelFamilyDevice::gpuCoreCount() const
{
    if (!_impl) return 0;
    const TarnGPUCoreConfig& c = _impl->_gpuCoreConfig;
    // The core mask is counted only when its valid field is exactly 1; otherwise the plain core
    // count field answers.
    return c.get(TarnGPUCoreConfig::Fields::coreMaskValid) == 1 ? c.coreMaskBitCount() : c.field32(TarnGPUCoreConfig::Fields::coreCount);
}

std::optional<std::string> TarnSorrelFamilyDevice::gpuRevisionName() const
{
    if (!_impl) return std::nullopt;
    // Index 3 gives "B0", while index 7 is past the table and gives "UnknownRev". Nullopt is kept
    // for a device without a core.
    return std::string(Tarn::gpuRevisionNameForIndex(_impl->_gpuCoreConfig.field32(TarnGPUCoreConfig::Fields::revisionIndex)));
}

void TarnSorrelFamilyDevice::_registerForSignpostEnablement()
{
    // The device deregisters before it goes, so the callback never outlives it.
    _signpostEnablementCallback = std::make_shared<const std::function<void(bool)>>([this](bool enabled) {
        if (!enabled) return;
        std::vector<Ref<KLNObject>> live;
        {
            // The lock covers only pruning and copying. A state can still die between the two
            // steps, in which case lock() yields null and the state is skipped.
            SysUnfairLockGuard g(_pipelineStatesLock);
            if (_pipelineStates) {
                std::erase_if(*_pipelineStates, [](const WeakRef<KLNObject>& w) { return w.expired(); });
                for (const WeakRef<KLNObject>& w : *_pipelineStates)
                    if (Ref<KLNObject> state = w.lock()) live.push_back(std::move(state));
            }
        }
        // Emitted outside the lock; the copies keep the states alive meanwhile.
        Tarn::emitPipelineLabelSignposts(*this, live);
        // Drops the strong references before the resource pass, with the list lock no longer held,
        // since this may destroy states whose other owners have gone.
        live.clear();
        memoryInfo()->getAnnotationListAndEmitResourceInfo();
        // The core device's compiled functions follow on the same enablement.
        if (_impl) _impl->reemitCompiledFunctions();
    });
    // A refused registration clears the pointer, which is how deregistration knows there is
    // nothing to undo.
    if (!Tarn::tarnaSignpostRegisterForEnablement(_signpostEnablementCallback)) _signpostEnablementCallback = nullptr;
}

void TarnSorrelFamilyDevice::_deregisterForSignpostEnablement()
{
    // Makes the call harmless when registration never happened or was already undone.
    if (!_signpostEnablementCallback) return;
    if (!Tarn::tarnaSignpostDeregisterForEnablement(_signpostEnablementCallback))
        SysLogWrite(SysLogLevel::Info, "Tarn: signpost enablement notifications queue is uninitialized");
    _signpostEnablementCallback = nullptr;
}

// The observer is called before any filtering, so it also sees states that keepPipelineState then
// ignores. Its second argument is false for render and true for compute.
void TarnSorrelFamilyDevice::_storeRenderPipelineState(KLNObject* state, const std::string& label)
{
    if (storedPipelineStateObserverForTesting) storedPipelineStateObserverForTesting(state, false);
    keepPipelineState(state, label);
}

void TarnSorrelFamilyDevice::_storeComputePipelineState(KLNObject* state, const std::string& label)
{
    if (storedPipelineStateObserverForTesting) storedPipelineStateObserverForTesting(state, true);
    keepPipelineState(state, label);
}

void TarnSorrelFamilyDevice::keepPipelineState(KLNObject* state, const std::string& label)
{
    // The label only decides whether the state is kept; it is not stored with it.
    if (!state || label.empty() || !_impl || !_impl->_internalBuild) return;
    SysUnfairLockGuard g(_pipelineStatesLock);
    // With 32767 entries one more is taken, with 32768 the new state is silently left out. Expired
    // entries count until the enablement callback erases them.
    if (_pipelineStates && _pipelineStates->size() < kMaxStoredPipelineStates) _pipelineStates->emplace_back(state);
}

KLNObject* TarnPrincipalDevice::initWithAcceleratorPort(KLNAcceleratorPort)
{
    tarnsReportUnlocated("Attempting to load Kiln bundle via TarnPrincipalDevice is not supported!\n");
    release();
    return nullptr;
}

namespace Tarn {

const char* gpuRevisionNameForIndex(uint32_t index)
{
    // The count follows the table, currently 7, so adding a name needs no change here.
    constexpr uint32_t count = sizeof kTarnGPURevName / sizeof kTarnGPURevName[0];
    return index < count ? kTarnGPURevName[index] : kTarnGPURevName[0];
}

namespace {
struct BundleLookup {
    std::mutex lock;
    // Separates "not searched yet" from "searched and not found", which an empty optional alone
    // could not do.
    bool done = false;
    std::optional<SysBundle> bundle;
};
BundleLookup& bundleLookup()
{
    // Initialisation of a function-local static is thread-safe, so concurrent first callers share
    // one object and one mutex.
    static auto* b = Tarn::keepForProcess(new BundleLookup);  // lives for the process
    return *b;
}
}  // namespace

// Returns a copy made under the lock, so a later reset does not affect a bundle the caller already
// holds.
std::optional<SysBundle> getBundle()
{
    BundleLookup& b = bundleLookup();
    std::lock_guard<std::mutex> g(b.lock);
    if (!b.done) {
        // Set whatever the search finds, so a miss is remembered too: a bundle registered after
        // the first call stays unseen until the lookup is reset.
        b.done = true;
        // Only the driver's own bundle: paths are later taken from it.
        for (const SysBundle& candidate : SysBundleAllLoaded())
            if (candidate.identifier == kTarnBundleIdentifier) {
                b.bundle = candidate;
                break;
            }
    }
    return b.bundle;
}

void resetBundleLookupForTesting()
{
    BundleLookup& b = bundleLookup();
    std::lock_guard<std::mutex> g(b.lock);
    b.done = false;
    b.bundle.reset();
}

}  // namespace Tarn

// ---- bundle registration ----------------------------------------------------------------------

namespace {

// Exists for its address, which lies inside this library and lets dladdr name the file it was
// loaded from.
void bundleAnchor() {}

struct BundleRegistration {
    BundleRegistration()
    {
        Dl_info info{};
        std::string path;
        // If dladdr fails or gives no file name, the path stays empty and the bundle is registered
        // with an empty path and directory.
        if (dladdr(reinterpret_cast<void*>(&bundleAnchor), &info) && info.dli_fname) path = info.dli_fname;
        // Cuts the path at its last slash: "/a/b/lib" gives "/a/b", and a bare "lib" gives an
        // empty string.
        std::string dir = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
        SysBundleRegisterLoaded({kTarnBundleIdentifier, path, dir});
    }
    ~BundleRegistration() { SysBundleUnregisterLoaded(kTarnBundleIdentifier); }
};

// Statics of one source file are constructed in order of declaration and destroyed in reverse, so
// the bundle is registered before the classes below and unregistered after them.
BundleRegistration bundleRegistration;
// Each registration pairs a name with a static alloc. The compiler does not check the string
// against the class, so a rename has to change both.
KLNClassRegistration registerPrincipal("TarnPrincipalDevice", &TarnPrincipalDevice::alloc);
KLNClassRegistration registerAspen("TarnAspenDevice", &TarnAspenDevice::alloc);
KLNClassRegistration registerBirch("TarnBirchDevice", &TarnBirchDevice::alloc);

}  // namespace
