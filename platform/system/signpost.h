// Trace signposts of the system log: log handles of a subsystem and category, event signposts with a
// message, and whether a trace is collecting them. Tests install a sink that receives every signpost
// (which also turns collection on).
#pragma once

#include <functional>
#include <string>

struct SysSignpostLog {
    std::string subsystem;
    std::string category;
};

// A handle that lives for the process (null when the system cannot make one).
const SysSignpostLog* SysSignpostLogCreate(const char* subsystem, const char* category);

// Whether signposts are being collected by a trace.
bool SysSignpostsActive();
// Emits an event signpost; nothing happens when signposts are not being collected.
void SysSignpostEmitEvent(const SysSignpostLog* log, const char* name, const std::string& message);

struct SysSignpost {
    std::string subsystem;
    std::string category;
    std::string name;
    std::string message;
};
// Tests: every emitted signpost goes to the sink; a non-null sink makes signposts active.
void SysSignpostSetSinkForTesting(std::function<void(const SysSignpost&)> sink);
