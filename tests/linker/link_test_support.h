// Linkable modules for the linker tests: instruction bytes, reply images of the stand-in compiler with
// symbols and relocations, their link information, and placed copies in host memory.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "compiler/tkc_deserialized_reply.h"
#include "isa/quill_branch.h"
#include "isa/quill_ldimm.h"
#include "linker/tarn_link_info.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/compiler_service/metadata_schema.h"
#include "tests/memory/memory_fixture.h"

namespace TarnTest {

using Tarn::DynamicLoader::LinkInfo;
using Tarn::DynamicLoader::SectionView;

// An 8-byte load-immediate (LDIMM_2) of `immediate` into register `reg`.
inline std::vector<uint8_t> loadImmediate(uint32_t immediate, uint32_t reg = 1)
{
    auto r = Tarn::TarnQuillInstruction_LDIMM::templateRecord();
    r.destination.value = reg;
    r.immediate = immediate;
    r.form = 2;
    std::vector<uint8_t> bytes(8);
    EXPECT_NE(r.emit(bytes.data()), nullptr);
    return bytes;
}

// A 10-byte branch-and-link to `target`.
inline std::vector<uint8_t> branchAndLink(uint64_t target)
{
    auto r = Tarn::TarnQuillInstruction_BL_1::templateRecord();
    r.target = target;
    std::vector<uint8_t> bytes(10);
    EXPECT_NE(r.emit(bytes.data()), nullptr);
    return bytes;
}

// The immediate of the load-immediate at `offset`, decoded from the bytes; -1 when there is none.
inline int64_t immediateAt(const std::vector<uint8_t>& code, size_t offset)
{
    if (offset >= code.size()) return -1;
    const Tarn::TarnQuillInstruction_LDIMM i(code.data() + offset, code.size() - offset);
    return i.form < 0 ? -1 : int64_t{i.immediate};
}

inline uint64_t wordAt(const std::vector<uint8_t>& bytes, size_t offset)
{
    uint64_t w = 0;
    std::memcpy(&w, bytes.data() + offset, 8);
    return w;
}

inline void putWord(std::vector<uint8_t>& bytes, size_t offset, uint64_t w) { std::memcpy(bytes.data() + offset, &w, 8); }

// Code made of instructions laid end to end; `at` gives each one's offset.
struct CodeBuilder {
    std::vector<uint8_t> bytes;
    size_t add(const std::vector<uint8_t>& instruction)
    {
        const size_t at = bytes.size();
        bytes.insert(bytes.end(), instruction.begin(), instruction.end());
        return at;
    }
};

// A reply image of the stand-in compiler, parsed, with its link information.
struct Module {
    explicit Module(const TKCCannedProgram& program, const std::string& name = "module", bool dynamicLibrary = true,
                    Tarn::Device* device = nullptr)
        : image(TarnCompilerCoreService::buildReplyImage(program, "entry", {}, {}))
    {
        parsed = reply.deserialize(image.data(), image.size());
        if (parsed) info.initialize(reply, device, name, dynamicLibrary);
    }
    Module(const Module&) = delete;

    std::vector<uint8_t> image;
    TKCDeserializedReply reply;
    bool parsed = false;
    LinkInfo info;
};

// A copy of a module's sections in host memory at chosen GPU addresses.
struct PlacedCopy {
    PlacedCopy(const TKCCannedProgram& p, uint64_t textAddress, uint64_t constAddress = 0x200000, uint64_t stringAddress = 0x300000,
               uint64_t dataAddress = 0x400000, uint64_t commonAddress = 0x500000)
        : text(p.code), constants(p.constants), strings(p.strings), data(p.data), common(p.commonBytes, 0),
          addresses{textAddress, constAddress, stringAddress, dataAddress, commonAddress}
    {
    }
    SectionView view(std::vector<uint8_t>& bytes, uint64_t address) { return {address, bytes.empty() ? nullptr : bytes.data(), bytes.size()}; }
    bool apply(const LinkInfo& info)
    {
        return info.applyInternalRelocations(view(text, addresses[0]), view(constants, addresses[1]), view(strings, addresses[2]),
                                             view(data, addresses[3]), view(common, addresses[4]));
    }
    bool revert(const LinkInfo& info)
    {
        return info.revertInternalRelocations(view(text, addresses[0]), view(constants, addresses[1]), view(strings, addresses[2]),
                                              view(data, addresses[3]), view(common, addresses[4]));
    }

    std::vector<uint8_t> text, constants, strings, data, common;
    std::array<uint64_t, 5> addresses;
};

// A device on the stand-in kernel (`device`, its core `core`).
using LinkerDeviceTest = MemoryTest;

}  // namespace TarnTest
