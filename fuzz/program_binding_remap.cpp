// Builds binding remaps and bindings lists from compiler replies: raw bytes, and stand-in reply images
// whose binding and load tables are chosen by the input (sizes, indices and bind points of any value),
// then cut or overwritten. Whatever the reply view accepts is remapped in every style with input-chosen
// execute-indirect offsets and argument layouts; the remap must agree with the validity check, keep its
// tables within their bounds and never touch memory outside them.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "compiler/tkc_deserialized_reply.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/compiler_service/metadata_schema.h"
#include "platform/kiln/function_reflection.h"
#include "programs/indirect_argument_layout.h"
#include "programs/variants/program_binding_remap.h"
#include "programs/variants/program_bindings_list.h"

namespace {

namespace P = TKCMetadata::Program;
namespace B = TKCMetadata::Binding;
namespace ML = TKCMetadata::ModuleLink;
using Tarn::ProgramBindingRemap;

// Once the input is used up, byte() gives 0, so each draw stays defined and counts drawn from then
// on are 0, which ends the loops. index(0) returns 0 without consuming input, so callers must rule
// out an empty container before they use the result as a subscript.
struct Reader {
    const uint8_t* p;
    size_t n;
    uint8_t byte() { return n ? (--n, *p++) : 0; }
    uint32_t word() { return byte() | (uint32_t{byte()} << 8) | (uint32_t{byte()} << 16) | (uint32_t{byte()} << 24); }
    size_t index(size_t size) { return size ? (byte() | (size_t(byte()) << 8) | (size_t(byte()) << 16)) % size : 0; }
};

// Receives a digest of what was read, which keeps the compiler from removing the reads.
volatile uint32_t sink;

// Small values most of the time (indices near the table sizes), any 32-bit value otherwise.
uint32_t value(Reader& r)
{
    switch (r.byte() % 4) {
    case 0: return r.word();
    // Sets bit 31, puts two chosen bits at 20 and 21 and a byte at the bottom: bytes 2 and 5 give
    // 0x80200005.
    case 1: return 0x80000000u | ((static_cast<uint32_t>(r.byte()) % 4) << 20) | r.byte();
    default: return r.byte() % 80;
    }
}

// Up to five bindings, each with its own subset of fields. A present byte of 5 sets the kind and
// the index and leaves the bind point and flag out.
std::vector<TKCTableFields> bindingList(Reader& r)
{
    std::vector<TKCTableFields> list(r.byte() % 6);
    for (TKCTableFields& f : list) {
        const uint8_t present = r.byte();
        if (present & 1) f.u8[B::kKind] = r.byte();
        if (present & 2) f.i32[B::kBindPoint] = static_cast<int32_t>(value(r));
        if (present & 4) f.u32[B::kIndex] = value(r);
        if (present & 8) f.u8[B::kFlag] = r.byte();
    }
    return list;
}

std::vector<uint8_t> standInImage(Reader& r)
{
    TKCCannedProgram p;
    p.code.assign(16, 0);
    // Drawn once, before everything else. The low four bits add load masks and constant samplers,
    // while bits 4 and 5 take a table away, so a spent input still yields an image with both the
    // binding table and the link metadata.
    const uint8_t fields = r.byte();
    // Area sizes are drawn independently of the bindings below, so an index can lie far outside
    // its area. One set size in eight is an arbitrary word instead of a byte.
    for (unsigned field : {P::kBufferAreaSize, P::kTextureAreaSize, P::kSamplerAreaSize, P::kDriverArgumentAreaSize})
        if (r.byte() & 1) p.moduleProgram.u32[field] = r.byte() % 8 ? r.byte() : r.word();
    for (unsigned field : {P::kBufferBindings, P::kTextureBindings, P::kSamplerBindings, P::kSpecialBindings})
        if (r.byte() & 3) p.moduleProgram.tableVectors[field] = bindingList(r);
    if (fields & 1) p.link.moduleLink.u64[ML::kLoadMaskALow] = r.word();
    if (fields & 2) p.link.moduleLink.u64[ML::kLoadMaskBHigh] = r.word();
    if (fields & 4) p.link.moduleLink.u64[ML::kLoadMaskE] = r.word();
    if (fields & 8) p.link.constantSamplers.assign(r.byte() % 4, {1, 2});
    p.withBindingTable = !(fields & 16);
    p.withLinkMetadata = !(fields & 32);
    return TarnCompilerCoreService::buildReplyImage(p, "f", {}, {});
}

void mutate(Reader& r, std::vector<uint8_t>& image)
{
    for (unsigned edits = r.byte() % 4; edits && !image.empty(); --edits) image[r.index(image.size())] = r.byte();
    // index(size + 1) ranges from 0 to the whole size, so the cut can leave the image as it is or
    // empty it, and the subtraction cannot wrap.
    if (r.byte() % 8 == 0) image.resize(image.size() - r.index(image.size() + 1));
}

// Called for fresh remaps and for their copies; `valid` is the answer the remap is expected to
// give about itself.
void checkRemap(const ProgramBindingRemap& remap, bool valid)
{
    if (remap.isValid() != valid) std::abort();
    // Area sizes can be any 32-bit word, so this bound of 1048576 entries catches a table sized
    // straight from the reply. The texture flags must also run parallel to the texture table, one
    // for each entry.
    const size_t limit = size_t{1} << 20;
    if (remap.textureRemap.size() > limit || remap.samplerRemap.size() > limit || remap.bufferRemap.size() > limit ||
        remap.driverArgumentRemap.size() > limit || remap.textureWordFlags.size() != remap.textureRemap.size())
        std::abort();
    for (const ProgramBindingRemap::Range& range : {remap.textureRange, remap.samplerRange, remap.bufferRange})
        if (range.first > range.end) std::abort();
    // Folding all entries into one value touches every element of the four tables; the result
    // itself has no meaning.
    uint32_t x = remap.loadMaskUnionWords + remap.loadListWords;
    for (const std::vector<uint32_t>* table :
         {&remap.textureRemap, &remap.samplerRemap, &remap.bufferRemap, &remap.driverArgumentRemap})
        for (uint32_t entry : *table) x ^= entry;
    sink = x;
}

void remapAll(Reader& r, const TKCDeserializedReply& reply)
{
    // The layout below is made from this type, and since `layouts` is declared later it is
    // destroyed first, so the type outlives it.
    auto type = Ref<KLNStructType>::adopt(new KLNStructType);
    type->setMembers({KLNStructMember{static_cast<uint32_t>(r.byte() % 8), uint64_t{r.byte()} * 8, 60}});
    std::array<std::unique_ptr<Tarn::HAL300::IndirectArgumentLayout>, 4> layouts;
    // Only one of the four slots is filled, so the remap also meets null layouts.
    layouts[r.byte() % 4] = std::make_unique<Tarn::HAL300::IndirectArgumentLayout>(type.get());

    std::vector<uint32_t> offsets(r.byte() % 16);
    for (uint32_t& o : offsets) o = r.byte() % 2 ? r.word() : r.byte();
    const uint32_t programType = r.byte() % 9;
    const bool custom = r.byte() & 1;
    for (uint32_t style = 0; style < 3; ++style) {
        for (bool secondary : {false, true}) {
            const auto s = static_cast<ProgramBindingRemap::RemapStyle>(style);
            // Built whether or not the reply passes the validity check, so the constructor has to
            // survive a bad reply and report it through isValid(). The check after it must get the
            // same secondary flag, style and offset count, or the two answers could differ for
            // good reason.
            const ProgramBindingRemap remap(reply, programType, false, custom, &layouts, secondary, s, offsets);
            checkRemap(remap, ProgramBindingRemap::isReplyValid(reply, secondary, s, offsets.size()));
            // A copy must keep the validity and pass the same bounds as its source.
            const ProgramBindingRemap copy(remap);
            checkRemap(copy, remap.isValid());
        }
    }
    checkRemap(ProgramBindingRemap(reply, programType, true), ProgramBindingRemap::isReplyValid(reply));
    sink = ProgramBindingRemap::isShaderExecuteIndirectCompatible(reply, true) +
           ProgramBindingRemap::isShaderExecuteIndirectCompatible(reply, false);

    // The list is built from every reply that parses, including those the remap check refuses.
    const Tarn::ProgramBindingsAndDMAList list(reply);
    uint32_t x = list.driverArgumentAreaSize ^ static_cast<uint32_t>(list.bindingMasks[4]);
    for (const auto* entries : {&list.textureEntries, &list.samplerEntries, &list.bufferEntries, &list.specialEntries})
        for (const auto& e : *entries) x ^= static_cast<uint32_t>(e->kind) ^ e->index ^ static_cast<uint32_t>(e->bindPoint);
    sink = x;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    Reader r{data + 1, size - 1};
    std::vector<uint8_t> image;
    if (data[0] % 4 == 0) {
        image.assign(data + 1, data + size);
    } else {
        image = standInImage(r);
        if (data[0] % 4 == 3) mutate(r, image);
    }
    // Declared after the image, so the bytes it was read from are still there for as long as the
    // reply exists.
    TKCDeserializedReply reply;
    if (reply.deserialize(image.data(), image.size())) remapAll(r, reply);
    return 0;
}
