/*
 * Asks the kernel driver for its information record over a device's connection and judges the
 * connection by the features string in the reply. A success is remembered for the whole process,
 * so later checks return at once, whichever device they name. A failure is not remembered, and the
 * next check asks again.
 */
#include "device/tarns_driver_connection.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "device/support/tarns_process_state.h"
#include "device/support/tarns_util.h"
#include "platform/system/lock.h"

namespace {
constexpr const char kTarnSourceName[] = "tarns_driver_connection";

struct SanityState {
    SysUnfairLock lock;
    bool passed = false;
};

SanityState& sanity()
{
    static auto* s = Tarn::keepForProcess(new SanityState);  // lives for the process
    return *s;
}
}  // namespace

namespace Tarn {

DockyardReturn callO(DockyardConnection* connect, uint32_t selector, const char* what, void* output, size_t* outputSize)
{
    DockyardReturn r = DockyardConnectCallStructMethod(connect, selector, nullptr, 0, output, outputSize);
    if (r != kDockyardSuccess)
        TARN_REPORT("callO", "DockyardConnectCallStructMethod method:%u for:%s failed (0x%x - %s)\n", selector, what,
                    static_cast<unsigned>(r), DockyardErrorString(r));
    // The code goes back even after the report, so the caller can add its own: a failed driver
    // information query is reported twice, first by selector and then by likely cause.
    return r;
}

bool checkDeviceConnectionSanity(GantryDeviceRef device)
{
    SanityState& s = sanity();
    // Held across the kernel call, so threads that arrive during the first check wait for it and
    // then find its result instead of asking again.
    SysUnfairLockGuard g(s.lock);
    if (s.passed) return true;
    DockyardConnection* connect = GantryDeviceGetConnect(device);
    if (!connect) {
        TARN_REPORT("checkDeviceConnectionSanity", "Not connected to kernel mode device.\n");
        return false;
    }
    DockyardDriverInfoRecord info;
    size_t size = sizeof info.bytes;
    if (callO(connect, kDockyardSelectorDriverInfo, "getDriverInfo", info.bytes, &size) != kDockyardSuccess) {
        TARN_REPORT("checkDeviceConnectionSanity",
                    "Could not query driver information from the KMD - This probably indicates a build, setup, or "
                    "consistency issue\n");
        return false;
    }
    // The features string is NUL-terminated within its 224 bytes; a string filling them is cut there.
    const std::string_view text = info.features();
    if (text.empty()) {
        TARN_REPORT("checkDeviceConnectionSanity",
                    "The KMD features string is empty - This probably indicates a build, setup, or consistency "
                    "issue\n");
        return false;
    }
    // A mismatch prints a note but does not fail the check. The search is case-sensitive and
    // matches anywhere in the string. As success is recorded just below, the note appears at most
    // once until the state is reset.
    if (text.find("release") == std::string::npos)
        std::fputs("Tarn: NOTE: UMD was built in RELEASE mode, but KMD was not; is this what you intended?\n", stderr);
    s.passed = true;
    return true;
}

void resetConnectionSanityForTesting()
{
    SanityState& s = sanity();
    SysUnfairLockGuard g(s.lock);
    s.passed = false;
}

}  // namespace Tarn
