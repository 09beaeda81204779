// Program keys per draw-state change: build the key from the pipeline descriptor, serialize it and digest
// it, against SHA-256 over as many bytes as the key stream holds.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "platform/kiln/dictionary.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "platform/system/digest.h"
#include "programs/fragment_program_keys.h"
#include "programs/user_program_key_factory.h"
#include "tests/programs/pipeline_script_builder.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBatch = 64;
// A batch of 64 goes through the 16 states four times.
constexpr int kStates = 16;

// Descriptors that differ the way consecutive draws' pipelines do: buffers, tessellation, amplification,
// blending and options.
std::vector<Ref<KLNRenderPipelineDescriptor>> drawStates()
{
    std::vector<Ref<KLNRenderPipelineDescriptor>> out;
    for (int i = 0; i < kStates; ++i) {
        auto d = makeRef<KLNRenderPipelineDescriptor>();
        d->vertexBuffers()->objectAtIndexedSubscript(i % 31)->setMutability(KLNMutabilityMutable);
        d->setTessellationPartitionMode(static_cast<KLNTessellationPartitionMode>(i & 3));
        d->setMaxVertexAmplificationCount(1 + (i & 1));
        d->setInputPrimitiveTopology(i & 4 ? KLNPrimitiveTopologyClassPoint : KLNPrimitiveTopologyClassTriangle);
        // The register count runs from 64 to 79, so no two states share the same options even
        // where their other settings coincide.
        d->setDriverCompilerOptions(makeRef<KLNDictionary>(KLNDictionary::Entries{{"maxNumRegisters", 64 + i}}));
        for (size_t n = 0; n < 4; ++n) {
            auto* a = d->colorAttachments()->objectAtIndexedSubscript(n);
            a->setPixelFormat(70);
            // Bit n of i switches blending for attachment n: state 5 blends on attachments 0 and
            // 2, state 0 on none and state 15 on all four.
            a->setBlendingEnabled((i >> n) & 1);
            a->setSourceRGBBlendFactor(KLNBlendFactorSourceAlpha);
        }
        out.push_back(d);
    }
    return out;
}

// Times a batch of steps, then a batch of SHA-256 calls on a buffer of the length the step
// returned. The step must therefore return its serialized key's byte count, since that sets the
// size of the baseline's work.
template <class BuildSerializeDigest>
void run(benchmark::State& state, BuildSerializeDigest&& step)
{
    const auto states = drawStates();
    size_t streamBytes = 0;
    double keyNs = 0, shaNs = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        // The length kept is the one from the batch's last step, which uses state 15; the baseline
        // takes that length for all its calls.
        for (int i = 0; i < kBatch; ++i) streamBytes = step(*states[i % kStates]);
        const auto t1 = Clock::now();
        // The buffer is allocated and filled between t1 and t2, so its cost lands in neither
        // total.
        std::vector<uint8_t> same(streamBytes, 0x5A);
        const auto t2 = Clock::now();
        for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(SysSHA256(same.data(), same.size()));
        const auto t3 = Clock::now();
        keyNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        shaNs += std::chrono::duration<double, std::nano>(t3 - t2).count();
    }
    const double changes = static_cast<double>(state.iterations()) * kBatch;
    state.counters["key_ns_per_change"] = keyNs / changes;
    state.counters["sha256_ns_same_bytes"] = shaNs / changes;
    state.counters["stream_bytes"] = static_cast<double>(streamBytes);
    state.counters["ratio_to_sha256"] = shaNs > 0 ? keyNs / shaNs : 0;
}

void BM_VertexKeyPerDrawStateChange(benchmark::State& state)
{
    TarnTest::ScriptContents contents;
    contents.attributes = {{29, 0, 0}, {30, 12, 0}, {29, 0, 1}};
    contents.layouts = {{1, 1, 24}, {2, 1, 16}};
    // The script is built once, outside the timed steps, and shared by all of them; the key time
    // covers using it, not making it.
    const std::vector<uint8_t> script = TarnTest::buildPipelineScript(contents);
    const Tarn::FragmentProgramVaryings fv{"position,color,uv", "float4,half4,float2", false};
    // The lambda captures script and fv by reference, which is sound because run finishes before
    // this function returns.
    run(state, [&](const KLNRenderPipelineDescriptor& d) {
        const Tarn::VertexProgramKey key = Tarn::UserProgramKeyFactory::CreateVertexProgramKey(d, script, fv, false, {}, false);
        const void* data = nullptr;
        size_t bytes = 0;
        key.serialize(data, bytes);
        benchmark::DoNotOptimize(data);
        // The identity is computed from the key and the script, but the byte count returned below
        // is the one serialize reported, so the baseline length follows the key stream alone.
        benchmark::DoNotOptimize(Tarn::ProgramKeyFunctionIdentity(key, script, KLNUINT256_t{}));
        return bytes;
    });
}
BENCHMARK(BM_VertexKeyPerDrawStateChange);

void BM_FragmentKeyPerDrawStateChange(benchmark::State& state)
{
    // A new key is built on each call, so no fields carry over from the previous state and the
    // full construction cost is timed.
    run(state, [](const KLNRenderPipelineDescriptor& d) {
        Tarn::FragmentProgramKey key;
        // 0x0F sets the four low bits, as many as the colour attachments drawStates configures.
        key.ds.state.set(_TKCDrawBufferStateInternal::enabledBits, 0x0F);
        key.initCommon(d, 0, 0, 0);
        const void* data = nullptr;
        size_t bytes = 0;
        key.serialize(data, bytes);
        benchmark::DoNotOptimize(data);
        // The digest context is created and finished inside the step, so its setup and final block
        // count towards the key time.
        SysDigestContext digest(SysDigestContext::Kind::SHA256);
        key.addToDigest(digest);
        SysSHA256Digest out;
        digest.final(out.data());
        benchmark::DoNotOptimize(out);
        return bytes;
    });
}
BENCHMARK(BM_FragmentKeyPerDrawStateChange);

}  // namespace
