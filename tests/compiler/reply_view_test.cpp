// The compiler reply view and reply arrays over images written by the object image writer: the raw
// format, every combination of sections, symbol maps, the Part's edge cases and images that point
// outside themselves.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "compiler/tkc_deserialized_reply.h"
#include "tests/compiler/reply_test_support.h"

namespace {

using namespace TarnTest;
using TKCImage::ObjectImageWriter;
using Slot = TKCDeserializedReply::Slot;

// The parsed reply keeps pointers into `image` (its segment command is found at image.data() + 32
// in the valid-reply test below), so the image must stay alive, and must not be resized, for as
// long as the reply is read. That is why the tests hold it in a named vector and don't pass a
// temporary.
bool parses(const std::vector<uint8_t>& image, TKCDeserializedReply& reply)
{
    return reply.deserialize(image.data(), image.size());
}

// The offsets follow from the command sizes: the header takes 32 bytes, the segment command runs
// from 32 to 264, the symbol table command from 264 to 288 and the dynamic symbol command from 288
// to 368, where the section bytes begin. Later tests patch images at these same constants, which
// hold only for the fixture's two sections: a third header would move everything behind the
// segment command by 80 bytes.
TEST(ObjectImage, WriterPutsHeaderCommandsSectionsAndSymbolsAtTheirOffsets)
{
    const ReplyFixture fixture;
    const std::vector<uint8_t> image = fixture.image();
    // Magic "GTKO", three commands: segment (72 + 2 x 80 bytes), symbol table (24), dynamic symbols (80).
    EXPECT_EQ(std::vector<uint8_t>(image.begin(), image.begin() + 4), (std::vector<uint8_t>{0x47, 0x54, 0x4B, 0x4F}));
    EXPECT_EQ(u32At(image, 16), 3u);
    EXPECT_EQ(u32At(image, 32), 25u);
    EXPECT_EQ(u32At(image, 36), 232u);
    EXPECT_EQ(u32At(image, 32 + 64), 2u);  // section count
    // First section header at 104: names, address 0, size 16, file offset 368 (after 368 bytes of commands).
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&image[104])), "__text");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&image[120])), "__CODE");
    EXPECT_EQ(u64At(image, 136), 0u);
    EXPECT_EQ(u64At(image, 144), 16u);
    EXPECT_EQ(u32At(image, 152), 368u);
    EXPECT_EQ(image[368], 0xC0);
    // The metadata section follows the code at 384, so its address is 16.
    EXPECT_EQ(u32At(image, 184 + 48), 384u);
    // Addresses count from the start of the code, not from the start of the file: file offset 384
    // less 368 gives 16.
    EXPECT_EQ(u64At(image, 184 + 32), 16u);
    EXPECT_EQ(u32At(image, 264), 2u);
    EXPECT_EQ(u32At(image, 268), 24u);
    EXPECT_EQ(u32At(image, 288), 11u);
    EXPECT_EQ(u32At(image, 288 + 20), 2u);  // external symbol count
    // Symbol entries: string index, type 0x0F, section number, value; names stored with an underscore.
    const uint32_t symbols = u32At(image, 264 + 8), strings = u32At(image, 264 + 16);
    EXPECT_EQ(u32At(image, symbols), 1u);
    EXPECT_EQ(image[symbols + 4], 0x0F);
    EXPECT_EQ(image[symbols + 5], 1);
    EXPECT_EQ(u64At(image, symbols + 8), 0u);
    EXPECT_EQ(image[symbols + 16 + 5], 2);
    // addSymbol takes an offset inside the section, but the stored value is an address, so the
    // section's address of 16 is added to it.
    EXPECT_EQ(u64At(image, symbols + 16 + 8), 16u + fixture.functionMetadataAt);
    // The first name has string index 1. "_main" and its terminating zero take six bytes, which
    // puts the second name at 7.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&image[strings + 1])), "_main");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&image[strings + 7])), "_main@md");
}

// The address fills the low 32 bits and the symbol number the 24 bits above it. The top byte 0xC9
// holds type 12 in its high nibble (0xC); its low nibble 9 is the external bit (8) plus the
// pc-relative bit (1). The two length bits between those stay 0.
TEST(ObjectImage, RelocationEntryBitsAsHandComputed)
{
    SysRecord<TKCImage::RelocationEntry> entry;
    entry.set(TKCImage::RelocationEntry::address, 0x10);
    entry.set(TKCImage::RelocationEntry::symbolNumber, 5);
    entry.set(TKCImage::RelocationEntry::pcRelative, 1);
    entry.set(TKCImage::RelocationEntry::external, 1);
    entry.set(TKCImage::RelocationEntry::type, 12);
    uint64_t word;
    std::memcpy(&word, entry.bytes, 8);
    EXPECT_EQ(word, 0xC900000500000010ull);
    // The length was never set, so this also shows that a new record starts zeroed and that
    // setting the neighbouring bits did not spill into it.
    EXPECT_EQ(entry.mismatches({{"length", 0}, {"type", 12}}), "");
}

// Some slot names join segment and section, as in "__GPU_STATS__telemetry", because one segment
// feeds several slots; others, such as "__GPU_STATS_MD", are the segment name alone, so that any
// section name in that segment matches.
TEST(ReplyView, EmptyViewKnowsItsSlotNames)
{
    const TKCDeserializedReply reply;
    EXPECT_EQ(reply.slotByName.size(), 14u);
    EXPECT_EQ(reply.slotByName.at("__GPU_STATS__telemetry"), 8u);
    EXPECT_EQ(reply.slotByName.at("__GPU_STATS_MD"), 13u);
    for (const auto& s : reply.sections) EXPECT_FALSE(s.present());
    EXPECT_EQ(reply.getBackendMetadataFBPtr(), nullptr);
}

// Every combination of the twelve optional sections beside code and metadata: each lands in its slot with
// its bytes, its section number and its symbol; absent slots stay empty.
TEST(ReplyView, EverySectionCombinationFillsItsSlots)
{
    struct Optional {
        const char* segment;
        const char* section;
        Slot slot;
    };
    const Optional optional[] = {
        {"__CODE", "__const", Slot::kSlotCodeConst},          {"__CODE", "__cstring", Slot::kSlotCodeCString},
        {"__DATA", "__data", Slot::kSlotData},                {"__DATA", "__common", Slot::kSlotDataCommon},
        {"__GPU_METADATA_2", "__md", Slot::kSlotGPUMetadata2}, {"__GPU_STATS", "__counters", Slot::kSlotStatsCounters},
        {"__GPU_STATS", "__telemetry", Slot::kSlotStatsTelemetry}, {"__GPU_VIDMALIST", "__list", Slot::kSlotVidmaList},
        {"__GPU_REMARKS_MD", "__remarks", Slot::kSlotRemarksMetadata}, {"__GPU_LD_MD", "__link", Slot::kSlotLoaderMetadata},
        {"__GPU_ARCH_LD_MD", "__arch", Slot::kSlotArchLoaderMetadata}, {"__GPU_STATS_MD", "__stats", Slot::kSlotStatsMetadata},
    };
    constexpr size_t kOptional = std::size(optional);
    // Each bit of the mask adds one entry of the table above, which makes 4096 images. Mask 0 is
    // the plain fixture, and the highest mask fills all 14 slots.
    for (uint32_t mask = 0; mask < (1u << kOptional); ++mask) {
        ReplyFixture fixture;
        // Indexed by slot. Section numbers start at 1, so 0 can stand for "this slot has no
        // section". Code goes to slot 0 and metadata to slot 5.
        std::vector<uint8_t> numberOf(14, 0);
        numberOf[0] = fixture.code;
        numberOf[5] = fixture.metadata;
        for (size_t i = 0; i < kOptional; ++i) {
            if (!(mask & (1u << i))) continue;
            const Slot slot = optional[i].slot;
            ImageSection s{optional[i].segment, optional[i].section};
            // Common data takes up no bytes in the image, only a declared size. The other sections
            // get a length and a fill byte that both depend on the slot, for example 11 bytes of 3
            // for slot 3, so a section that landed in the wrong slot would show up in the
            // comparison below.
            if (slot == Slot::kSlotDataCommon) s.zeroFillSize = 64;
            else s.bytes.assign(8 + slot, static_cast<uint8_t>(slot));
            numberOf[slot] = fixture.writer.addSection(s);
            // The symbol sits 4 bytes into its section, so a lookup that returned the bare section
            // address would be told apart from a correct one.
            fixture.writer.addSymbol("s" + std::to_string(slot), numberOf[slot], 4);
        }
        const std::vector<uint8_t> image = fixture.image();
        TKCDeserializedReply reply;
        ASSERT_TRUE(parses(image, reply)) << "mask " << mask;
        for (size_t slot = 0; slot < 14; ++slot) {
            SCOPED_TRACE(testing::Message() << "mask " << mask << " slot " << slot);
            const Tarn::ReplySection& s = reply.sections[slot];
            ASSERT_EQ(s.present(), numberOf[slot] != 0);
            if (!numberOf[slot]) {
                EXPECT_TRUE(reply.symbolsBySlot[slot].empty());
                continue;
            }
            EXPECT_EQ(s.sectionNumber, numberOf[slot]);
            EXPECT_STREQ(reply.slotNameBySection.at(numberOf[slot]), TKCDeserializedReply::slotNames[slot]);
            // Code and metadata come from the fixture. They carry neither an "s<slot>" symbol nor
            // the slot-dependent bytes, so the checks below don't apply to them.
            if (slot == 0 || slot == 5) continue;
            const uint64_t address = fixture.writer.sectionAddress(numberOf[slot]);
            EXPECT_EQ(*reply.symbol(static_cast<Slot>(slot), "s" + std::to_string(slot)), address + 4);
            if (slot == Slot::kSlotDataCommon) {
                EXPECT_EQ(s.size, 64u);
                EXPECT_TRUE(s.bytes().empty());
                // With no bytes in the image there is no data pointer to measure from, so the
                // offset of common data is its assigned address. For the other sections it is the
                // distance of their bytes from the code's first byte.
                EXPECT_EQ(reply.sectionOffsets[numberOf[slot]], address);
            } else {
                EXPECT_EQ(std::vector<uint8_t>(s.bytes().begin(), s.bytes().end()),
                          std::vector<uint8_t>(8 + slot, static_cast<uint8_t>(slot)));
                EXPECT_EQ(reply.sectionOffsets[numberOf[slot]], static_cast<uint32_t>(s.data - reply.sections[0].data));
            }
        }
        EXPECT_FALSE(reply.hasExtraMetadata);
    }
}

TEST(ReplyView, SymbolsAndExternalPairOfAValidReply)
{
    const ReplyFixture fixture;
    const std::vector<uint8_t> image = fixture.image();
    TKCDeserializedReply reply;
    ASSERT_TRUE(parses(image, reply));
    // Names come back without the underscore they are stored with, and each slot has a map of its
    // own.
    EXPECT_EQ(reply.symbolsBySlot[0], (std::unordered_map<std::string, uint32_t>{{"main", 0}}));
    EXPECT_EQ(*reply.symbol(Slot::kSlotGPUMetadata, "main@md"), 16u + fixture.functionMetadataAt);
    // The external range is packed into one 64-bit value, with the first index (0) in the low half
    // and the count (2) in the high half.
    EXPECT_EQ(reply.externalSymbols, 2ull << 32);
    EXPECT_EQ(reply.symbolCount, 2u);
    // Indexed by section number, so entry 0 belongs to no section; code (1) is at 0 and metadata
    // (2) at 16.
    EXPECT_EQ(reply.sectionOffsets, (std::vector<uint32_t>{0, 0, 16}));
    EXPECT_EQ(reply.segmentCommand, image.data() + 32);
    // The module root without a name, the function's buffer by its symbol (address convention).
    ASSERT_NE(reply.getBackendMetadataFBPtr(), nullptr);
    EXPECT_EQ(rootField0(reply.getBackendMetadataFBPtr()), 7u);
    ASSERT_NE(reply.getBackendMetadataFBPtr("main@md"), nullptr);
    EXPECT_EQ(rootField0(reply.getBackendMetadataFBPtr("main@md")), 9u);
    // "main" exists, but only in the code slot. Metadata lookups search the symbols of the
    // metadata slot, so it gives null just as an unknown name does.
    EXPECT_EQ(reply.getBackendMetadataFBPtr("main"), nullptr);
    EXPECT_EQ(reply.getBackendMetadataFBPtr("other@md"), nullptr);
    const std::span<const uint8_t> buffer = reply.getBackendMetadataBuffer("main@md");
    EXPECT_EQ(buffer.data(), reply.sections[5].data + fixture.functionMetadataAt);
    // The buffer reaches from the symbol to the end of the metadata section; the symbol itself
    // carries no length. Here the function's buffer is the last one, so nothing else follows in
    // it.
    EXPECT_EQ(buffer.data() + buffer.size(), reply.sections[5].data + reply.sections[5].size);
}

// The Part's edge cases, each a change to the valid fixture.
TEST(ReplyView, EdgeCases)
{
    // `change` edits the fixture before the image is written. `check` also runs when the parse was
    // refused, so for cases with `ok` false it may look only at state that a refused reply still
    // has.
    struct Case {
        const char* name;
        std::function<void(ReplyFixture&)> change;
        bool ok;
        std::function<void(const TKCDeserializedReply&, const ReplyFixture&)> check;
    };
    auto none = [](const TKCDeserializedReply&, const ReplyFixture&) {};
    const std::vector<Case> cases = {
        {"symbol table before the segment indexes nothing", [](ReplyFixture& f) { f.writer.setSymbolTableFirst(true); },
         false, [](const TKCDeserializedReply& r, const ReplyFixture&) { EXPECT_TRUE(r.symbolsBySlot[0].empty()); }},
        {"no code section", [](ReplyFixture& f) { f.writer.section(f.code).segment = "__OTHER"; }, false, none},
        {"zero-size code section", [](ReplyFixture& f) { f.writer.section(f.code).bytes.clear(); }, false, none},
        {"no metadata section", [](ReplyFixture& f) { f.writer.section(f.metadata).segment = "__GPU_METADATA_2"; },
         false, none},
        {"no symbol defined in the code section",
         [](ReplyFixture& f) {
             // The fixture already defines "main" in the code section, so the case starts again
             // from an empty writer. `code` and `metadata` must be set anew, since the old section
             // numbers belong to the discarded writer.
             f.writer = ObjectImageWriter();
             f.code = f.writer.addSection(ImageSection{"__CODE", "__text", std::vector<uint8_t>(16, 1)});
             f.metadata = f.writer.addSection(ImageSection{"__GPU_METADATA", "__module", metadataBuffer(1)});
             f.writer.addSymbol("x@md", f.metadata, 0);
         },
         false, none},
        {"a code symbol without the defined-in-section bits is not indexed",
         [](ReplyFixture& f) {
             f.writer = ObjectImageWriter();
             f.code = f.writer.addSection(ImageSection{"__CODE", "__text", std::vector<uint8_t>(16, 1)});
             f.metadata = f.writer.addSection(ImageSection{"__GPU_METADATA", "__module", metadataBuffer(1)});
             // addSymbol would write type 0x0F. The raw symbol has type 0x01, which keeps the
             // lowest bit and drops the 0x0E bits, and it needs the underscore spelled out because
             // its name is stored as given. With its only code symbol left out, the reply is
             // refused as in the case before.
             ObjectImageWriter::Symbol s{"_main", 0x01, f.code};
             f.writer.addRawSymbol(s);
         },
         false, none},
        {"DWARF sections are ignored silently",
         [](ReplyFixture& f) {
             const uint8_t n = f.writer.addSection(ImageSection{"__DWARF", "__debug_info", {1, 2, 3}});
             f.writer.addSymbol("dbg", n, 0);
         },
         true,
         [](const TKCDeserializedReply& r, const ReplyFixture&) {
             // The fixture uses section numbers 1 and 2, so the section added by a case is number
             // 3.
             EXPECT_EQ(r.slotNameBySection.count(3), 0u);
             for (const auto& map : r.symbolsBySlot) EXPECT_EQ(map.count("dbg"), 0u);
         }},
        {"an unknown statistics section is ignored",
         [](ReplyFixture& f) { f.writer.addSection(ImageSection{"__GPU_STATS", "__other", {1, 2, 3}}); }, true,
         [](const TKCDeserializedReply& r, const ReplyFixture&) {
             EXPECT_EQ(r.slotNameBySection.count(3), 0u);
             EXPECT_FALSE(r.sections[7].present());
             EXPECT_FALSE(r.sections[8].present());
         }},
        {"a second metadata section goes to the extra metadata, its symbols unindexed",
         [](ReplyFixture& f) {
             const uint8_t n = f.writer.addSection(ImageSection{"__GPU_METADATA", "__second", metadataBuffer(3)});
             f.writer.addSymbol("second@md", n, 0);
         },
         true,
         [](const TKCDeserializedReply& r, const ReplyFixture& f) {
             EXPECT_TRUE(r.hasExtraMetadata);
             EXPECT_EQ(r.extraMetadata.sectionNumber, 3);
             EXPECT_EQ(r.sections[5].sectionNumber, f.metadata);
             // The symbol is left out rather than filed under slot 5, where it would be taken for
             // part of the main metadata section.
             EXPECT_EQ(r.symbol(Slot::kSlotGPUMetadata, "second@md"), nullptr);
         }},
        {"helpers after the main metadata keep slot 5 but index their symbols there",
         [](ReplyFixture& f) {
             const uint8_t n = f.writer.addSection(ImageSection{"__GPU_METADATA", "__helpers", metadataBuffer(4)});
             f.writer.addSymbol("helper@md", n, 0);
         },
         true,
         [](const TKCDeserializedReply& r, const ReplyFixture& f) {
             // Compare the case before: the section name "__helpers" decides that the main section
             // keeps the slot and that nothing goes to the extra metadata, while the symbols still
             // join slot 5. The lookup then has to follow the symbol's address, because the buffer
             // lies outside the section held in the slot.
             EXPECT_EQ(r.sections[5].sectionNumber, f.metadata);
             EXPECT_FALSE(r.hasExtraMetadata);
             ASSERT_NE(r.symbol(Slot::kSlotGPUMetadata, "helper@md"), nullptr);
             EXPECT_EQ(rootField0(r.getBackendMetadataFBPtr("helper@md")), 4u);
         }},
        {"helpers before the main metadata are replaced by it",
         [](ReplyFixture& f) {
             // Sections are numbered in the order they are added, so putting the helpers first
             // needs a new writer: code is 1, helpers 2 and the module 3.
             f.writer = ObjectImageWriter();
             f.code = f.writer.addSection(ImageSection{"__CODE", "__text", std::vector<uint8_t>(16, 1)});
             f.writer.addSection(ImageSection{"__GPU_METADATA", "__helpers", metadataBuffer(4)});
             f.metadata = f.writer.addSection(ImageSection{"__GPU_METADATA", "__module", metadataBuffer(5)});
             f.writer.addSymbol("main", f.code, 0);
         },
         true,
         [](const TKCDeserializedReply& r, const ReplyFixture&) {
             EXPECT_EQ(r.sections[5].sectionNumber, 3);
             EXPECT_EQ(rootField0(r.getBackendMetadataFBPtr()), 5u);
         }},
        {"a repeated name keeps its first symbol",
         [](ReplyFixture& f) { f.writer.addSymbol("main", f.code, 8); }, true,
         [](const TKCDeserializedReply& r, const ReplyFixture&) { EXPECT_EQ(*r.symbol(Slot::kSlotCode, "main"), 0u); }},
        {"a later section of a slot replaces the earlier one",
         [](ReplyFixture& f) { f.writer.addSection(ImageSection{"__CODE", "__text2", std::vector<uint8_t>(8, 2)}); },
         true,
         [](const TKCDeserializedReply& r, const ReplyFixture&) {
             EXPECT_EQ(r.sections[0].sectionNumber, 3);
             EXPECT_EQ(r.sections[0].size, 8u);
         }},
        {"the section walk ends after 15 mapped sections",
         [](ReplyFixture& f) {
             // With the fixture's two sections this makes 16, one more than the walk maps. Each
             // data section replaces the one before it in slot 3, so the slot ends up with number
             // 15 and section 16 is never reached.
             for (int i = 0; i < 14; ++i) f.writer.addSection(ImageSection{"__DATA", "__data", {uint8_t(i + 1)}});
         },
         true,
         [](const TKCDeserializedReply& r, const ReplyFixture&) {
             EXPECT_EQ(r.sections[3].sectionNumber, 15);
             EXPECT_EQ(r.slotNameBySection.size(), 15u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplyFixture fixture;
        c.change(fixture);
        const std::vector<uint8_t> image = fixture.image();
        TKCDeserializedReply reply;
        // This is an EXPECT and not an ASSERT so that `check` still runs and a wrong result
        // doesn't hide the remaining cases.
        EXPECT_EQ(parses(image, reply), c.ok);
        c.check(reply, fixture);
    }
}

// A section without a slot is reported by writing the whole image to standard error as hexadecimal
// bytes, 32 to a line; sections of known slots and debug sections write nothing.
TEST(ReplyView, SectionsWithoutASlotDumpTheImageAsHex)
{
    struct Case {
        const char* name;
        ImageSection section;
        bool dumped;
    };
    const Case cases[] = {
        {"unknown segment", ImageSection{"__UNKNOWN", "__x", std::vector<uint8_t>(64, 0xAB)}, true},
        {"unknown statistics section", ImageSection{"__GPU_STATS", "__other", {1, 2, 3}}, true},
        {"debug section", ImageSection{"__DWARF", "__debug_info", {1, 2, 3}}, false},
        {"known slot", ImageSection{"__GPU_VIDMALIST", "__list", {1, 2, 3}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplyFixture fixture;
        fixture.writer.addSection(c.section);
        const std::vector<uint8_t> image = fixture.image();
        testing::internal::CaptureStderr();
        TKCDeserializedReply reply;
        // The dump is only a report: a reply with an unplaced section still parses.
        EXPECT_TRUE(parses(image, reply));
        const std::string written = testing::internal::GetCapturedStderr();
        if (!c.dumped) {
            EXPECT_EQ(written, "");
            continue;
        }
        // The magic 0x4F4B5447 little-endian, then the rest of the header.
        EXPECT_EQ(written.substr(0, 12), "47 54 4b 4f ");
        // Each byte takes three characters, two digits and a space, and each full line adds a
        // newline. An incomplete last line gets none, which is why the division rounds down.
        ASSERT_EQ(written.size(), image.size() * 3 + image.size() / 32);
        for (size_t i = 0; i < image.size(); ++i) {
            // Position of byte i in the text: three characters for each byte before it plus one
            // newline for each full line before it. Byte 31 starts at 93 and its newline is at 96,
            // so byte 32 starts at 32 * 3 + 1 = 97.
            const size_t at = i * 3 + i / 32;
            char expected[4];
            std::snprintf(expected, sizeof expected, "%02x ", image[i]);
            ASSERT_EQ(written.substr(at, 3), expected) << "byte " << i;
            if (i % 32 == 31) {
                ASSERT_EQ(written[at + 3], '\n') << "after byte " << i;
            }
        }
    }
}

// Offsets and counts are checked against the image: every cut of a valid image and every field pointed
// past the end is refused (and read nothing outside, which the sanitizer checks).
TEST(ReplyView, RefusesImagesThatPointOutsideThemselves)
{
    const ReplyFixture fixture;
    const std::vector<uint8_t> image = fixture.image();
    for (size_t length = 0; length < image.size(); ++length) {
        // Each cut is copied into a vector of exactly that length. Passing the full image with a
        // smaller length would leave readable bytes behind the cut, and the sanitizer could not
        // notice a read past it.
        const std::vector<uint8_t> cut(image.begin(), image.begin() + length);
        TKCDeserializedReply reply;
        EXPECT_FALSE(reply.deserialize(cut.data(), cut.size())) << "length " << length;
    }

    // Offsets of the symbol table command and of the two section headers in the fixture's image.
    // `at` in the table below is the start of such a record, and the field gives the place inside
    // it.
    const uint32_t symtab = 264, code = 104, metadata = 184;
    const uint32_t length = static_cast<uint32_t>(image.size());
    struct Change {
        const char* name;
        size_t at;
        const SysRecordField& field;
        uint64_t value;
    };
    // Several values sit just past a limit: the segment command of 232 bytes has room for (232 -
    // 72) / 80 = 2 section headers, so 3 is too many, and 16 code bytes placed at length - 8 end 8
    // bytes outside. The huge values test the arithmetic: file offset 384 plus a size of ~0 wraps
    // round to 383 in 64 bits, so a plain sum compared with the image size would accept it.
    const Change changes[] = {
        {"command size 0", 32, TKCImage::LoadCommand::size, 0},
        {"command size past the end", 32, TKCImage::LoadCommand::size, length},
        {"more sections than the command holds", 32, TKCImage::SegmentCommand::sectionCount, 3},
        {"code bytes past the end", code, TKCImage::SectionHeader::fileOffset, length - 8},
        {"code size past the end", code, TKCImage::SectionHeader::size, length},
        {"huge metadata size", metadata, TKCImage::SectionHeader::size, ~0ull},
        {"relocations past the end", code, TKCImage::SectionHeader::relocationCount, length / 8 + 1},
        {"huge relocation count", code, TKCImage::SectionHeader::relocationCount, 0xFFFFFFFF},
        {"symbols past the end", symtab, TKCImage::SymbolTableCommand::symbolCount, 1000},
        {"symbol table past the end", symtab, TKCImage::SymbolTableCommand::symbolOffset, length - 8},
        {"strings past the end", symtab, TKCImage::SymbolTableCommand::stringOffset, length},
        {"more commands than bytes", 0, TKCImage::Header::commandCount, 4},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bad = image;
        ASSERT_TRUE(sysRecordSet(std::span<uint8_t>(bad).subspan(c.at), c.field, c.value));
        TKCDeserializedReply reply;
        EXPECT_FALSE(parses(bad, reply));
    }

    // A string index past the string table.
    std::vector<uint8_t> bad = image;
    // The symbol table command stays valid here and only the first symbol's own index is wrong, so
    // the string index has to be checked for each symbol as well as the table's bounds.
    const uint32_t symbols = u32At(image, symtab + 8);
    sysRecordSet(std::span<uint8_t>(bad).subspan(symbols), TKCImage::SymbolEntry::stringIndex, length);
    TKCDeserializedReply reply;
    EXPECT_FALSE(parses(bad, reply));
}

// Common data has no bytes in the image to bound it: a declared size beyond a 32-bit section entry is
// refused, as one that could never be placed.
TEST(ReplyView, CommonDataLargerThanASectionEntryIsRefused)
{
    // The limit lies between the second and third size: 2^32 - 1 still fits a 32-bit entry, and
    // 2^32 is the first that doesn't.
    const struct {
        uint64_t bytes;
        bool parses;
    } cases[] = {{64, true}, {0xFFFFFFFFull, true}, {0x100000000ull, false}, {0xC4000000000000ull, false}};
    for (const auto& c : cases) {
        ReplyFixture fixture;
        ImageSection s{"__DATA", "__common"};
        s.zeroFillSize = c.bytes;
        fixture.writer.addSection(s);
        const std::vector<uint8_t> image = fixture.image();
        TKCDeserializedReply reply;
        EXPECT_EQ(reply.deserialize(image.data(), image.size()), c.parses) << c.bytes;
        if (c.parses) {
            // An accepted size must come through whole, without being shortened or clamped.
            EXPECT_EQ(reply.section(Slot::kSlotDataCommon).size, c.bytes);
        }
    }
}

TEST(ReplyView, MetadataPointersStayInsideTheImage)
{
    // The function symbol points at the last bytes of the image; its root offset would leave it.
    ReplyFixture fixture;
    std::vector<uint8_t> image = fixture.image();
    const uint32_t symbols = u32At(image, 264 + 8);
    const uint64_t codeAt = u32At(image, 152);
    // Symbol values count from the start of the code, so the code's file offset is taken off. In
    // an image of 1000 bytes the value would be 1000 - 368 - 2 = 630, which leads back to file
    // offset 998. Only two bytes remain there, fewer than the four of a FlatBuffers root offset.
    // The 16 skips the entry of "main".
    sysRecordSet(std::span<uint8_t>(image).subspan(symbols + 16), TKCImage::SymbolEntry::value,
                 image.size() - codeAt - 2);
    TKCDeserializedReply reply;
    // Parsing succeeds although the symbol's target is unusable; the target is checked when the
    // metadata is asked for, so callers must handle null even after a successful parse.
    ASSERT_TRUE(parses(image, reply));
    EXPECT_EQ(reply.getBackendMetadataFBPtr("main@md"), nullptr);

    // A module root offset past the metadata section.
    const size_t mdAt = u32At(image, 184 + 48);
    const uint32_t farRoot = 0x7FFFFFF0;
    // A FlatBuffers buffer begins with the 32-bit offset of its root table, and the module's
    // buffer is first in the section, so these four bytes are its root offset.
    std::memcpy(&image[mdAt], &farRoot, 4);
    TKCDeserializedReply again;
    ASSERT_TRUE(parses(image, again));
    EXPECT_EQ(again.getBackendMetadataFBPtr(), nullptr);
    // The span follows the pointer: when the root is rejected the buffer is empty too, not the raw
    // section bytes.
    EXPECT_TRUE(again.getBackendMetadataBuffer().empty());
}

TEST(ReplyView, BadMagicIsRefused)
{
    std::vector<uint8_t> image = ReplyFixture().image();
    image[0] ^= 1;
    TKCDeserializedReply reply;
    EXPECT_FALSE(parses(image, reply));
    EXPECT_FALSE(reply.deserialize(nullptr, 0));
}

TEST(ReplyArray, NamedRepliesOpenOneAtATime)
{
    ReplyFixture second;
    // A code section of 32 bytes instead of 16 makes the two replies distinguishable by size once
    // one has been opened by name.
    second.writer.section(second.code).bytes.assign(32, 0xD0);
    const std::vector<uint8_t> firstImage = ReplyFixture().image(), secondImage = second.image();
    const std::vector<uint8_t> container = replyArray({{"zeta", firstImage}, {"alpha", secondImage}});
    TKCReplyArray array;
    ASSERT_TRUE(array.deserialize(container.data(), container.size()));
    ASSERT_EQ(array.replies.size(), 2u);
    EXPECT_EQ(array.replies[1].second, secondImage.size());
    // The container's symbols hold index + 1, while the map holds the index itself, so "zeta",
    // stored as 1, becomes 0. The map is sorted by name, and the debug string follows that order
    // rather than the order in the container.
    EXPECT_EQ(array.indexByName, (std::map<std::string, uint32_t>{{"alpha", 1}, {"zeta", 0}}));
    EXPECT_EQ(array.getDebugStringAvailableNames(), "\"alpha\", \"zeta\"");

    TKCDeserializedReply alpha;
    ASSERT_TRUE(array.getDeserializedReplyWithName("alpha", alpha));
    EXPECT_EQ(alpha.sections[0].size, 32u);
    // Opening a reply copies nothing: the view refers to the same bytes as the array's entry.
    EXPECT_EQ(alpha.image, array.replies[1].first);
    TKCDeserializedReply missing;
    EXPECT_FALSE(array.getDeserializedReplyWithName("beta", missing));
    // A name that isn't found leaves the caller's reply as it was.
    EXPECT_EQ(missing.image, nullptr);
}

TEST(ReplyArray, MalformedContainersAreRefusedAsAWhole)
{
    const std::vector<uint8_t> reply = ReplyFixture().image();
    // Builds a container with one reply and one raw symbol, so each case can break a single
    // property. The last `false` keeps the value as given; a section-relative one would have the
    // section's address added. The duplicate repeats the same value too, so it is the repeated
    // name that is refused and not a conflict between indices.
    auto withSymbol = [&](uint8_t type, uint8_t section, uint64_t value, bool duplicate) {
        ObjectImageWriter w;
        w.addSection(ImageSection{"__REPLIES", "__reply", reply});
        w.addRawSymbol({"_a", type, section, 0, value, false});
        if (duplicate) w.addRawSymbol({"_a", type, section, 0, value, false});
        return w.write();
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> image;
        bool ok;
    };
    ObjectImageWriter empty;
    ObjectImageWriter withDynamic;
    withDynamic.addSection(ImageSection{"__REPLIES", "__reply", reply});
    // Even a range of zero symbols makes the writer emit the dynamic symbol command, which a
    // single reply may have but a container may not.
    withDynamic.setExternalSymbols(0, 0);
    ObjectImageWriter unnamed;
    unnamed.addSection(ImageSection{"__REPLIES", "__reply", reply});
    // Type 2 is an absolute symbol and 3 is the same with the external bit set. With one reply
    // only the value 1 is in range: 0 names nothing and 2 is one too many.
    const Case cases[] = {
        {"valid", withSymbol(2, 0, 1, false), true},
        {"value 0", withSymbol(2, 0, 0, false), false},
        {"value past the replies", withSymbol(2, 0, 2, false), false},
        {"external symbol", withSymbol(3, 0, 1, false), false},
        {"section-relative symbol", withSymbol(2, 1, 1, false), false},
        {"duplicate name", withSymbol(2, 0, 1, true), false},
        {"another command", withDynamic.write(), false},
        {"no replies", empty.write(), false},
        {"replies without names", unnamed.write(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TKCReplyArray array;
        EXPECT_EQ(array.deserialize(c.image.data(), c.image.size()), c.ok);
    }
    TKCReplyArray array;
    const std::vector<uint8_t> image = unnamed.write();
    ASSERT_TRUE(array.deserialize(image.data(), image.size()));
    // Replies without names still load and can be reached by index; the list of names is simply
    // empty.
    EXPECT_EQ(array.getDebugStringAvailableNames(), "");

    // A nested reply reaching past the container.
    std::vector<uint8_t> bad = withSymbol(2, 0, 1, false);
    // 32 + 72 = 104 is the first section header. Its size becomes that of the whole container, and
    // since the nested bytes start behind the header and commands, their end falls outside.
    sysRecordSet(std::span<uint8_t>(bad).subspan(32 + 72), TKCImage::SectionHeader::size, bad.size());
    TKCReplyArray refused;
    EXPECT_FALSE(refused.deserialize(bad.data(), bad.size()));
}

}  // namespace
