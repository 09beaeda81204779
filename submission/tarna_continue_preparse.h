// Reading back what the command buffer wrote and what the GPU reported: the continue pre-parse of the
// kernel command stream before commit, and the status (debug) buffer after completion. Both walk
// memory whose sizes come from its own words, so every read is bounds-checked: a record or report that
// does not fit is left alone.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "submission/tarna_command_buffer_record.h"

namespace Tarn {

// Marks the runs of consecutive render records the kernel may execute as one continued pass: within a
// run every record but the first continues the previous one (byte 805) and every record but the last
// is continued by the next (byte 806). The walk stops at a record whose size does not fit the stream.
void rqpContinuePreParse(std::span<uint8_t> stream);

// Reads the status report (u32 count, u64 entries from byte 8) into encoder identifier -> kick status,
// keeping the larger status of an encoder reported twice. A report shorter than its count is ignored
// (false).
bool readStatusReport(std::span<const uint8_t> buffer, std::map<uint64_t, uint32_t>& statuses);
// Moves the status of an encoder that coalesced several encoders' work onto the progress markers of
// those encoders: the first unreached marker of the encoder takes its status, the later unreached ones
// of the same run status 0 (pending).
void applyProgressMarkers(const std::vector<CommandBuffer::ProgressMarker>& markers,
                          std::map<uint64_t, uint32_t>& statuses);

}  // namespace Tarn
