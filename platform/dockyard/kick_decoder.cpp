/*
 * Decodes the GPU control streams behind submitted kernel command records into a list of named
 * tokens, with problems noted as error texts beside them. A kick record yields its kind and stream
 * address; the matching walker then reads that stream through the address translation, one token
 * at a time, and appends to a single dump. Render streams may also point to PPP state blocks,
 * which are decoded in place, and may call other streams, which are walked recursively. Errors are
 * collected, not thrown, so the tokens decoded before a fault stay in the result. The limit on
 * tokens and the record of visited targets are shared by nested calls, because one walker serves
 * the whole decode.
 */
#include "platform/dockyard/kick_decoder.h"

#include <cinttypes>
#include <cstdio>
#include <set>

#include "platform/dockyard/command_records.h"
#include "platform/dockyard/control_stream_records.h"
#include "platform/dockyard/dockyard.h"
#include "platform/gantry/gpu_memory.h"

namespace {

std::string hex(uint64_t v)
{
    // The longest result is "0x", 16 digits and the terminating zero, 19 characters, so 24 hold
    // any 64-bit value.
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIx64, v);
    return text;
}

uint32_t word32(std::span<const uint8_t> bytes, size_t at)
{
    // A word that cannot be read counts as 0, so callers that must tell a missing word from a zero
    // one have to check the length first.
    return static_cast<uint32_t>(sysRecordGet(bytes, SysRecordField{"word", static_cast<uint32_t>(at), 0, 32}).value_or(0));
}

// A GPU address held in a high and a low field, the low one in units of 1 << lowShift bytes.
uint64_t splitAddress(std::span<const uint8_t> bytes, SysRecordField high, SysRecordField low, unsigned lowShift = 0)
{
    // With high 0x11, low 0x400 and lowShift 2 this gives 0x1100000000 | 0x1000 = 0x1100001000.
    // The low part must stay below 32 bits after the shift, or it would mix with the high part.
    return sysRecordGet(bytes, high).value_or(0) << 32 | sysRecordGet(bytes, low).value_or(0) << lowShift;
}

// Reads GPU memory through the translation, byte by byte, so that a range is read only where every
// byte is mapped (two neighbouring GPU blocks need not be neighbours in CPU memory).
class Memory {
public:
    // Keeps a reference to the translation, which therefore has to outlive this object.
    explicit Memory(const DockyardTranslate& translate) : _translate(translate) {}

    // The bytes at `address`; on failure nothing, with `failedAt` the first address that does not
    // translate.
    std::optional<std::vector<uint8_t>> read(uint64_t address, size_t bytes, uint64_t& failedAt) const
    {
        std::vector<uint8_t> out(bytes);
        for (size_t i = 0; i < bytes; ++i) {
            // Stops before address + i wraps round. The first sum past UINT64_MAX is 0, which is
            // why 0 is reported as the failing address.
            if (address > UINT64_MAX - i) {
                failedAt = 0;
                return std::nullopt;
            }
            const void* p = at(address + i);
            if (!p) {
                failedAt = address + i;
                return std::nullopt;
            }
            out[i] = *static_cast<const uint8_t*>(p);
        }
        return out;
    }

private:
    const void* at(uint64_t address) const
    {
        // An unset translation falls back to the process's own GPU memory lookup; a caller that
        // supplies one can decode from other memory.
        return _translate ? _translate(address) : GantryGPUMemoryTranslate(address);
    }
    const DockyardTranslate& _translate;
};

// Needs at least Layout::kSize bytes in `bytes`, since first() has that as its precondition. Extra
// bytes are ignored, which lets callers pass a whole block or a longer token and decode just its
// beginning.
template <class Layout>
DockyardDecodedToken decoded(const char* name, uint64_t address, std::span<const uint8_t> bytes)
{
    return {name, address, sysRecordDecode(bytes.first(Layout::kSize), Layout::fields), {}};
}

// Shows bytes as plain words, leaving the field list empty. One to three bytes left over at the
// end are dropped: 10 bytes give two words.
DockyardDecodedToken rawWords(const char* name, uint64_t address, std::span<const uint8_t> bytes)
{
    DockyardDecodedToken t{name, address, {}, {}};
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) t.words.push_back(word32(bytes, i));
    return t;
}

// Walks one stream: reads tokens at the cursor, follows links, stops at the end token, at an error or
// after the token limit.
class StreamWalker {
public:
    StreamWalker(DockyardKickDump& dump, const Memory& memory, uint64_t start)
        : _dump(dump), _memory(memory), _cursor(start)
    {
        _dump.streamAddress = start;
        // The start counts as visited, so a link back to the beginning of the stream is caught
        // like any other loop.
        _visited.insert(start);
    }

    // Checked before each stream token. Tokens from PPP blocks count too, and since a block is
    // decoded whole between two checks, the dump can end up somewhat above the limit.
    bool tooLong()
    {
        if (_dump.tokens.size() < kDockyardKickDumpMaxTokens) return false;
        error("the control stream has more than " + std::to_string(kDockyardKickDumpMaxTokens) + " tokens");
        return true;
    }
    // The `bytes` of the token at the cursor, or nothing (reported) when they are not all mapped.
    std::optional<std::vector<uint8_t>> token(size_t bytes)
    {
        // Reads without moving the cursor, so a walker can look at the first word to learn the
        // kind and then read the same place again at the token's full size.
        uint64_t failedAt = 0;
        auto got = _memory.read(_cursor, bytes, failedAt);
        if (got) {
            _atTarget = false;
            return got;
        }
        // Tells a bad link or start address from a stream that lacks its end. If nothing has been
        // read since the jump and the very first byte fails, the target itself is unmapped. If a
        // token at 0x1000 is mapped up to 0x1007, the failure is at 0x1008 and is reported as
        // running off the allocation.
        if (_atTarget && failedAt == _cursor)
            error("the control stream at " + hex(_cursor) + " does not translate");
        else
            error("the control stream runs off its allocation at " + hex(failedAt) + " (token at " + hex(_cursor) + ")");
        return std::nullopt;
    }
    // Decodes the token at the cursor as `Layout` and moves past it; its bytes, or nothing (reported).
    template <class Layout>
    std::optional<std::vector<uint8_t>> take(const char* name)
    {
        // On failure the cursor stays at the token and nothing is pushed. On success the raw bytes
        // are returned so that the caller can read further fields, such as a block address,
        // without a second read.
        const uint64_t at = _cursor;
        auto t = token(Layout::kSize);
        if (!t) return t;
        push(decoded<Layout>(name, at, *t));
        advance(Layout::kSize);
        return t;
    }
    uint64_t cursor() const { return _cursor; }
    void advance(size_t bytes) { _cursor += bytes; }
    // Continues at a link's target; false (reported) when the stream returns to a place it decoded.
    bool jump(uint64_t target)
    {
        // The set holds the start and the jump targets, not each token's address, so a loop is
        // noticed when a target comes up a second time. From a start at 0x1000, a link to 0x2000
        // and from there back to 0x1000 is refused at the second link. Callers must not advance
        // past the link beforehand, as the message takes the link's address from the cursor.
        if (!_visited.insert(target).second) {
            error("the stream link at " + hex(_cursor) + " returns to " + hex(target) + ", which was decoded already");
            return false;
        }
        _cursor = target;
        _atTarget = true;
        return true;
    }
    void push(DockyardDecodedToken t) { _dump.tokens.push_back(std::move(t)); }
    void error(std::string text) { _dump.errors.push_back(std::move(text)); }
    // After a called stream's end word: back to the word after the call.
    void resume(uint64_t address)
    {
        // Sets the cursor directly, not through jump: returning from a call is no new target, and
        // the visited check must not apply to it. The run was already readable at the call, so a
        // failure here counts as running off it.
        _cursor = address;
        _atTarget = false;
    }

private:
    DockyardKickDump& _dump;
    const Memory& _memory;
    uint64_t _cursor;
    // True from a start or jump until the first successful read; it just selects the wording of a
    // read error.
    bool _atTarget = true;
    std::set<uint64_t> _visited;
};

// ---- PPP state blocks --------------------------------------------------------------------------------

// What follows the header for one header bit: the group's words and how to show them. The word counts
// are those of the blocks the driver writes; for a group whose size the decoder does not know (the
// reserved bits, the USC option and shader words) the rest of the block is shown as words.
struct PPPGroup {
    // None means the bit adds no words to the block. Unknown means that the length is not known,
    // so nothing after it can be located.
    enum Shape { None, Words, CommonCtl, FaceCtl, FaceStencil, AddressPair, RegionClip, Viewport, PppCtrl, VisQuery, Unknown };
    const char* name;
    Shape shape;
    // Other shapes have their size set in decodePPPBlock's switch, and the number given for them
    // in the table is not read.
    uint32_t words;  // for Words
};

// Maps a header bit to its group. Bits 2, 3, 4, 22 and 24 reach the default and end the structured
// part of the block. A wrong size here would shift every group of a higher bit, since groups are
// packed without any marker of their own.
PPPGroup pppGroup(unsigned bit)
{
    using G = PPPGroup;
    switch (bit) {
    case 0: return {"ppp.headerExtension", G::Words, 1};
    case 1: case 11: case 14: case 15: case 16: case 17: case 29: case 30: case 31: return {"", G::None, 0};
    case 5: return {"ppp.frgCommonCtl", G::CommonCtl, 1};
    case 6: return {"ppp.frgFaceCtl", G::FaceCtl, 2};
    case 7: return {"ppp.frgFaceStencil", G::FaceStencil, 2};
    case 8: return {"ppp.frgDbiasAddr", G::AddressPair, 2};
    case 9: return {"ppp.frgScissorsAddr", G::AddressPair, 2};
    case 10: return {"ppp.frgDboundsAddr", G::AddressPair, 2};
    case 12: return {"ppp.regionClip", G::RegionClip, 0};
    case 13: return {"ppp.viewport", G::Viewport, 0};
    case 18: return {"ppp.wclamp", G::Words, 1};
    case 19: return {"ppp.outselects", G::Words, 1};
    case 20: return {"ppp.varyingWords", G::Words, 2};
    case 21: return {"ppp.msPrimOutput", G::Words, 1};
    case 23: return {"ppp.pppctrl", G::PppCtrl, 1};
    case 25: return {"ppp.frgVisQueryTagFlush", G::VisQuery, 1};
    case 26: return {"ppp.vsAmplifyCtrl", G::Words, 1};
    case 27: return {"ppp.vsOutputSize", G::Words, 1};
    case 28: return {"ppp.amplifyVaryingWords", G::Words, 2};
    default: return {"ppp.words", G::Unknown, 0};
    }
}

// Decodes one state block: a header word, then the groups of its set bits in ascending bit order.
// With bits 5, 6 and 18 set, the common control is at byte 4, the two face controls at 8 and 12,
// and the wclamp word at 16, 20 bytes in all. Errors end this block but not the stream walk,
// because the caller has already moved past the token that named it.
void decodePPPBlock(StreamWalker& walker, const Memory& memory, uint64_t address, uint32_t sizeInWords)
{
    // An empty block has no header to decode, and the code below relies on at least four bytes
    // being there.
    if (sizeInWords == 0) return;
    uint64_t failedAt = 0;
    // The multiplication is done in size_t; in 32 bits a large word count could wrap to a small
    // byte count.
    const auto got = memory.read(address, size_t{sizeInWords} * 4, failedAt);
    if (!got) {
        walker.error("the PPP state block at " + hex(address) + " (" + std::to_string(sizeInWords) + " words) " +
                     (failedAt == address ? std::string("does not translate")
                                          : "runs off its allocation at " + hex(failedAt)));
        return;
    }
    const std::span<const uint8_t> block(*got);
    using H = DockyardPPPStateHeaderLayout;
    walker.push(decoded<H>("ppp.header", address, block));
    const uint32_t header = word32(block, 0);
    // The field holds the count minus one. A stored 1 means two viewports, hence 16 bytes of
    // region clips and 4 + 48 bytes of viewport data.
    const uint32_t viewports = static_cast<uint32_t>(sysRecordGet(block, H::ViewportCount).value_or(0)) + 1;
    size_t at = 4;
    const size_t end = block.size();
    // Must pass before a group is read. `at` never exceeds `end`, so the subtraction cannot wrap,
    // and the subspan calls that follow stay inside the block.
    auto need = [&](size_t bytes, const char* name) {
        if (bytes <= end - at) return true;
        walker.error("the PPP state block at " + hex(address) + " holds " + std::to_string(sizeInWords) +
                     " words, fewer than its header announces (group " + name + ")");
        return false;
    };
    // Pushes `count` consecutive records and moves `at` past each. It does no bounds check itself:
    // the size given to need beforehand has to cover count times Layout::kSize.
    auto each = [&]<class Layout>(const char* name, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i, at += Layout::kSize)
            walker.push(decoded<Layout>(name, address + at, block.subspan(at, Layout::kSize)));
    };
    for (unsigned bit = 0; bit < 32; ++bit) {
        if (!((header >> bit) & 1)) continue;
        const PPPGroup g = pppGroup(bit);
        switch (g.shape) {
        case PPPGroup::None: break;
        case PPPGroup::Words:
            if (!need(4 * g.words, g.name)) return;
            walker.push(rawWords(g.name, address + at, block.subspan(at, 4 * g.words)));
            at += 4 * g.words;
            break;
        case PPPGroup::CommonCtl:
            if (!need(4, g.name)) return;
            each.operator()<DockyardPPPStateFrgCommonCtlLayout>(g.name, 1);
            break;
        case PPPGroup::FaceCtl:
            if (!need(8, g.name)) return;
            each.operator()<DockyardPPPStateFrgFaceCtlLayout>(g.name, 2);
            break;
        case PPPGroup::FaceStencil:
            if (!need(8, g.name)) return;
            each.operator()<DockyardPPPStateFrgFaceStencilLayout>(g.name, 2);
            break;
        case PPPGroup::AddressPair:
            if (!need(8, g.name)) return;
            each.operator()<DockyardPPPStateAddressPairLayout>(g.name, 1);
            break;
        case PPPGroup::RegionClip:
            if (!need(size_t{8} * viewports, g.name)) return;
            each.operator()<DockyardPPPRegionClipLayout>(g.name, viewports);
            break;
        case PPPGroup::Viewport:
            if (!need(4 + size_t{24} * viewports, g.name)) return;
            // One flags word comes before the transforms and is not repeated per viewport, which
            // is the 4 in the size check above.
            each.operator()<DockyardPPPViewportFlagsLayout>("ppp.viewportFlags", 1);
            each.operator()<DockyardPPPViewportTransformLayout>(g.name, viewports);
            break;
        case PPPGroup::PppCtrl:
            if (!need(4, g.name)) return;
            each.operator()<DockyardPPPStatePppCtrlLayout>(g.name, 1);
            break;
        case PPPGroup::VisQuery:
            if (!need(4, g.name)) return;
            each.operator()<DockyardPPPStateFrgVisQueryTagFlushLayout>(g.name, 1);
            break;
        case PPPGroup::Unknown:
            // The break leaves just the switch, so the loop is ended through its counter. `at`
            // still points at the first word of the unknown group, and groups of higher bits are
            // shown as words along with it.
            bit = 32;  // the rest of the block is shown as words
            break;
        }
    }
    // Also shows words left over after the last announced group, so a block longer than its header
    // implies is still visible in full.
    if (at < end) walker.push(rawWords("ppp.words", address + at, block.subspan(at)));
}

// ---- the two streams ---------------------------------------------------------------------------------

// Calls nest at most this deep (the driver's calls do not nest).
constexpr int kDockyardVDMMaxCallDepth = 4;

// Walks a stream to its end word; true when it got there (a called stream then returns to its caller).
bool walkVDM(StreamWalker& walker, const Memory& memory, int depth = 0)
{
    while (!walker.tooLong()) {
        const uint64_t at = walker.cursor();
        const auto first = walker.token(4);
        if (!first) return false;
        const uint32_t kind = static_cast<uint32_t>(sysRecordGet(*first, DockyardVDMTokenKindLayout::kind).value_or(0));
        switch (kind) {
        case kDockyardVDMStateUpdate: {
            using L = DockyardVDMStateUpdateLayout;
            const auto t = walker.take<L>("vdm.stateUpdate");
            if (!t) return false;
            // The low address field counts 4-byte words, hence the shift of 2; the link and call
            // addresses below are used unshifted.
            const uint64_t block = splitAddress(*t, L::addressHigh, L::addressLow, 2);
            decodePPPBlock(walker, memory, block, static_cast<uint32_t>(sysRecordGet(*t, L::sizeInWords).value_or(0)));
            break;
        }
        case kDockyardVDMControl: {
            using L = DockyardVDMControlLayout;
            // The four bytes already peeked serve as the whole record, so this layout must not be
            // larger than that.
            walker.push(decoded<L>("vdm.control", at, *first));
            walker.advance(L::kSize);
            // A control token with its end bit set closes the stream just as the stream-end kind
            // does, and inside a call it returns to the caller.
            if (sysRecordGet(*first, L::end).value_or(0)) return true;
            break;
        }
        case kDockyardVDMIndexState: {
            // The vertex shader-state record shares the index state's kind; its header tells it apart.
            const uint64_t header = sysRecordGet(*first, DockyardVDMVertexShaderStateLayout::header).value_or(0);
            const bool shaderState = header == DockyardVDMVertexShaderStateLayout::kHeader;
            // An indirect command buffer's draw names its vertex program in three words.
            const bool vertexProgram = header == DockyardVDMVertexProgramLayout::kHeader;
            const bool ok = shaderState     ? walker.take<DockyardVDMVertexShaderStateLayout>("vdm.vertexShaderState").has_value()
                            : vertexProgram ? walker.take<DockyardVDMVertexProgramLayout>("vdm.vertexProgram").has_value()
                                            : walker.take<DockyardVDMIndexStateLayout>("vdm.indexState").has_value();
            if (!ok) return false;
            break;
        }
        case kDockyardVDMDraw: {
            using C = DockyardVDMDrawControlLayout;
            const uint64_t type = sysRecordGet(*first, C::drawType).value_or(0);
            // Pushes two tokens for one draw, both at the draw's address: the full record and then
            // its control word decoded separately. A search for "vdm.drawControl" thus finds draws
            // of the four recognised forms alike.
            auto draw = [&]<class Layout>(const char* name) {
                const auto t = walker.take<Layout>(name);
                if (t) walker.push(decoded<C>("vdm.drawControl", at, *t));
                return t.has_value();
            };
            bool ok = true;
            if (type == C::kDirect) ok = draw.operator()<DockyardVDMDirectDrawLayout>("vdm.draw");
            else if (type == C::kDirectIndexed || type == C::kDirectIndexedPoints) ok = draw.operator()<DockyardVDMDirectIndexedDrawLayout>("vdm.drawIndexed");
            else if (type == C::kIndirect) ok = draw.operator()<DockyardVDMIndirectDrawLayout>("vdm.drawIndirect");
            else if (type == C::kIndirectIndexed)
                ok = draw.operator()<DockyardVDMIndirectIndexedDrawLayout>("vdm.drawIndexedIndirect");
            else {
                // The length of an unrecognised draw is not known, so one word is shown and the
                // walk goes on at the next word.
                walker.push(rawWords("vdm.word", at, *first));
                walker.advance(4);
            }
            if (!ok) return false;
            break;
        }
        case kDockyardVDMStreamLink: {
            using L = DockyardVDMStreamLinkLayout;
            // Link and call share a kind and are told apart by the call bit. The token is read
            // without being consumed, because jump needs the cursor still on it.
            const auto t = walker.token(L::kSize);
            if (!t) return false;
            // A call (an indirect command buffer's range) runs the target's words, then the words after it.
            using C = DockyardVDMStreamCallLayout;
            if (sysRecordGet(*t, C::call).value_or(0)) {
                walker.push(decoded<C>("vdm.streamCall", at, *t));
                if (depth >= kDockyardVDMMaxCallDepth) {
                    walker.error("the stream call at " + hex(at) + " nests deeper than " +
                                 std::to_string(kDockyardVDMMaxCallDepth) + " calls");
                    return false;
                }
                if (!walker.jump(splitAddress(*t, C::addressHigh, C::addressLow))) return false;
                // The called stream has to reach its end word before the walk can go on. A failure
                // inside it ends the outer streams too.
                if (!walkVDM(walker, memory, depth + 1)) return false;
                // The return address comes from the saved `at`, as the cursor is by now somewhere
                // in the called stream. A call at 0x1000 resumes at 0x1000 plus the size of the
                // call record.
                walker.resume(at + C::kSize);
                break;
            }
            walker.push(decoded<L>("vdm.streamLink", at, *t));
            const uint64_t target = splitAddress(*t, L::addressHigh, L::addressLow);
            // A link replaces the current stream without adding a level, so an end word reached
            // after a link inside a called stream still returns to the original caller.
            if (!walker.jump(target)) return false;
            break;
        }
        case kDockyardVDMStreamEnd:
            walker.push(rawWords("vdm.end", at, *first));
            walker.advance(4);
            return true;
        default:
            // An unknown kind is shown as one word and skipped, so the walk continues, though the
            // words after it may belong to the same token.
            walker.push(rawWords("vdm.word", at, *first));
            walker.advance(4);
            break;
        }
    }
    return false;
}

// The compute counterpart of walkVDM. It follows links but has no calls, so it needs neither a
// depth nor a result: any return ends the decode, with errors already in the dump.
void walkCDM(StreamWalker& walker)
{
    while (!walker.tooLong()) {
        const uint64_t at = walker.cursor();
        const auto first = walker.token(4);
        if (!first) return;
        const uint32_t kind = static_cast<uint32_t>(sysRecordGet(*first, DockyardCDMTokenKindLayout::kind).value_or(0));
        switch (kind) {
        case 0:
        case 1: {
            using C = DockyardCDMInstanceDirectLayout;
            bool ok;
            // The indirect forms differ in length from one another, so the flag must be checked
            // before the token is taken. If both flags are set, the indirect-threads form wins.
            if (sysRecordGet(*first, C::indirectThreads).value_or(0))
                ok = walker.take<DockyardCDMInstanceIndirectThreadsLayout>("cdm.instanceIndirectThreads").has_value();
            else if (sysRecordGet(*first, C::indirectThreadgroups).value_or(0))
                ok = walker.take<DockyardCDMInstanceIndirectThreadgroupsLayout>("cdm.instanceIndirectThreadgroups").has_value();
            else
                ok = walker.take<C>("cdm.instanceDirect").has_value();
            if (!ok) return;
            break;
        }
        case kDockyardCDMStreamLink: {
            using L = DockyardCDMStreamLinkLayout;
            const auto t = walker.token(L::kSizeWithoutHostPointer);
            if (!t) return;
            // Decoded directly and not through decoded<L>, which would demand L::kSize bytes; the
            // walk reads the link just as far as its form without the host pointer.
            walker.push({"cdm.streamLink", at, sysRecordDecode(*t, L::fields), {}});
            const uint64_t target = splitAddress(*t, L::addressHigh, L::addressLow);
            if (!walker.jump(target)) return;
            break;
        }
        case kDockyardCDMEnd:
            walker.push(rawWords("cdm.end", at, *first));
            return;
        case kDockyardCDMControl:
            if (!walker.take<DockyardCDMControlLayout>("cdm.control")) return;
            break;
        case kDockyardCDMSubstreamSelect:
            if (!walker.take<DockyardCDMSequenceMarkerLayout>("cdm.substreamSelect")) return;
            break;
        default:
            walker.push(rawWords("cdm.word", at, *first));
            walker.advance(4);
            break;
        }
    }
}

}  // namespace

// `nth` counts from 0 among tokens of that name; it is decremented on a name match alone, thanks
// to the short-circuit. The pointer refers into `tokens` and becomes invalid when that list
// changes or the dump goes away.
const DockyardDecodedToken* DockyardKickDump::find(std::string_view name, size_t nth) const
{
    for (const DockyardDecodedToken& t : tokens)
        if (t.name == name && nth-- == 0) return &t;
    return nullptr;
}

// Nothing is returned both when the token is absent and when it lacks the field. Tokens shown as
// raw words have no fields, so their contents must be read from `words`.
std::optional<uint64_t> DockyardKickDump::field(std::string_view token, std::string_view name, size_t nth) const
{
    const DockyardDecodedToken* t = find(token, nth);
    if (!t) return std::nullopt;
    for (const SysRecordFieldValue& f : t->fields)
        if (name == f.name) return f.value;
    return std::nullopt;
}

// Gives one line per token in decode order, for instance "0x1000 vdm.word 0x5" for a raw word.
// Errors follow after all tokens, so their place in the stream shows just through the addresses in
// their text.
std::string DockyardKickDump::text() const
{
    std::string out;
    if (skippedWithoutStream) out += "skipped kick, no control stream\n";
    for (const DockyardDecodedToken& t : tokens) {
        out += hex(t.gpuAddress) + " " + t.name;
        for (const SysRecordFieldValue& f : t.fields) out += std::string(" ") + f.name + "=" + hex(f.value);
        for (uint32_t w : t.words) out += " " + hex(w);
        out += '\n';
    }
    for (const std::string& e : errors) out += "error: " + e + '\n';
    return out;
}

DockyardKickDump DockyardDecodeVDMStream(uint64_t streamAddress, const DockyardTranslate& translate)
{
    DockyardKickDump dump;
    dump.kind = kDockyardKickRender;
    const Memory memory(translate);
    StreamWalker walker(dump, memory, streamAddress);
    // The result is not needed here: a failed walk has left its error in the dump, and the tokens
    // before it are kept.
    walkVDM(walker, memory);
    return dump;
}

DockyardKickDump DockyardDecodeCDMStream(uint64_t streamAddress, const DockyardTranslate& translate)
{
    DockyardKickDump dump;
    dump.kind = kDockyardKickCompute;
    const Memory memory(translate);
    StreamWalker walker(dump, memory, streamAddress);
    walkCDM(walker);
    return dump;
}

// Checks in order that the record is a driver command, that its kind has a stream, that the
// address field is present and that it is not zero. Each failure gives a dump with one error and
// no tokens.
DockyardKickDump DockyardDecodeKick(std::span<const uint8_t> record, const DockyardTranslate& translate)
{
    using D = DockyardDriverCommandLayout;
    DockyardKickDump dump;
    const auto type = sysRecordGet(record, D::type);
    const auto kind = sysRecordGet(record, D::kind);
    if (!type || *type != kDockyardRecordDriverCommand || !kind) {
        dump.errors.push_back("the record is not a driver command record");
        return dump;
    }
    // Set before the kind is judged, so a dump for an undecodable kind still says which kind it
    // was.
    dump.kind = static_cast<uint32_t>(*kind);
    std::optional<uint64_t> stream;
    if (*kind == kDockyardKickRender)
        stream = sysRecordGet(record, DockyardRenderCommandLayout::controlStreamAddress);
    else if (*kind == kDockyardKickCompute)
        stream = sysRecordGet(record, DockyardComputeCommandLayout::controlStreamAddress);
    else {
        dump.errors.push_back("kick kind " + std::to_string(*kind) + " has no control stream to decode");
        return dump;
    }
    if (!stream) {
        dump.errors.push_back("the record is too short to hold its control-stream address");
        return dump;
    }
    // A zero address is acceptable just for a kick marked as skipped. The mark is not consulted
    // otherwise: a skipped kick that does have a stream is decoded like any other.
    if (*stream == 0) {
        if (sysRecordGet(record, D::skip).value_or(0) != 0)
            dump.skippedWithoutStream = true;
        else
            dump.errors.push_back("the kick runs but has no control stream");
        return dump;
    }
    return *kind == kDockyardKickRender ? DockyardDecodeVDMStream(*stream, translate)
                                        : DockyardDecodeCDMStream(*stream, translate);
}

// Returns the driver command records in submission order. Other records are left out, so positions
// in the result need not match those in `submission.records`; the stored offset links the two. The
// submission keeps a copy of the kernel stream but not of the control streams, which are read
// through the translation at the time of this call.
std::vector<DockyardSubmittedKick> DockyardDecodeKicks(const DockyardSubmission& submission,
                                                       const DockyardTranslate& translate)
{
    std::vector<DockyardSubmittedKick> kicks;
    for (const DockyardCommandRecord& r : submission.records) {
        if (r.type != kDockyardRecordDriverCommand) continue;
        const std::span<const uint8_t> bytes = submission.recordBytes(r);
        kicks.push_back({r.offset, std::string(DockyardDriverCommandLabel(bytes)), DockyardDecodeKick(bytes, translate)});
    }
    return kicks;
}
