// A substream stream that records what it is told, in short ("S<n>", "signal:<v>", "wait:<v>",
// "begin", "next", "end", "vwait:<i>"), for the progress-bin and encoder tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "raytracing/bvh_progress_bins.h"

namespace TarnTest {

class StreamLog final : public Tarn::ProgressBinsStream {
public:
    void setSubstream(uint32_t s) override { log.push_back("S" + std::to_string(s)); }
    void signalProgress(uint32_t v) override { log.push_back("signal:" + std::to_string(v)); }
    void waitForProgress(uint32_t v) override { log.push_back("wait:" + std::to_string(v)); }
    void beginVirtualSubstream() override { log.push_back("begin"); }
    uint32_t nextVirtualSubstream() override
    {
        log.push_back("next");
        return 0;
    }
    void endVirtualSubstream() override { log.push_back("end"); }
    void waitForVirtualSubstream(uint32_t i) override { log.push_back("vwait:" + std::to_string(i)); }
    std::vector<std::string> log;
};

}  // namespace TarnTest
