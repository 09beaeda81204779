#include "platform/system/render_settings.h"

#include <atomic>
#include <string>

#include "platform/system/config.h"

namespace {

constexpr int64_t kUnread = -1;
std::atomic<int64_t> vdmAniso{kUnread};
std::atomic<int64_t> pdmAniso{kUnread};

// The preference when it is a number in range, else the default; read once (racing first readers
// read the same value).
uint32_t readOnce(std::atomic<int64_t>& kept, const char* key, uint32_t fallback)
{
    int64_t v = kept.load(std::memory_order_acquire);
    if (v != kUnread) return static_cast<uint32_t>(v);
    v = fallback;
    if (std::optional<SysValue> p = SysPreferencesCopyValue(kSysRenderSettingsDomain, key))
        if (std::optional<int64_t> n = p->asInteger(); n && *n >= 0 && *n <= kSysClusteredAnisoMax) v = *n;
    kept.store(v, std::memory_order_release);
    return static_cast<uint32_t>(v);
}

}  // namespace

uint32_t clustered_vdm_aniso()
{
    return readOnce(vdmAniso, "clustered_vdm_aniso", clustered_vdm_aniso_defaults);
}

uint32_t clustered_pdm_aniso()
{
    return readOnce(pdmAniso, "clustered_pdm_aniso", clustered_pdm_aniso_defaults);
}

void SysRenderSettingsResetForTesting()
{
    vdmAniso.store(kUnread);
    pdmAniso.store(kUnread);
}
