#include <gtest/gtest.h>

#include "compute/tarn_cdm_substream_processor.h"
#include "device_fixture.h"
#include "isa/tarna_usc_profile_control_gen1_template.h"
#include "platform/gantry/gpu_memory.h"
#include "platform/kiln/registry.h"

using namespace TarnTest;

namespace {

// Keeps only the selector of each recorded call, in call order, so one comparison checks order,
// omissions and repeats together: a step run twice would show up as an extra entry.
std::vector<uint32_t> selectorsCalled(DockyardKernelService* k)
{
    std::vector<uint32_t> s;
    for (auto& c : k->calls()) s.push_back(c.selector);
    return s;
}

TEST_F(DeviceTest, CreatesWithHealthyKernel)
{
    ::testing::internal::CaptureStderr();
    Ref<TarnSorrelFamilyDevice> dev = createDevice();
    // Taken before the first assertion, so the capture has ended even if ASSERT_TRUE leaves the
    // test early, and the text can explain a null device.
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(dev) << err;
    EXPECT_EQ(err, "");
    // An ASSERT, because the checks below read through _impl.
    ASSERT_NE(dev->_impl, nullptr);
    // The kernel steps in order: driver information, set-up record, profile control, notifications.
    EXPECT_EQ(selectorsCalled(kernel.get()), (std::vector<uint32_t>{258, 256, 261, 263}));
    EXPECT_EQ(dev->familyName(), "Sorrel Aspen");
    EXPECT_EQ(dev->vendorName(), "Brennic");
    EXPECT_EQ(dev->gpuCoreCount(), 8u);
    EXPECT_EQ(dev->gpuRevisionName(), "B0");
    EXPECT_EQ(dev->_impl->numUSCs(), 8u);
    EXPECT_EQ(dev->_impl->maxActiveUSCsInMGPU(), 8u);
    EXPECT_EQ(dev->_impl->_simultaneousInstances, 3328u);
    EXPECT_EQ(dev->_compilerSetupFlags, 0x10024u);
    EXPECT_NE(dev->cdmSubstreamProcessor, nullptr);
    EXPECT_EQ(dev->cdmSubstreamProcessor->queue()->label(), "com.brennic.tarn.CDMSubstreamFences");
    EXPECT_EQ(dev->cdmSubstreamProcessor->capacity(), 2u);
    EXPECT_TRUE(dev->_pipelineStates);
    EXPECT_GT(dev->_segmentByteThreshold, 0u);
    EXPECT_EQ(kernel->liveRegistrationCount(), 1u);
    EXPECT_EQ(dev->_impl->_compressedTexturePartialMacroblockAccessQueue->label(),
              "com.brennic.tarn.CompressedTexturePartialMacroblockAccess");
    EXPECT_EQ(dev->_impl->_compressedTextureMacroblockAccessQueue->kind(), SysDispatchQueue::Kind::Concurrent);
    EXPECT_EQ(dev->_impl->_halfFPConfig, 14u);
    EXPECT_EQ(dev->_impl->_singleFPConfig, 84u);
}

// Primitive types 8 and 9 sit on either side of the limit checked here: the first is accepted, the
// second refused.
TEST_F(DeviceTest, BirchAnswersItsOwnFamilyAndPrimitiveTypes)
{
    Ref<TarnSorrelFamilyDevice> dev = createDevice(true);
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->familyName(), "Sorrel Birch");
    EXPECT_TRUE(dev->supportsPrimitiveType(8));
    EXPECT_FALSE(dev->supportsPrimitiveType(9));
}

// One row of the failure table. creationFails is separate from the failure switches because a
// failed step need not cost the device: with selector 261 failing, a report is expected and so is
// a usable device.
struct FailureCase {
    const char* name;
    uint32_t failingSelector;  // 0: none
    bool failOpen;
    bool failNotificationPort;
    bool creationFails;
    const char* expectedReport;
};

// Each kernel step failing in turn: every later step still runs, the creation fails at the end with
// its report, and nothing it built is left behind.
TEST_F(DeviceTest, EachKernelStepFailingInTurn)
{
    const FailureCase cases[] = {
        {"driver info", 258, false, false, true, "Could not query driver information from the KMD"},
        {"set-up record", 256, false, false, true, "DockyardConnectCallStructMethod with selector 256 failed"},
        {"profile control", 261, false, false, false, "failed to get global USC profile control setting"},
        {"notifications", 263, false, false, true, "DockyardConnectCallAsyncScalarMethod call with selector 263 failed"},
        {"notification port", 0, false, true, true, "Device creation failed"},
        {"base device", 0, true, false, true, ""},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A driver check that has passed is not repeated within the process, yet rows reaching the
        // kernel steps expect selector 258 in their call list. Without the reset, the set-up
        // record row, which passes that check, would leave the next row one call short.
        resetProcessState();
        kernel->clearCalls();
        // Setting the success code undoes the previous row's failure. Otherwise 258 would still
        // fail while the row for 256 runs, and two steps would be failing at once.
        for (uint32_t s : {258u, 256u, 261u, 263u}) kernel->failSelector(s, kDockyardSuccess);
        kernel->failOpen(kDockyardSuccess);
        if (c.failingSelector) kernel->failSelector(c.failingSelector, kDockyardReturnNotReady);
        if (c.failOpen) kernel->failOpen(kDockyardReturnNoDevice);
        // This switch is a global function and not part of the kernel object, so it is turned off
        // again at the end of the row. The loop uses only EXPECT checks, so a failed one cannot
        // skip that.
        DockyardSetNotificationPortCreationFailsForTesting(c.failNotificationPort);
        // Read after the reset and before creation, so the comparison at the end of the row covers
        // this row's device alone.
        const uint64_t gpuBytesBefore = GantryGPUMemoryLiveBytes();

        ::testing::internal::CaptureStderr();
        Ref<TarnSorrelFamilyDevice> dev = createDevice();
        std::string err = ::testing::internal::GetCapturedStderr();

        // For the profile control row this demands a device, although the next check still demands
        // its report.
        EXPECT_EQ(!dev, c.creationFails);
        EXPECT_NE(err.find(c.expectedReport), std::string::npos) << err;
        // With a failed open the base device stops first, so the template's own report is not
        // expected.
        if (c.creationFails && !c.failOpen) {
            EXPECT_NE(err.find("Tarn: tarna_device_template:"), std::string::npos) << err;
            EXPECT_NE(err.find(":-[TarnSorrelFamilyDevice initWithAcceleratorPort:simultaneousInstances:]: *** "
                               "Device creation failed\n"),
                      std::string::npos)
                << err;
        }
        if (c.failOpen || c.failNotificationPort) {
            // No kernel step ran: the base device or the core stopped first.
            EXPECT_TRUE(selectorsCalled(kernel.get()).empty());
        } else {
            EXPECT_EQ(selectorsCalled(kernel.get()), (std::vector<uint32_t>{258, 256, 261, 263}));
        }
        // The profile control row does hold a device here. It has to be released before the port
        // and memory counts are compared with their starting values.
        dev = nullptr;
        EXPECT_EQ(DockyardLiveNotificationPortCount(), baselinePorts);
        EXPECT_EQ(GantryGPUMemoryLiveBytes(), gpuBytesBefore);
        DockyardSetNotificationPortCreationFailsForTesting(false);
    }
}

TEST_F(DeviceTest, FailureReportGoesToLogAtErrorAndInfoWithPrefixTwice)
{
    kernel->failSelector(256, kDockyardReturnNotReady);
    ::testing::internal::CaptureStderr();
    Ref<TarnSorrelFamilyDevice> dev = createDevice();
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(dev);
    int errorCopies = 0, infoCopies = 0;
    for (const SysLogEntry& e : SysLogEntries()) {
        if (e.message.find("Device creation failed") == std::string::npos) continue;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test and not a search of the whole message.
        EXPECT_EQ(e.message.rfind("Tarn: Tarn: tarna_device_template:", 0), 0u) << e.message;
        // Each comparison adds 0 or 1. One failed creation must therefore give exactly one entry
        // at each of the two levels.
        errorCopies += e.level == SysLogLevel::Error;
        infoCopies += e.level == SysLogLevel::Info;
    }
    EXPECT_EQ(errorCopies, 1);
    EXPECT_EQ(infoCopies, 1);
}

TEST_F(DeviceTest, SanityCheckNotesDebugKernelOnceAndRetriesAfterFailure)
{
    // Builds a 456-byte reply for selector 258, zero except for the text at offset 232. The text
    // and its terminator must fit in the remaining 456 - 232 = 224 bytes; "debug" takes 6 of them.
    auto setFeatures = [&](const char* text) {
        std::vector<uint8_t> info(456, 0);
        std::memcpy(info.data() + 232, text, std::strlen(text) + 1);
        kernel->setStructReply(258, info);
    };
    setFeatures("");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(createDevice());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("The KMD features string is empty"), std::string::npos);

    setFeatures("debug");
    ::testing::internal::CaptureStderr();
    // Both creations share one capture, and the whole text is compared with a single note, so the
    // second device must print nothing.
    Ref<TarnSorrelFamilyDevice> a = createDevice();
    Ref<TarnSorrelFamilyDevice> b = createDevice();
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(a && b);
    const std::string note = "Tarn: NOTE: UMD was built in RELEASE mode, but KMD was not; is this what you intended?\n";
    EXPECT_EQ(err, note);
    EXPECT_EQ(kernel->callCount(258), 2u);  // the failed check and the first passing one
}

TEST_F(DeviceTest, DriverInfoFailureNamesTheCall)
{
    kernel->failSelector(258, kDockyardReturnBadArgument);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(createDevice());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("tarns_driver_connection:"), std::string::npos);
    // Matched apart from the file name above, which leaves the text between the two pieces free to
    // change.
    EXPECT_NE(err.find(":callO: *** DockyardConnectCallStructMethod method:258 for:getDriverInfo failed (0xdc000004 - "
                       "(dockyard) invalid argument)\n"),
              std::string::npos)
        << err;
}

// The refusal is a null result from the initialiser, not from the allocation, and its message goes
// both to stderr and, with a "Tarn: " prefix, to the log.
TEST_F(DeviceTest, PrincipalClassRefuses)
{
    ::testing::internal::CaptureStderr();
    auto* p = static_cast<TarnPrincipalDevice*>(TarnPrincipalDevice::alloc());
    EXPECT_EQ(p->initWithAcceleratorPort(port), nullptr);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Attempting to load Kiln bundle via TarnPrincipalDevice is not supported!\n");
    bool logged = false;
    for (auto& e : SysLogEntries())
        logged |= e.message == "Tarn: Attempting to load Kiln bundle via TarnPrincipalDevice is not supported!\n";
    EXPECT_TRUE(logged);
}

TEST_F(DeviceTest, ClassRegistryCreatesChipVariants)
{
    for (const char* cls : {"TarnAspenDevice", "TarnBirchDevice"}) {
        KLNClassAllocator alloc = KLNLookupClass(cls);
        ASSERT_NE(alloc, nullptr) << cls;
        auto* dev = static_cast<KLNDevice*>(alloc());
        // Adopts what the initialiser returns and not dev itself, since an initialiser may refuse
        // with null, as TarnPrincipalDevice does.
        Ref<KLNDevice> d = Ref<KLNDevice>::adopt(dev->initWithAcceleratorPort(port));
        ASSERT_TRUE(d) << cls;
        EXPECT_NE(d->familyName().find("Sorrel"), std::string::npos);
    }
    // Only looked up: the class is registered, but its initialiser returns null.
    EXPECT_NE(KLNLookupClass("TarnPrincipalDevice"), nullptr);
}

TEST_F(DeviceTest, BundleLookupMatchesOnlyTheDriversOwnIdentifier)
{
    SysBundleRegisterLoaded({"com.other.TarnKilnImpostor", "/tmp/impostor", "/tmp"});
    std::optional<SysBundle> b = Tarn::getBundle();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->identifier, kTarnBundleIdentifier);
    EXPECT_NE(b->executablePath.find("TarnKilnSorrel"), std::string::npos);
    SysBundleUnregisterLoaded("com.other.TarnKilnImpostor");

    // The lookup has already succeeded once, so it is reset for the next getBundle to search the
    // changed list.
    Tarn::resetBundleLookupForTesting();
    SysBundleUnregisterLoaded(kTarnBundleIdentifier);
    SysBundleRegisterLoaded({"com.other.TarnKilnImpostor", "/tmp/impostor", "/tmp"});
    EXPECT_FALSE(Tarn::getBundle());
    SysBundleUnregisterLoaded("com.other.TarnKilnImpostor");
    // b still holds the driver's bundle record taken before it was unregistered. It goes back
    // first and the lookup is reset after it, so later lookups in this process find the bundle
    // again.
    SysBundleRegisterLoaded(*b);
    Tarn::resetBundleLookupForTesting();
}

TEST_F(DeviceTest, MissingPhysicalMemorySizeStopsTheProcess)
{
    // In this style the child process runs the test again from its start, so the missing memory
    // size set below applies there too. It also avoids going on from a plain fork while other
    // threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SysSetPhysicalMemorySizeForTesting(std::nullopt);
    // Unlike the kernel failures above, this one does not return a null device: the process must
    // end, and the pattern is matched against the child's stderr with the line number left open.
    EXPECT_DEATH(createDevice(), "Tarn: tarns_util:[0-9]+:size_t getSystemMemorySize\\(\\): !!! Verification failed: "
                                 "status == 0");
}

}  // namespace
