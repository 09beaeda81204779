// Stand-in for the compressed region dispatch until the codec-backed region routines exist: a region of a
// framebuffer-compressed level finds no region routine, and, as the dispatch does in that case, nothing is copied
// and the texture, its metadata and the linear memory stay as they were. Remove this file when the dispatch lands.
#include "texture/texture.h"

namespace Tarn {

template <bool B>
void Texture::writeCompressedRegion2D(void*, const void*, void*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                      uint32_t, uint64_t, uint32_t) const
{
}

template <bool B>
void Texture::readCompressedRegion2D(const void*, void*, void*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                     uint32_t, uint64_t, uint32_t) const
{
}

template void Texture::writeCompressedRegion2D<true>(void*, const void*, void*, uint32_t, uint32_t, uint32_t, uint32_t,
                                                     uint32_t, uint32_t, uint64_t, uint32_t) const;
template void Texture::readCompressedRegion2D<true>(const void*, void*, void*, uint32_t, uint32_t, uint32_t, uint32_t,
                                                    uint32_t, uint32_t, uint64_t, uint32_t) const;

void Texture::writeCompressedRegion3D(void*, const void*, void*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                      uint32_t, uint32_t, uint32_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint32_t) const
{
}

void Texture::readCompressedRegion3D(const void*, void*, void*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                     uint32_t, uint32_t, uint32_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint32_t) const
{
}

} // namespace Tarn
