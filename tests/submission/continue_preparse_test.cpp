/*
 * Checks the in-place walk of Tarn::rqpContinuePreParse over a byte stream of back-to-back
 * records. A test describes the stream as pieces, build() lays them out as bytes and notes where
 * the render records start, and marks() runs the walk and turns bytes 805 and 806 of those records
 * into text. In the expected text, the second digit of a record is 1 when the next render record
 * continues it, and the first digit is 1 when it continues the one before.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/dockyard/command_records.h"
#include "submission/tarna_continue_preparse.h"

namespace {

using Render = DockyardRenderCommandLayout;

// Stream pieces: render records (digest byte, masks m0, m20, m30, m40, continue allowed), compute
// records and platform records.
struct Piece {
    enum Kind { RenderRecord, ComputeRecord, Platform } kind;
    uint8_t digest = 1;
    uint32_t m0 = 0, m20 = 1, m30 = 0, m40 = 0;
    uint8_t allowed = 1;
    uint32_t platformType = 1;
};

Piece render(uint8_t digest = 1, uint32_t m20 = 1, uint32_t m40 = 0, uint32_t m0 = 0, uint8_t allowed = 1)
{
    // The arguments come in another order than the fields, and m30 stays 0 in these records.
    return {Piece::RenderRecord, digest, m0, m20, 0, m40, allowed};
}
Piece compute() { return {Piece::ComputeRecord}; }
Piece platform(uint32_t type) { return {Piece::Platform, 0, 0, 0, 0, 0, 0, type}; }

// Overwrites four bytes in place without growing the vector, so at + 4 must not pass its size.
void put32(std::vector<uint8_t>& s, size_t at, uint32_t v) { std::memcpy(s.data() + at, &v, 4); }

std::vector<uint8_t> build(const std::vector<Piece>& pieces, std::vector<size_t>& renderOffsets)
{
    std::vector<uint8_t> s;
    for (const Piece& p : pieces) {
        const size_t at = s.size();
        const uint32_t size = p.kind == Piece::RenderRecord ? 2712 : p.kind == Piece::ComputeRecord ? 816 : 16;
        s.resize(at + size, 0);
        put32(s, at, p.kind == Piece::Platform ? p.platformType : 0x10000);
        put32(s, at + 4, size);
        // A platform record is only 16 bytes long, so the writes from offset 168 on would land
        // outside it.
        if (p.kind == Piece::Platform) continue;
        put32(s, at + 168, p.kind == Piece::RenderRecord ? 1 : 3);
        if (p.kind != Piece::RenderRecord) continue;
        renderOffsets.push_back(at);
        s[at + 804] = p.allowed;
        // With 0xee left in place, marks() would print a character that is neither 0 nor 1, so an
        // untouched byte fails the comparison.
        s[at + 805] = s[at + 806] = 0xee;  // stale values the walk must replace
        std::memset(s.data() + at + 807, p.digest, 32);
        // Widening to 64 bits comes before the shifts, since m40 would not fit otherwise. The
        // default render() gives 0x100000: only bit 20 is set.
        const uint64_t word = uint64_t{p.m0} | uint64_t{p.m20} << 20 | uint64_t{p.m30} << 30 | uint64_t{p.m40} << 40;
        std::memcpy(s.data() + at + 1840, &word, 8);
    }
    return s;
}

// "805806" pairs of the render records, e.g. "01 11 10".
std::string marks(const std::vector<Piece>& pieces)
{
    std::vector<size_t> offsets;
    std::vector<uint8_t> s = build(pieces, offsets);
    Tarn::rqpContinuePreParse(s);
    std::string out;
    for (size_t at : offsets) {
        if (!out.empty()) out += ' ';
        out += char('0' + s[at + 805]);
        out += char('0' + s[at + 806]);
    }
    return out;
}

TEST(ContinuePreParse, MarksRunsOfMatchingRenderRecords)
{
    struct Case {
        const char* name;
        std::vector<Piece> pieces;
        const char* expected;
    };
    // Order matters for the masks: kept only followed by kept and stored joins, while the reverse
    // does not.
    const Case cases[] = {
        {"two matching records", {render(), render()}, "01 10"},
        {"a run of three", {render(), render(), render()}, "01 11 10"},
        {"compute record between", {render(), compute(), render()}, "00 00"},
        {"platform record of type 1 between", {render(), platform(1), render()}, "01 10"},
        {"platform record of type 5 between", {render(), platform(5), render()}, "00 00"},
        {"resource-group drop between", {render(), platform(0x10002), render()}, "00 00"},
        {"not allowed between", {render(), render(1, 1, 0, 0, 0), render()}, "00 00 00"},
        {"different digests", {render(1), render(2)}, "00 00"},
        {"second loads an attachment in use", {render(), render(1, 1, 0, 1)}, "00 00"},
        {"union differs in the depth bit", {render(1, 1, 0x100), render(1, 1, 0)}, "00 00"},
        {"kept and stored stays kept and stored", {render(1, 1, 1), render(1, 1, 1)}, "01 10"},
        {"kept and stored followed by kept only", {render(1, 1, 1), render(1, 0, 1)}, "00 00"},
        {"kept only followed by kept and stored", {render(1, 0, 1), render(1, 1, 1)}, "01 10"},
        {"a new run starts after a break", {render(1), render(2), render(2)}, "00 01 10"},
        {"single record", {render()}, "00"},
    };
    for (const Case& c : cases) EXPECT_EQ(marks(c.pieces), c.expected) << c.name;
}

TEST(ContinuePreParse, MalformedStreamsAreLeftAlone)
{
    std::vector<size_t> offsets;
    std::vector<uint8_t> s = build({render(), render()}, offsets);
    // A record whose size runs past the end stops the walk where it is.
    put32(s, offsets[1] + 4, 0xffffffff);
    Tarn::rqpContinuePreParse(s);
    // Zero rather than 0xee shows that the first record was still processed, with no follower.
    EXPECT_EQ(s[offsets[0] + 806], 0);
    // A render record too short for its fields takes no part (and is not written).
    std::vector<uint8_t> t(1000, 0);
    put32(t, 0, 0x10000);
    put32(t, 4, 1000);
    put32(t, 168, 1);
    t[805] = 0xee;
    Tarn::rqpContinuePreParse(t);
    EXPECT_EQ(t[805], 0xee);
    // A zero size does not loop.
    std::vector<uint8_t> z(16, 0);
    // Returning at all is the result here: stepping by a size of 0 would stay at offset 0 forever.
    Tarn::rqpContinuePreParse(z);
}

}  // namespace
