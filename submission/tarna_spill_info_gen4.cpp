/*
 * Sizes the GPU's spill memory from running maxima. The check functions turn the size figures of a
 * shader stage into page counts, raise the slots of config.c to them and return whether anything
 * grew. mergeFrom() folds in another configuration the same way. allocateUSCSpillBuffer() writes
 * the current maxima into a memory descriptor, so it has to follow the checks it should cover. The
 * constructor fixes the device-dependent factors once, including the process-wide count from
 * ptcMaxCount().
 */
#include "submission/tarna_spill_info_gen4.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "device/support/tarns_process_state.h"
#include "device/tarn_device.h"
#include "platform/system/config.h"

namespace Tarn {

namespace {

// The value once read, with kPtcRead set (0 until then): each later call reads it without the lock.
constexpr uint64_t kPtcRead = uint64_t{1} << 32;
constexpr uint32_t kPtcDefault = 96;

struct PtcState {
    std::mutex lock;
    std::atomic<uint64_t> value{0};
};

PtcState& ptcState()
{
    static auto* s = Tarn::keepForProcess(new PtcState);  // lives for the process
    return *s;
}

int64_t align8(int64_t v)
{
    return (v + 7) & ~int64_t{7};
}

int64_t align64(int64_t v)
{
    return (v + 63) & ~int64_t{63};
}

int64_t floorAt0(int64_t v)
{
    return v > 0 ? v : 0;
}

}  // namespace

uint32_t ptcMaxCount()
{
    PtcState& s = ptcState();
    // The flag in bit 32 tells a stored 0 from a value not read yet, and the cast drops it: the
    // default is stored as 0x100000060 and returned as 96.
    if (const uint64_t known = s.value.load(std::memory_order_acquire); known & kPtcRead) return static_cast<uint32_t>(known);
    // The first call reads the boot argument, under the lock so that every caller gets the one value.
    std::lock_guard<std::mutex> g(s.lock);
    uint64_t known = s.value.load(std::memory_order_relaxed);
    if (!(known & kPtcRead)) {
        int64_t v = 0;
        const uint32_t value = SysBootArgGetInt("ptc_max_count", &v) ? static_cast<uint32_t>(v) : kPtcDefault;
        known = kPtcRead | value;
        s.value.store(known, std::memory_order_release);
    }
    return static_cast<uint32_t>(known);
}

void resetPtcMaxCountForTesting()
{
    PtcState& s = ptcState();
    std::lock_guard<std::mutex> g(s.lock);
    s.value.store(0, std::memory_order_release);
}

bool SpillInfoGen4::SpillConfig::mergeFrom(const SpillConfig& other)
{
    // Takes the larger of each slot, so the order of merges does not change the outcome, and
    // merging an equal or smaller configuration returns false.
    bool grew = false;
    for (int i = 0; i < 13; ++i)
        if (other.c[i] > c[i]) {
            c[i] = other.c[i];
            grew = true;
        }
    return grew;
}

SpillInfoGen4::SpillInfoGen4(Device& d, DeviceInternalBuffer<USCSpillBufferResourceInfo>* spillBuffer)
    : device(&d), buffer(spillBuffer)
{
    const TarnGPUCoreConfig& c = d._gpuCoreConfig;
    X = d._maxActiveUSCsInMGPU;
    Y = d._numUSCs;
    P = ptcMaxCount();
    D = c.field32(TarnGPUCoreConfig::Fields::dieCount);
    // A configuration without dies has no share to give (and nothing to divide by).
    q = D ? (2 * int64_t{c.field32(TarnGPUCoreConfig::Fields::spillSizing)}) / D : 0;
    Xr = std::min(q, X);
    Yr = static_cast<int64_t>(std::min<uint64_t>(static_cast<uint64_t>(q * D), static_cast<uint64_t>(Y)));
    // Fixed page cost: compute and render use Kc, object and mesh use Kr. X 10 and P 96 give 10 *
    // 107 + 58 = 1128.
    Kc = X * (P + 11) + 58;
    Kr = Xr * (P + 11) + 58;
    cores = c.coreMaskBitCount();
    maxPerDie = c.MaxActiveUSCsInMGPU();
    Z = d._maxThreadgroupMemory;
    preemptFormula = d._umaWithPreemptFormula;
}

SpillInfoGen4::Terms SpillInfoGen4::terms(uint32_t r1, uint32_t r2, uint32_t u, uint32_t m)
{
    // Only the larger of r1 and r2 counts. The constants hold a fixed 17280 bytes on top of the
    // round-up: 82815 is 17280 + 65535, and 21375 is 17280 + 4095. With r and u both 0, A is still
    // 1 and w is 5.
    const uint32_t r = std::max(r1, r2);
    Terms t;
    t.A = (32u * r + 82815u) >> 16;
    t.B = (32u * u + 65535u) >> 16;
    t.w = ((32u * r + 21375u) >> 12) + ((32u * u + 4095u) >> 12);
    t.hiM = (m + 65535u) >> 16;
    t.pgM = (m + 4095u) >> 12;
    return t;
}

int64_t SpillInfoGen4::localMemory() const
{
    // A negative Z gives the same size as the cap of 63: 65536 + 4096 * 63 = 0x4f000. Z 0 leaves
    // 65536.
    return Z < 0 ? 0x4f000 : 65536 + 4096 * int64_t{std::min(Z, 63)};
}

bool SpillInfoGen4::raise(const int64_t (&values)[13])
{
    // The values a check does not compute are raised to at least 0.
    bool changed = false;
    for (int i = 0; i < 13; ++i) {
        const int64_t v = values[i];
        if (v > config.c[i]) {
            config.c[i] = static_cast<int32_t>(v);
            changed = true;
        }
    }
    return changed;
}

bool SpillInfoGen4::checkSpillParamsForCompute(uint32_t r1, uint32_t r2, uint32_t u, uint32_t m, uint32_t s, uint32_t t)
{
    markStage(kStageCompute);
    const Terms k = terms(r1, r2, u, m);
    const int64_t AB = k.A + k.B;
    const uint32_t s2 = s ? s + 64 : 0;
    const int64_t hiS = (s2 + 65535u) >> 16, pgS = (s2 + 4095u) >> 12;
    // t is counted in groups of 32, rounded up: 33 gives 2. A t of 0 counts as 1 here but as 32 in
    // K below.
    int64_t E = t ? (int64_t{t} + 31) >> 5 : 1;
    int64_t h, g, l0;
    if (preemptFormula) {
        const int64_t F = 96 / E + (E >= 2 ? 1 : 0);
        h = std::min<int64_t>(F, 96);
        g = std::min<int64_t>(F, 8);
        l0 = (std::min<int64_t>(E, 32) + 95) * k.w + 10 * AB;
    } else {
        h = 96 / E;
        // h is cut to the number of blocks of m bytes that local memory holds: Z 0 and m 10000
        // give 65536 / 10048 = 6. Testing m first avoids a division by 0, and a Z outside 0 to 62
        // leaves h alone.
        if (Z >= 0 && Z <= 62 && m) h = std::min(h, localMemory() / align64(m));
        // With t unset, E grows until E * h reaches 96: h 6 gives 101 / 6 = 16. An h of 0 is kept
        // out of the division.
        if (t == 0 && h >= 1 && h <= 95) E = (h + 95) / h;
        const int64_t EE = E * h;
        g = std::min<int64_t>(h, 8);
        l0 = std::min<int64_t>(EE, 96) * k.w + std::min<int64_t>(EE, 10) * AB;
    }
    const int64_t l = l0 + h * (k.pgM + pgS) + g * (k.hiM + hiS);
    const int64_t K = t ? (int64_t{t} + 31) >> 5 : 32;
    const int64_t K10 = std::min<int64_t>(K, 10) * AB;
    const int64_t pages = k.pgM + pgS + k.hiM + hiS;
    const int64_t I = floorAt0(k.w * K + pages + K10 - P) + pages;
    const int64_t V1 = align8(D * (Kc + AB + k.hiM + hiS + X * I + cores * (K10 + k.hiM + hiS) + 64));
    const int64_t V2 = align8(D * (Kc + floorAt0(l - P) * X + AB + k.hiM + hiS + 64));
    // Slots 5 and 6 become the minimum and ideal private sizes in allocateUSCSpillBuffer(), and
    // slot 8 the pages required. Of the checks, only the render ones compute a value for slot 4.
    const int64_t values[13] = {k.A, k.B, k.hiM, hiS, 0, V1, V2, 0, l, 0, 0, 0, 0};
    return raise(values);
}

bool SpillInfoGen4::checkSpillParamsForObject(uint32_t r1, uint32_t r2, uint32_t u, uint32_t m, uint32_t t)
{
    markStage(kStageObjectOrMesh);
    const Terms k = terms(r1, r2, u, m);
    const int64_t AB = k.A + k.B;
    const int64_t E = t ? std::min<int64_t>((int64_t{t} + 31) >> 5, 32) : 32;
    // The test of m guards the division. Without m, 96 / E decides, so the default E of 32 gives
    // 3.
    const int64_t r = m ? localMemory() / align64(m) : 96 / E;
    const int64_t g = std::min<int64_t>(r, 8), h = std::min<int64_t>(r, 96);
    const int64_t K96 = std::min<int64_t>(h * E, 96), K10 = std::min<int64_t>(h * E, 10);
    const int64_t l = g * k.hiM + h * k.pgM + k.w * K96 + K10 * AB;
    const int64_t E10 = std::min<int64_t>(E, 10) * AB;
    const int64_t I = floorAt0(E * k.w + k.hiM + k.pgM + E10 - P) + k.hiM + k.pgM;
    // Object and mesh work is sized with the capped factors Kr, Xr and Yr, where compute uses Kc,
    // X and cores.
    const int64_t V1 = align8(D * (Kr + AB + k.hiM + I * Xr + Yr * (k.hiM + E10) + 64));
    const int64_t V2 = align8(D * (Kr + floorAt0(l - P) * Xr + AB + k.hiM + 64));
    const int64_t values[13] = {k.A, k.B, k.hiM, 0, 0, V1, V2, 0, l, 0, 0, 0, 0};
    return raise(values);
}

bool SpillInfoGen4::checkSpillParamsForMesh(uint32_t r1, uint32_t r2, uint32_t u, uint32_t m, uint32_t t)
{
    markStage(kStageObjectOrMesh);
    const Terms k = terms(r1, r2, u, m);
    const int64_t AB = k.A + k.B;
    const int64_t E = t ? std::min<int64_t>((int64_t{t} + 31) >> 5, 32) : 32;
    const int64_t r = m ? localMemory() / align64(m) : 96 / E;
    const int64_t r16 = std::min<int64_t>(r, 16), EE = E * r16;
    const int64_t g8 = std::min<int64_t>(r, 8) * k.hiM;
    const int64_t K10 = std::min<int64_t>(EE, 10) * AB;
    const int64_t l = std::min<int64_t>(EE, 96) * k.w + K10 + r16 * k.pgM + g8;
    const int64_t V1 = align8(D * (Kr + AB + k.hiM + (floorAt0(l - P) + r16 * k.pgM + g8) * Xr + (g8 + K10) * Yr + 64));
    const int64_t V2 = align8(D * (Kr + floorAt0(l - P) * Xr + AB + k.hiM + 64));
    const int64_t values[13] = {k.A, k.B, k.hiM, 0, 0, V1, V2, 0, l, 0, 0, 0, 0};
    return raise(values);
}

// ---- render-stage rule

namespace {

// The tile-memory terms of a pass: 64 KiB units and 4 KiB pages of its three regions (the second with
// 64 bytes of header when it is not empty).
struct RenderTileTerms {
    uint32_t a16, b16, c16, pages, sum16, t;
};
RenderTileTerms renderTileTerms(const uint32_t (&m)[3])
{
    const auto per64K = [](uint32_t v) { return static_cast<uint32_t>((uint64_t{v} + 0xFFFF) >> 16); };
    const auto per4K = [](uint32_t v) { return static_cast<uint32_t>((uint64_t{v} + 0xFFF) >> 12); };
    // For sizes {70000, 100, 0}, a16 is 2, b is 164 and gives b16 1, pages are 18 + 0 + 1 = 19,
    // sum16 is 3 and t is 22.
    const uint32_t b = m[1] ? m[1] + 64 : 0;
    RenderTileTerms t;
    t.a16 = per64K(m[0]);
    t.b16 = per64K(b);
    t.c16 = per64K(m[2]);
    t.pages = per4K(m[0]) + per4K(m[2]) + per4K(b);
    t.sum16 = t.a16 + t.b16 + t.c16;
    t.t = t.pages + t.sum16;
    return t;
}

uint32_t above(uint32_t v, uint32_t limit)
{
    // Reading the unsigned difference as signed gives a floor at 0: above(90, 96) sees -6 and
    // returns 0, above(100, 96) returns 4. This holds while the values differ by less than 2^31.
    const int32_t d = static_cast<int32_t>(v - limit);
    return d > 0 ? static_cast<uint32_t>(d) : 0u;
}

uint32_t round8(uint32_t v)
{
    return (v + 7) & ~7u;
}

// Maxima 0-7 are the configuration's values 0-6 and 8 (value 7 belongs to compute work).
bool raiseRenderMaxima(SpillInfoGen4::SpillConfig& config, const uint32_t (&values)[8])
{
    static constexpr int kSlots[8] = {0, 1, 2, 3, 4, 5, 6, 8};
    bool grew = false;
    for (int i = 0; i < 8; ++i) {
        const int32_t v = static_cast<int32_t>(values[i]);
        if (v > config.c[kSlots[i]]) {
            config.c[kSlots[i]] = v;
            grew = true;
        }
    }
    return grew;
}

}  // namespace

bool SpillInfoGen4::checkSpillParamsForRender(uint32_t stageNumber, const uint32_t (&g)[6], const uint32_t (&tileMemory)[3])
{
    markStage(stageNumber);
    const RenderTileTerms m = renderTileTerms(tileMemory);
    const uint32_t k = 5 * (preemptFormula ? 1u : 0u) + 6, k8 = std::min(k, 8u);
    const uint32_t Pc = static_cast<uint32_t>(X), Qc = static_cast<uint32_t>(Y), Rc = static_cast<uint32_t>(Kc);
    const uint32_t T = static_cast<uint32_t>(P), N = static_cast<uint32_t>(D);
    const uint32_t x = k8 * m.sum16 + k * m.pages + g[0];
    const uint32_t w = m.sum16 + g[5] + g[4] + Rc;
    const uint32_t m5 = round8(((above(g[1] + m.t, T) + m.t) * Pc + (g[3] + g[2] + m.sum16) * Qc + w + 64) * N);
    const uint32_t m6 = round8((w + above(x, T) * Pc + 64) * N);
    const uint32_t values[8] = {g[4], g[5], m.a16, m.b16, m.c16, m5, m6, x};
    return raiseRenderMaxima(config, values);
}

// The same rule as the overload above, with its six inputs worked out here: g[0] is 96 * p1 + 10 *
// rs, g[1] is 32 * p1 + 10 * rs, g[2] + g[3] is 10 * rs, and g[4] and g[5] are r16 and s16.
bool SpillInfoGen4::checkSpillParamsForRender(uint32_t stageNumber, uint32_t u0, uint32_t u1, uint32_t u2,
                                              const uint32_t (&tileMemory)[3])
{
    markStage(stageNumber);
    const RenderTileTerms m = renderTileTerms(tileMemory);
    const uint32_t k = 5 * (preemptFormula ? 1u : 0u) + 6, k8 = std::min(k, 8u);
    const uint32_t Pc = static_cast<uint32_t>(X), Qc = static_cast<uint32_t>(Y), Rc = static_cast<uint32_t>(Kc);
    const uint32_t T = static_cast<uint32_t>(P), N = static_cast<uint32_t>(D);
    const uint32_t r = 32 * std::max(u0, u1), s = 32 * u2;
    // 0x1437F and 0x537F are the 82815 and 21375 of terms(). With r 32768 and s 0, r16 is 1 and p1
    // is 54143 >> 12 = 13.
    const uint32_t r16 = (r + 0x1437F) >> 16, s16 = static_cast<uint32_t>((uint64_t{s} + 0xFFFF) >> 16);
    const uint32_t p1 = ((r + 0x537F) >> 12) + static_cast<uint32_t>((uint64_t{s} + 0xFFF) >> 12);
    const uint32_t rs = r16 + s16;
    const uint32_t x = k8 * m.sum16 + k * m.pages + 96 * p1 + 10 * rs;
    const uint32_t y = 32 * p1 + 10 * rs + m.t;
    const uint32_t m5 = round8((Rc + (10 * rs + m.sum16) * Qc + (above(y, T) + m.t) * Pc + m.a16 + m.b16 + m.c16 + r16 +
                                s16 + 64) *
                               N);
    const uint32_t m6 = round8((rs + Rc + m.sum16 + above(x, T) * Pc + 64) * N);
    const uint32_t values[8] = {r16, s16, m.a16, m.b16, m.c16, m5, m6, x};
    return raiseRenderMaxima(config, values);
}

// ---- end of render-stage rule

void SpillInfoGen4::allocateUSCSpillBuffer(TarnUMADescRec& desc, bool reduced) const
{
    using L = DockyardUMADescriptorLayout;
    const int32_t* c = config.c;
    int64_t n = cores, perDie = maxPerDie;
    // The reduced size works with at most q cores per die and q * D in all, which limits the stack
    // part and the directory total; the maxima themselves are not scaled down.
    if (reduced) {
        perDie = std::min(perDie, q);
        n = std::min(n, q * D);
    }
    const bool stack = c[11] > 0;
    const int64_t stackMax = std::max(c[9], c[10]);
    // Without stack entries the stack part is 0. Otherwise it is a cost per core: c[11] 2, c[12] 4
    // and a stackMax of 10 give 24 pages, so 192 for 8 cores.
    const int64_t T = stack ? (int64_t{c[12]} + c[11] + stackMax + 8) * n : 0;
    auto u32 = [](int64_t v) { return static_cast<uint64_t>(v) & 0xffffffffull; };
    // The slots count 4096-byte pages, rounded up to 8, so both private sizes are multiples of 32
    // KiB. c[7] enters only the ideal size, and only with a stack.
    desc.set(L::minimumPrivateBytes, static_cast<uint64_t>(4096 * align8(c[5] + T)));
    desc.set(L::idealPrivateBytes, static_cast<uint64_t>(4096 * align8(c[6] + (stack ? c[7] + T : 0))));
    desc.set(L::pagesRequired, static_cast<uint64_t>(static_cast<int64_t>(c[8])));
    desc.set(L::clearedBits34, 0);
    desc.set(L::directoryCode, L::kDirectoryCode);
    // Each page-directory size cut to its field, every field named here so that its write folds to a
    // mask and a shift (a table of fields walked at run time goes byte by byte).
    desc.set(L::directoryPages0, static_cast<uint64_t>(c[0]) & L::directoryPages0.maxValue());
    desc.set(L::directoryPages1, static_cast<uint64_t>(c[1]) & L::directoryPages1.maxValue());
    desc.set(L::directoryPages2, static_cast<uint64_t>(c[2]) & L::directoryPages2.maxValue());
    desc.set(L::directoryPages3, static_cast<uint64_t>(c[3]) & L::directoryPages3.maxValue());
    desc.set(L::directoryPages4, static_cast<uint64_t>(c[4]) & L::directoryPages4.maxValue());
    desc.set(L::directoryReserved, 0);
    desc.set(L::stackEntryCount, u32(c[11]));
    desc.set(L::stackSize, u32(c[12]));
    desc.set(L::stackMaximum, stack ? u32(stackMax + 8) : 0);
    desc.set(L::stackTotal, u32(T));
    desc.set(L::directoryTotal, u32(D * (11 * perDie + c[0] + c[1] + c[2] + c[3] + c[4] + 10)));
    desc.set(L::reserved68, 0);
}

}  // namespace Tarn
