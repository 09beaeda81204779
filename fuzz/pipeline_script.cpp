// Feeds pipeline scripts to the serialized-vertex-format reader: raw bytes, scripts built from a recipe
// in the input, and built scripts with input-chosen bytes overwritten or cut off. The reader must never
// read outside the script, and must leave its output empty whenever it fails.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "programs/serialized_vertex_format.h"
#include "tests/programs/pipeline_script_builder.h"

namespace {

struct Reader {
    const uint8_t* p;
    size_t n;
    uint8_t byte() { return n ? (--n, *p++) : 0; }
    uint64_t wide() { return byte() | (uint64_t(byte()) << 8) | (uint64_t(byte()) << 40); }
};

TarnTest::ScriptContents recipe(Reader& r)
{
    TarnTest::ScriptContents contents;
    const uint8_t shape = r.byte();
    contents.kind = shape & 3;
    // Leave out at most one table or vector, and only now and then.
    const uint8_t omit = (shape >> 2) & 0x1F;
    contents.withAttributes = omit != 1;
    contents.withLayouts = omit != 2;
    contents.withDescriptor = omit != 3;
    contents.withStage = omit != 4;
    contents.extraX = r.byte();
    contents.extraY = static_cast<uint16_t>(r.byte() | (r.byte() << 8));
    contents.extraZ = r.byte();
    for (unsigned count = r.byte() % 40; count; --count)
        contents.attributes.push_back({r.byte(), r.wide(), static_cast<uint32_t>(r.byte() % 40)});
    for (unsigned count = r.byte() % 40; count; --count)
        contents.layouts.push_back({static_cast<uint8_t>(r.byte() % 6), r.wide(), r.byte() % 4 ? r.wide() : 0});
    return contents;
}

// Bytes of the serialized format: 20 per attribute record, 24 per layout record, at most 6 of trailers.
constexpr size_t kAttributeRecord = 20, kLayoutRecord = 24, kTrailers = 6;

// `bound` is the most the script can produce: from the recipe's own counts when the script was built
// from one, otherwise from the script's size (a table vector spends at least 4 bytes per element, so
// no script holds more attributes or layouts than a quarter of its bytes).
void check(const std::vector<uint8_t>& script, size_t bound)
{
    std::vector<uint8_t> out = {1};
    const bool ok = Tarn::GetSerializedVertexFormat(script, out);
    if (!ok && !out.empty()) std::abort();
    if (ok && (out.empty() || out.size() > bound)) std::abort();
}

size_t boundFromSize(const std::vector<uint8_t>& script) { return script.size() / 4 * kLayoutRecord + kTrailers; }

size_t boundFromRecipe(const TarnTest::ScriptContents& c)
{
    return c.attributes.size() * kAttributeRecord + std::min<size_t>(c.layouts.size(), 31) * kLayoutRecord + kTrailers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    Reader r{data + 1, size - 1};
    switch (data[0] % 3) {
    case 0: {
        std::vector<uint8_t> script(data + 1, data + size);
        check(script, boundFromSize(script));
        break;
    }
    case 1: {
        const TarnTest::ScriptContents contents = recipe(r);
        check(TarnTest::buildPipelineScript(contents), boundFromRecipe(contents));
        break;
    }
    default: {
        std::vector<uint8_t> script = TarnTest::buildPipelineScript(recipe(r));
        for (unsigned edits = r.byte() % 8; edits && !script.empty(); --edits) {
            const size_t at = (r.byte() | (size_t(r.byte()) << 8)) % script.size();
            script[at] = r.byte();
        }
        if (r.byte() & 1) script.resize(script.size() - (r.byte() % (script.size() + 1)));
        check(script, boundFromSize(script));
    }
    }
    return 0;
}
