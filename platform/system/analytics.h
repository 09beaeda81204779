// The analytics service: named events whose dictionary payload is produced on demand by a block.
// The stand-in asks the block at once and keeps what it answered so that tests can read the events.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/system/config.h"

// Sends an event; the block is called (at most once) when the service wants the payload.
void SysAnalyticsSendEventLazy(const std::string& name, const std::function<SysDictionary()>& payload);

struct SysAnalyticsEvent {
    std::string name;
    SysDictionary payload;
};
// Tests: the events sent so far (the latest 4096), oldest first, and clearing them.
std::vector<SysAnalyticsEvent> SysAnalyticsRecordedEvents();
void SysAnalyticsClearForTesting();
