// The runtime's handler for a message an object does not implement. The stand-in records the receiver
// and the selector (and reports them as misuse) instead of raising: the caller goes on as if the message
// had done nothing.
#pragma once

#include <string>
#include <vector>

class KLNObject;

void KLNUnrecognizedSelector(const KLNObject* receiver, const char* selector);

struct KLNUnrecognizedSelectorRecord {
    const KLNObject* receiver;
    std::string selector;
};
// Tests: the messages handled so far, and clearing them.
std::vector<KLNUnrecognizedSelectorRecord> KLNRecordedUnrecognizedSelectorsForTesting();
void KLNClearUnrecognizedSelectorsForTesting();
