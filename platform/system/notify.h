// The system's notification service: named notifications with a 64-bit state word, delivered to
// handlers on the queue they registered with. Tests post notifications and make reads fail.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class SysDispatchQueue;

// Status codes of the service.
enum : uint32_t { kSysNotifyStatusOK = 0, kSysNotifyStatusInvalidToken = 2, kSysNotifyStatusFailed = 1000000 };

// Registers a handler called with the token on `queue` for every post of `name`. Returns a status; the
// token is written on success.
uint32_t SysNotifyRegisterDispatch(const std::string& name, int* token, SysDispatchQueue* queue,
                                   std::function<void(int token)> handler);
uint32_t SysNotifyCancel(int token);
// The notification's current state word.
uint32_t SysNotifyGetState(int token, uint64_t* state);

// Tests: set the state word of a name and deliver it to every registered handler (asynchronously on
// their queues); make state reads fail; wait until every delivery posted so far has run.
void SysNotifySetStateAndPost(const std::string& name, uint64_t state);
void SysNotifySetGetStateFailsForTesting(bool fail);
void SysNotifyDrainForTesting();
