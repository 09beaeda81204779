// A device, a stand-in pipeline that keeps the two function-table sets, and function handles with a
// fixed value, for the function-table tests.
#pragma once

#include <cstring>

#include "compiler/tarn_compiler.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/kiln/compiler.h"
#include "raytracing/driver_intersection_table.h"
#include "raytracing/function_table_set.h"
#include "tests/device/device_fixture.h"
#include "tests/raytracing/intersection_table_fakes.h"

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

class FunctionTableTest : public TarnTest::CreatedDeviceTest {
protected:
    void TearDown() override
    {
        Tarn::setIntersectionTableSetMaker(nullptr);
        esl = nullptr;
        compute = nullptr;
        render = nullptr;
        api = nullptr;
        CreatedDeviceTest::TearDown();
    }

    // The device's driver intersection table, built from a canned program through stand-in sets.
    Tarn::DriverIntersectionFunctionTableGen2* driverTable()
    {
        if (!esl) {
            TKCCannedProgram program;
            program.code.assign(16, 0xD1);
            service->registerProgram(TKCStreamTokenDriverIntersectionProgram, program);
            device->_compiler = std::make_unique<Tarn::Compiler>(makeRef<KLNCompiler>(service), driverCache, nullptr);
            esl = makeBlock(api.get());
            Tarn::setIntersectionTableSetMaker([this](const Tarn::IntersectionProgramVariantSet& v, Tarn::Device& d,
                                                      uint32_t, uint32_t index, bool) {
                return std::make_shared<FakeIntersectionSet>(*v.variants(), d, index, esl);
            });
        }
        return device->setupDriverIntersectionTableIfNeeded();
    }
    // A stand-in set with an element of its own and `pipelines` (empty) pipelines' worth of programs.
    std::shared_ptr<FakeIntersectionSet> userSet(bool excluded = false)
    {
        auto set = std::make_shared<FakeIntersectionSet>(Tarn::IntersectionProgramVariantSet::Variants{}, *device, 0,
                                                         makeBlock(api.get()));
        set->excluded = excluded;
        return set;
    }

    Ref<TarnCompilerCoreService> service = TarnCompilerCoreService::create();
    Ref<KLNPipelineCache> driverCache = makeRef<KLNPipelineCache>();
    Ref<GantryKilnResource> esl;
    Ref<TestTablePipeline> compute = makeRef<TestTablePipeline>(true);
    Ref<TestTablePipeline> render = makeRef<TestTablePipeline>(false);
};

}  // namespace TarnTest
