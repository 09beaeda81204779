// A device, a stand-in pipeline that keeps the two function-table sets, and function handles with a
// fixed value, for the function-table tests.
#pragma once

#include <cstring>

#include "raytracing/function_table_set.h"
#include "tests/device/device_fixture.h"

namespace TarnTest {

class TestTablePipeline final : public KLNObject, public Tarn::FunctionTablePipeline {
public:
    explicit TestTablePipeline(bool compute) : _compute(compute) {}
    bool isComputeFunctionTablePipeline() const override { return _compute; }

private:
    bool _compute;
};

struct TestHandle final : Tarn::FunctionHandleView {
    explicit TestHandle(uint64_t v) : value(v) {}
    uint64_t handleValue() const override { return value; }
    uint64_t value;
};

inline uint64_t readU64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline uint32_t readU32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The 64-bit entry of a pool at an index (0 when it has no storage there).
inline uint64_t poolEntry(Tarn::MempoolCore& pool, uint32_t index)
{
    SysUnfairLockGuard g(pool.lock());
    const uint8_t* at = pool.slotAddressLocked(0, index);
    return at ? readU64(at) : 0;
}

class FunctionTableTest : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        api = createDevice();
        ASSERT_TRUE(api);
        device = api->_impl;
    }
    void TearDown() override
    {
        compute = nullptr;
        render = nullptr;
        api = nullptr;
        DeviceTest::TearDown();
    }

    Ref<TarnSorrelFamilyDevice> api;
    Tarn::Device* device = nullptr;
    Ref<TestTablePipeline> compute = makeRef<TestTablePipeline>(true);
    Ref<TestTablePipeline> render = makeRef<TestTablePipeline>(false);
};

}  // namespace TarnTest
