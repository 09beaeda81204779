#include "device/support/tarns_process_state.h"

#include <mutex>
#include <utility>
#include <vector>

#include "platform/kiln/registry.h"

namespace Tarn {
namespace {

struct ProcessObjects {
    std::mutex lock;
    std::vector<std::pair<void (*)(void*), void*>> objects;

    // Runs when the bundle's image goes away: at its unload, or at exit, when the objects stay.
    ~ProcessObjects()
    {
        if (!KLNBundleIsUnloading()) return;
        for (auto it = objects.rbegin(); it != objects.rend(); ++it) it->first(it->second);
    }
};

ProcessObjects& processObjects()
{
    static ProcessObjects objects;
    return objects;
}

}  // namespace

void registerProcessObject(void (*destroy)(void*), void* object)
{
    ProcessObjects& p = processObjects();
    std::lock_guard<std::mutex> g(p.lock);
    p.objects.emplace_back(destroy, object);
}

}  // namespace Tarn
