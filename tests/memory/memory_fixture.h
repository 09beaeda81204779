// A device on the stand-in kernel for the memory tests, and a recorder of resource signposts.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/tarn_device.h"
#include "memory/tarn_resource_signpost.h"
#include "platform/system/signpost.h"
#include "tests/device/device_fixture.h"

namespace TarnTest {

struct RecordedSignpost {
    std::string event;
    std::string message;
};

// Receives the resource signposts for one scope.
class SignpostRecorder {
public:
    SignpostRecorder()
    {
        SysSignpostSetSinkForTesting([this](const SysSignpost& s) {
            std::lock_guard<std::mutex> g(_lock);
            _posts.push_back({s.name, s.message});
        });
    }
    ~SignpostRecorder() { SysSignpostSetSinkForTesting(nullptr); }
    std::vector<RecordedSignpost> posts()
    {
        std::lock_guard<std::mutex> g(_lock);
        return _posts;
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(_lock);
        _posts.clear();
    }
    // The value of Key= in a message ("" when absent).
    static std::string field(const std::string& message, const std::string& key)
    {
        size_t p = message.find(key + "=");
        if (p == std::string::npos) return {};
        p += key.size() + 1;
        size_t e = message.find_first_of(" \t", p);
        return message.substr(p, e == std::string::npos ? std::string::npos : e - p);
    }

private:
    std::mutex _lock;
    std::vector<RecordedSignpost> _posts;
};

class MemoryTest : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        device = createDevice();
        ASSERT_TRUE(device);
        core = device->_impl;
    }
    void TearDown() override
    {
        GantryResourceFailNextCreationsForTesting(0);
        device = nullptr;
        DeviceTest::TearDown();
    }

    Ref<TarnSorrelFamilyDevice> device;
    Tarn::Device* core = nullptr;
};

}  // namespace TarnTest
