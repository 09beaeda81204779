// Failure reporting of API misuse and the release assertion of the Kiln framework.
#pragma once

#include <string>
#include <vector>

struct KLNFailureRecord {
    std::string method;
    int line;
    std::string message;
};

// Reports misuse of the API by the application: records it and prints it to standard error.
void KLNReportFailure(const char* method, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Aborts the process with the message when cond is false.
void KLNReleaseAssert(bool cond, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Tests: what was reported so far, and clearing it.
std::vector<KLNFailureRecord> KLNReportedFailures();
void KLNClearReportedFailures();
