// A reply the stand-in compiler service builds from a canned program, parsed and kept alive with its
// image (tests read `view`).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "compiler/tkc_deserialized_reply.h"
#include "platform/compiler_service/compiler_service.h"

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

}  // namespace TarnTest
