// A device for the texture object tests, with descriptor builders and readers of the descriptor slots.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/gantry/trace.h"
#include "platform/kiln/texture_descriptor.h"
#include "platform/system/log.h"
#include "tests/memory/memory_fixture.h"
#include "texture/compression_metadata.h"
#include "texture/tarna_texture.h"
#include "texture/tarna_texture_view_pool.h"
#include "texture/texture_device_binding.h"

namespace TarnTest {

// Copy of one descriptor slot. The words stay zero unless readSlot fills them, so check present
// before relying on them.
struct SlotContents {
    uint64_t read[4] = {};
    uint64_t write[4] = {};
    uint64_t word = 0;
    bool present = false;
};

class TextureObjectTest : public MemoryTest {
protected:
    // Tracing is switched off before the events are cleared, so that nothing is recorded in
    // between, and the base fixture is torn down last.
    void TearDown() override
    {
        GantrySetDeviceTracingForTesting(false);
        GantryClearTraceEventsForTesting();
        MemoryTest::TearDown();
    }

    // Sets no texture type, so the descriptor's default applies.
    static KLNTextureDescriptor desc2D(uint64_t pixelFormat, uint32_t w, uint32_t h, uint32_t mips = 1)
    {
        KLNTextureDescriptor d;
        d.pixelFormat = pixelFormat;
        d.width = w;
        d.height = h;
        d.mipmapLevelCount = mips;
        d.usage = KLNTextureUsageShaderRead;
        return d;
    }

    SlotContents slot(uint32_t index)
    {
        SlotContents s;
        s.present = core->textureBinding().slots().readSlot(index, s.read, s.write, &s.word);
        return s;
    }

    static Tarn::HAL300::Texture& layout(const Ref<TarnSorrelFamilyTexture>& t) { return *t->impl(); }
    // Gives null when the texture is of another class. The pointer is borrowed and holds no
    // reference of its own.
    static TarnSorrelFamilyTexture* family(const Ref<TarnTexture>& t) { return dynamic_cast<TarnSorrelFamilyTexture*>(t.get()); }

    // Log lines that contain a text.
    static size_t logged(const std::string& text)
    {
        // Counts entries, not occurrences: a line containing the text twice adds one.
        size_t n = 0;
        for (const SysLogEntry& e : SysLogEntries()) n += e.message.find(text) != std::string::npos;
        return n;
    }
};

}  // namespace TarnTest
