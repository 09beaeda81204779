// A second thread that raises the device's compute sizing, under the device's lock, each time the test
// asks. The turns pass through relaxed atomics, which order nothing: only that lock orders a raise before
// a read of the sizing on the test's thread, so the thread checker reports a read made without the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "device/tarn_device.h"
#include "submission/tarna_spill_info_gen4.h"

namespace TarnTest {

class ComputeSizingRaiser {
public:
    explicit ComputeSizingRaiser(Tarn::Device& device) : _device(device), _thread([this] { run(); }) {}
    ~ComputeSizingRaiser()
    {
        _go.store(kStop, std::memory_order_relaxed);
        _thread.join();
    }
    ComputeSizingRaiser(const ComputeSizingRaiser&) = delete;
    ComputeSizingRaiser& operator=(const ComputeSizingRaiser&) = delete;

    // Has the other thread raise the sizing once more (each raise larger than the last: its first field
    // grows by one) and waits until it has; false when it did not within ten seconds.
    bool raise()
    {
        const int turn = ++_turns;
        _go.store(turn, std::memory_order_relaxed);
        return waitFor(_raised, turn);
    }

private:
    static constexpr int kStop = -2;
    static bool waitFor(const std::atomic<int>& value, int wanted)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int seen;
        while ((seen = value.load(std::memory_order_relaxed)) != wanted && seen != kStop &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::yield();
        return seen == wanted;
    }
    void run()
    {
        for (int turn = 1;; ++turn) {
            int seen;
            while ((seen = _go.load(std::memory_order_relaxed)) != turn && seen != kStop) std::this_thread::yield();
            if (seen == kStop) return;
            if (Tarn::SpillInfoGen4* spill = _device._computeSpillInfo.get()) {
                std::lock_guard<std::mutex> guard(_device._computeSpillInfoLock);
                spill->checkSpillParamsForCompute(2048u * static_cast<uint32_t>(turn + 8), 0, 0, 0, 0, 64);
            }
            _raised.store(turn, std::memory_order_relaxed);
        }
    }

    Tarn::Device& _device;
    int _turns = 0;
    std::atomic<int> _go{0}, _raised{0};
    std::thread _thread;
};

}  // namespace TarnTest
