// The visible-function map of a variant: addresses from the reply's visible-function records, the first
// record of a name winning, and all ones for names it does not hold.
#include <gtest/gtest.h>

#include "compiler/tkc_deserialized_reply.h"
#include "platform/compiler_service/compiler_service.h"
#include "programs/visible_functions_map.h"

namespace {

using Tarn::VisibleFunctionsMap;

std::vector<uint8_t> replyImage(const std::vector<std::string>& names, const std::vector<uint64_t>& offsets,
                                bool withLinkMetadata = true)
{
    TKCCannedProgram p;
    p.code = std::vector<uint8_t>(16, 0);
    p.link.visibleFunctions = names;
    p.link.visibleFunctionOffsets = offsets;
    p.withLinkMetadata = withLinkMetadata;
    return TarnCompilerCoreService::buildReplyImage(p, "f", {}, {});
}

TEST(VisibleFunctionsMap, AddressesByName)
{
    // "f" twice (0x100 then 0x200), "g" at 0x40, "h" without an offset; code at 0x1000.
    const std::vector<uint8_t> image = replyImage({"f", "g", "f", "h"}, {0x100, 0x40, 0x200});
    TKCDeserializedReply reply;
    ASSERT_TRUE(reply.deserialize(image.data(), image.size()));
    VisibleFunctionsMap map;
    map.populate(reply, 0x1000);
    struct Case {
        const char* name;
        uint64_t address;
    };
    const Case cases[] = {
        {"f", 0x1100},  // the first record wins
        {"g", 0x1040},
        {"h", 0x1000},
        {"absent", ~uint64_t{0}},
        {"", ~uint64_t{0}},
        {nullptr, ~uint64_t{0}},
    };
    for (const Case& c : cases) EXPECT_EQ(map.getVisibleFunctionOffset(c.name), c.address) << (c.name ? c.name : "null");
}

TEST(VisibleFunctionsMap, AddressesWrapAndMissingRecordsLeaveItEmpty)
{
    const std::vector<uint8_t> image = replyImage({"f"}, {0x200});
    TKCDeserializedReply reply;
    ASSERT_TRUE(reply.deserialize(image.data(), image.size()));
    VisibleFunctionsMap map;
    map.populate(reply, 0xFFFFFFFFFFFFFF00ull);
    EXPECT_EQ(map.getVisibleFunctionOffset("f"), 0x100u);

    for (const std::vector<uint8_t>& other : {replyImage({}, {}), replyImage({"f"}, {0x10}, false)}) {
        TKCDeserializedReply r;
        ASSERT_TRUE(r.deserialize(other.data(), other.size()));
        VisibleFunctionsMap empty;
        empty.populate(r, 0x1000);
        EXPECT_TRUE(empty.empty());
        EXPECT_EQ(empty.getVisibleFunctionOffset("f"), ~uint64_t{0});
    }
}

}  // namespace
