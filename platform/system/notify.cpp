#include "platform/system/notify.h"

#include <map>
#include <mutex>
#include <vector>

#include "platform/system/dispatch.h"

namespace {

struct Registration {
    std::string name;
    Ref<SysDispatchQueue> queue;
    std::function<void(int)> handler;
};

struct NotifyState {
    std::mutex lock;
    int nextToken = 1;
    std::map<int, Registration> registrations;
    std::map<std::string, uint64_t> states;
    bool failReads = false;
    Ref<SysDispatchGroup> deliveries = SysDispatchGroup::create();
};

NotifyState& state()
{
    static auto* s = new NotifyState;  // lives for the process
    return *s;
}

}  // namespace

uint32_t SysNotifyRegisterDispatch(const std::string& name, int* token, SysDispatchQueue* queue,
                                   std::function<void(int)> handler)
{
    if (!token || !queue || !handler) return kSysNotifyStatusFailed;
    NotifyState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    const int t = s.nextToken++;
    s.registrations[t] = {name, Ref<SysDispatchQueue>(queue), std::move(handler)};
    *token = t;
    return kSysNotifyStatusOK;
}

uint32_t SysNotifyCancel(int token)
{
    NotifyState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return s.registrations.erase(token) ? kSysNotifyStatusOK : kSysNotifyStatusInvalidToken;
}

uint32_t SysNotifyGetState(int token, uint64_t* value)
{
    NotifyState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.registrations.find(token);
    if (it == s.registrations.end()) return kSysNotifyStatusInvalidToken;
    if (s.failReads || !value) return kSysNotifyStatusFailed;
    auto st = s.states.find(it->second.name);
    *value = st == s.states.end() ? 0 : st->second;
    return kSysNotifyStatusOK;
}

void SysNotifySetStateAndPost(const std::string& name, uint64_t value)
{
    std::vector<std::pair<int, Registration>> targets;
    Ref<SysDispatchGroup> group;
    {
        NotifyState& s = state();
        std::lock_guard<std::mutex> g(s.lock);
        s.states[name] = value;
        for (const auto& [token, r] : s.registrations)
            if (r.name == name) targets.emplace_back(token, r);
        group = s.deliveries;
    }
    for (auto& [token, r] : targets) r.queue->async(group.get(), [handler = r.handler, t = token] { handler(t); });
}

void SysNotifySetGetStateFailsForTesting(bool fail)
{
    NotifyState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.failReads = fail;
}

void SysNotifyDrainForTesting()
{
    Ref<SysDispatchGroup> group;
    {
        NotifyState& s = state();
        std::lock_guard<std::mutex> g(s.lock);
        group = s.deliveries;
    }
    group->wait();
}
