/*
 * Marks neighbouring render records in a command stream that can run as one continued sequence,
 * and turns a status buffer into a status per encoder or progress marker. The stream pass walks
 * records by their size words and edits flag bytes in place, with Run holding the sequence still
 * open. On the status side, readStatusReport fills a map by encoder id, and applyProgressMarkers
 * then moves those entries to marker ids in the same map.
 */
#include "submission/tarna_continue_preparse.h"

#include <cstring>
#include <optional>

#include "platform/dockyard/command_records.h"

namespace {

using Render = DockyardRenderCommandLayout;

uint32_t u32At(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The four attachment masks of a render record, or nothing when the record is too short for them.
struct AttachmentActions {
    uint32_t m0, m20, m30, m40;
    // m0 is left out of the union; attachmentsContinue tests it separately.
    uint32_t unionMask() const { return m20 | m30 | m40; }
};

std::optional<AttachmentActions> actionsOf(std::span<const uint8_t> record)
{
    auto m0 = sysRecordGet(record, Render::attachmentMask0);
    auto m20 = sysRecordGet(record, Render::attachmentMask20);
    auto m30 = sysRecordGet(record, Render::attachmentMask30);
    auto m40 = sysRecordGet(record, Render::attachmentMask40);
    if (!m0 || !m20 || !m30 || !m40) return std::nullopt;
    return AttachmentActions{uint32_t(*m0), uint32_t(*m20), uint32_t(*m30), uint32_t(*m40)};
}

// Whether a record with actions x may continue a run whose last record has actions w.
bool attachmentsContinue(const AttachmentActions& w, const AttachmentActions& x)
{
    // Both records must use the same attachments. For each one in use, x may not have its m0 bit,
    // and any m20 or m40 bit set in w must be set in x too. If w has both bits for attachment 0
    // and x only m40, the run ends.
    if (w.unionMask() != x.unionMask()) return false;
    for (uint32_t i = 0; i < 8; ++i) {
        if (!((x.unionMask() >> i) & 1)) continue;
        if ((x.m0 >> i) & 1) return false;
        const bool w40 = (w.m40 >> i) & 1, w20 = (w.m20 >> i) & 1;
        const bool x40 = (x.m40 >> i) & 1, x20 = (x.m20 >> i) & 1;
        if (w40 && w20 && !(x40 && x20)) return false;
        if (w40 && !w20 && !x40) return false;
        if (!w40 && !(x20 || !w20)) return false;
    }
    return true;
}

struct Run {
    bool open = false;
    uint32_t length = 0;
    uint8_t* first = nullptr;
    uint8_t* last = nullptr;
    const uint8_t* digest = nullptr;
    AttachmentActions actions{};

    void close()
    {
        // A run of one record needs no marks. Joined records were all marked as continued, so the
        // last is cleared here and the first, unmarked until now, is set: three records end as
        // (0,1), (1,1), (1,0) for continuesPrevious and continuedByNext.
        if (open && length >= 2) {
            first[Render::continuedByNext.byteOffset] = 1;
            last[Render::continuedByNext.byteOffset] = 0;
        }
        open = false;
        length = 0;
    }
    void start(uint8_t* record, const AttachmentActions& a)
    {
        open = true;
        length = 1;
        first = last = record;
        // The digest stays that of the first record, which is enough because each later member had
        // to equal it. The actions, in contrast, move on to the newest member.
        digest = record + Render::kDigestOffset;
        actions = a;
    }
};

}  // namespace

namespace Tarn {

void rqpContinuePreParse(std::span<uint8_t> stream)
{
    Run run;
    size_t at = 0;
    while (stream.size() - at >= kDockyardCommandRecordHeaderSize) {
        uint8_t* r = stream.data() + at;
        const uint32_t type = u32At(r), size = u32At(r + 4);
        // A size below the header would stall the walk and one past the end would overrun the
        // stream, so either stops it; the open run is still closed after the loop.
        if (size < kDockyardCommandRecordHeaderSize || size > stream.size() - at) break;
        std::span<uint8_t> record(r, size);
        at += size;
        // These record types end a run. Other types that are not driver commands are stepped over
        // and leave it open.
        if ((type >= 3 && type <= kDockyardRecordPlatformLast) || type == kDockyardRecordResourceGroupDrop ||
            type == kDockyardRecordDashboardFinalize || type == kDockyardRecordEventWait) {
            run.close();
            continue;
        }
        if (type != kDockyardRecordDriverCommand) continue;
        const auto kind = sysRecordGet(record, DockyardDriverCommandLayout::kind);
        if (!kind) continue;
        if (*kind >= 2 && *kind <= 5) {
            run.close();
            continue;
        }
        if (*kind != kDockyardKickRender) continue;
        const std::optional<AttachmentActions> actions = actionsOf(record);
        if (!actions) {
            // Too short to be a render record: it cannot take part in a run.
            run.close();
            continue;
        }
        // Both marks are cleared before any test, so values from an earlier pass cannot survive.
        r[Render::continuesPrevious.byteOffset] = 0;
        r[Render::continuedByNext.byteOffset] = 0;
        // A record that does not allow continuing neither joins a run nor starts one.
        if (r[Render::continueAllowed.byteOffset] == 0) {
            run.close();
            continue;
        }
        if (!run.open) {
            run.start(r, *actions);
            continue;
        }
        if (std::memcmp(run.digest, r + Render::kDigestOffset, Render::kDigestSize) == 0 &&
            attachmentsContinue(run.actions, *actions)) {
            r[Render::continuesPrevious.byteOffset] = 1;
            r[Render::continuedByNext.byteOffset] = 1;
            run.last = r;
            ++run.length;
            run.actions = *actions;
        } else {
            run.close();
            run.start(r, *actions);
        }
    }
    run.close();
}

bool readStatusReport(std::span<const uint8_t> buffer, std::map<uint64_t, uint32_t>& statuses)
{
    if (buffer.size() < kDockyardStatusBufferEntriesOffset) return false;
    const uint64_t n = u32At(buffer.data());
    // In 64 bits: a count near 2^29 must not wrap past the check.
    if (8 * n + kDockyardStatusBufferEntriesOffset > buffer.size()) return false;
    for (uint64_t i = 0; i < n; ++i) {
        std::span<const uint8_t> entry = buffer.subspan(kDockyardStatusBufferEntriesOffset + 8 * i, 8);
        const uint64_t id = sysRecordGet(entry, DockyardStatusEntryLayout::encoderId).value_or(0);
        const uint32_t status = static_cast<uint32_t>(sysRecordGet(entry, DockyardStatusEntryLayout::kickStatus).value_or(0));
        auto [it, inserted] = statuses.emplace(id, status);
        // When an id repeats, the highest status wins, also over one already in the map: 1, 3, 2
        // leaves 3.
        if (!inserted && status > it->second) it->second = status;
    }
    return true;
}

void applyProgressMarkers(const std::vector<CommandBuffer::ProgressMarker>& markers, std::map<uint64_t, uint32_t>& statuses)
{
    // A marker without a reached word counts as unreached.
    auto unreached = [](const CommandBuffer::ProgressMarker& m) { return !m.reached || *m.reached == 0; };
    size_t i = 0;
    while (i < markers.size()) {
        const CommandBuffer::ProgressMarker& m = markers[i];
        if (!unreached(m)) {
            ++i;
            continue;
        }
        const uint64_t k = m.encoderId;
        size_t j = i + 1;
        auto it = statuses.find(k);
        if (it != statuses.end()) {
            const uint32_t s = it->second;
            // The status passes from the encoder to its first unreached marker, and later
            // unreached ones in the group get 0. If A was reached but B and C were not, status 3
            // becomes B: 3, C: 0. Erasing first lets the insert succeed even if the marker id
            // equals the encoder id.
            statuses.erase(it);
            statuses.emplace(m.markerId, s);
            for (; j < markers.size() && markers[j].encoderId == k; ++j)
                if (unreached(markers[j])) statuses.emplace(markers[j].markerId, 0);
        } else {
            while (j < markers.size() && markers[j].encoderId == k) ++j;
        }
        // Continues at the first marker of the next encoder, as the whole group has been handled.
        i = j;
    }
}

}  // namespace Tarn
