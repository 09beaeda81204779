// The stand-in kernel's dump of what a kick points at: from a render or compute driver command record
// it follows the GPU address of the kick's control stream, walks the stream's tokens (across stream
// links) and the PPP state blocks that state updates point at, and decodes each by field. Every read of
// GPU memory goes through the translation of the simulated address space and is bounds-checked: an
// address that does not translate, or a stream or block that runs off its allocation, is reported and
// never read past.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/record_fields.h"

// The CPU address of the byte at a GPU address, or null where nothing is mapped.
using DockyardTranslate = std::function<const void*(uint64_t gpuAddress)>;

struct DockyardDecodedToken {
    std::string name;  // "vdm.stateUpdate", "ppp.header", "cdm.instanceDirect", ...
    uint64_t gpuAddress = 0;
    std::vector<SysRecordFieldValue> fields;
    std::vector<uint32_t> words;  // words shown as they are (tokens and groups the decoder does not know)
};

struct DockyardKickDump {
    uint32_t kind = 0;  // the driver command kind (render or compute)
    uint64_t streamAddress = 0;
    // A skipped kick without a control stream: nothing runs, and there is nothing to decode.
    bool skippedWithoutStream = false;
    std::vector<DockyardDecodedToken> tokens;
    std::vector<std::string> errors;  // empty when the whole stream was decoded

    bool ok() const { return errors.empty(); }
    // The n-th token named `name` (0 the first), or null.
    const DockyardDecodedToken* find(std::string_view name, size_t nth = 0) const;
    // A field of the n-th token named `token`, or nothing.
    std::optional<uint64_t> field(std::string_view token, std::string_view field, size_t nth = 0) const;
    // One line per token ("0x... name field=value ..."), then one line per error ("error: ..."); a
    // skipped kick without a stream says so in one line.
    std::string text() const;
};

// Most tokens one dump decodes; a longer (or looping) stream is reported.
inline constexpr size_t kDockyardKickDumpMaxTokens = 65536;

// Decodes the kick of a render or compute driver command record. Without a translation the simulated
// GPU address space of the platform is read. A kick that runs (not skipped) must point at its stream.
DockyardKickDump DockyardDecodeKick(std::span<const uint8_t> record, const DockyardTranslate& translate = {});

struct DockyardSubmission;
struct DockyardSubmittedKick {
    size_t recordOffset = 0;  // where the driver command record starts in the submitted stream
    std::string label;
    DockyardKickDump dump;
};
// The kicks of a submission's driver command records, in order. Decode before the submission is
// completed: once the work is done, the driver may reuse the memory its streams were written in.
std::vector<DockyardSubmittedKick> DockyardDecodeKicks(const DockyardSubmission& submission,
                                                       const DockyardTranslate& translate = {});
// Decodes a vertex or compute control stream that starts at `streamAddress`.
DockyardKickDump DockyardDecodeVDMStream(uint64_t streamAddress, const DockyardTranslate& translate = {});
DockyardKickDump DockyardDecodeCDMStream(uint64_t streamAddress, const DockyardTranslate& translate = {});
