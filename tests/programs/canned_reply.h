// A reply the stand-in compiler service builds from a canned program, parsed and kept alive with its
// image (tests read `view`), and the state-load entries such programs list.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "compiler/tkc_deserialized_reply.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/compiler_service/metadata_schema.h"

namespace TarnTest {

struct CannedReply {
    explicit CannedReply(const TKCCannedProgram& p, const char* functionName = "main")
        : image(TarnCompilerCoreService::buildReplyImage(p, functionName, {}, {}))
    {
        ok = view.deserialize(image.data(), image.size());
        EXPECT_TRUE(ok);
    }
    std::vector<uint8_t> image;
    TKCDeserializedReply view;
    bool ok = false;
};

// A state-load entry of the binding table: `count` registers from `destination` of the source `kind`
// names, from its word `start` (and, for a bound buffer's contents, `bindPoint`).
inline TKCTableFields stateLoadEntry(uint8_t kind, uint32_t count, uint32_t destination, uint32_t start = 0,
                                     uint32_t bindPoint = 0)
{
    namespace SLE = TKCMetadata::StateLoadEntry;
    TKCTableFields e;
    e.u8[SLE::kKind] = kind;
    e.u32[SLE::kCount] = count;
    e.u32[SLE::kDestination] = destination;
    e.u32[SLE::kStart] = start;
    e.u32[SLE::kBindPoint] = bindPoint;
    return e;
}

}  // namespace TarnTest
