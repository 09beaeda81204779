#include "tests/submission/sparse_texture_support.h"

#include "tests/texture/texture_test_support.h"

namespace TarnTest {

Tarn::TarnSparseTextureFacts sparseTextureFacts(uint32_t width, uint32_t height, uint32_t mips, uint64_t pageBytes,
                                                uint64_t* tier)
{
    TextureDeviceFixture fixture;
    Tarn::TextureGen4Params p = texture2D(70, width, height, mips);
    p.sparsePageSize = static_cast<uint32_t>(pageBytes);
    p.tier1Allowed = true;
    p.usage = 2;  // shader write: tier 1 in tiled order
    std::unique_ptr<Tarn::HAL300::Texture> t = fixture.make(p);
    if (tier) *tier = t->sparseTier;
    return Tarn::sparseTextureFacts(*t);
}

}  // namespace TarnTest
