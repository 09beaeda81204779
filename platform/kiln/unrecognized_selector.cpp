#include "platform/kiln/unrecognized_selector.h"

#include <mutex>

#include "platform/kiln/failure.h"

namespace {

std::mutex& recordLock()
{
    static std::mutex m;
    return m;
}
std::vector<KLNUnrecognizedSelectorRecord>& records()
{
    static std::vector<KLNUnrecognizedSelectorRecord> r;
    return r;
}

}  // namespace

void KLNUnrecognizedSelector(const KLNObject* receiver, const char* selector)
{
    const char* name = selector ? selector : "";
    {
        std::lock_guard<std::mutex> g(recordLock());
        records().push_back({receiver, name});
    }
    KLNReportFailure("KLNUnrecognizedSelector", __LINE__, "unrecognized selector sent to instance %p: %s",
                     static_cast<const void*>(receiver), name);
}

std::vector<KLNUnrecognizedSelectorRecord> KLNRecordedUnrecognizedSelectorsForTesting()
{
    std::lock_guard<std::mutex> g(recordLock());
    return records();
}

void KLNClearUnrecognizedSelectorsForTesting()
{
    std::lock_guard<std::mutex> g(recordLock());
    records().clear();
}
