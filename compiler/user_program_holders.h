// The per-function variant caches of user stages and the API objects that hold them on their functions
// (the function's vendor-private object). A holder lives as long as its function; requests in flight keep
// a reference to the holder whose program they fill.
#pragma once

#include <cstdint>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "compiler/tarn_program.h"
#include "programs/indirect_argument_layout.h"
#include "platform/kiln/function.h"
#include "platform/kiln/object.h"
#include "platform/system/dispatch.h"
#include "programs/compute_program_keys.h"
#include "programs/driver_program_keys.h"
#include "programs/fragment_program_keys.h"
#include "programs/geometry_program_keys.h"
#include "programs/variants/tile_program_variant.h"
#include "programs/variants/user_program_variants.h"

namespace Tarn {

// An indirect argument layout the binding remap and the variant read (an encoded layout description).
struct UserArgumentLayout {
    std::vector<uint8_t> layout;
};

// Waits for compiles still running into the program's entries before it goes.
template <class Variant, class Key>
class UserProgram : public Program<Variant, Key, HAL300::IndirectArgumentLayout, UserArgumentLayout> {
public:
    ~UserProgram() { this->waitForPendingCompiles(); }
};

namespace HAL300 {
using ComputeProgram = UserProgram<HAL300::ComputeProgramVariant, ComputeProgramKey>;
using VertexProgram = UserProgram<HAL300::VertexProgramVariant, VertexProgramKey>;
using FragmentProgram = UserProgram<HAL300::FragmentProgramVariant, FragmentProgramKey>;
using MeshProgram = UserProgram<HAL300::MeshProgramVariant, MeshProgramKey>;
using ObjectProgram = UserProgram<HAL300::ObjectProgramVariant, ObjectProgramKey>;
using TileProgram = UserProgram<HAL300::TileProgramVariant, TileProgramKey>;
// The device's driver-built object stages: no reflection, no candidates.
using TessellationObjectProgram = UserProgram<HAL300::ObjectProgramVariant, TessellationObjectProgramKey>;
using PassthroughObjectProgram = UserProgram<HAL300::ObjectProgramVariant, PassthroughObjectProgramKey>;
}  // namespace HAL300

}  // namespace Tarn

// One per stage: the function's program of that stage.
template <class ProgramType>
class TarnSorrelFamilyStageProgram : public KLNObject {
public:
    ProgramType _impl;

protected:
    ~TarnSorrelFamilyStageProgram() override = default;
};

class TarnSorrelFamilyComputeProgram final : public TarnSorrelFamilyStageProgram<Tarn::HAL300::ComputeProgram> {};
class TarnSorrelFamilyVertexProgram final : public TarnSorrelFamilyStageProgram<Tarn::HAL300::VertexProgram> {};
class TarnSorrelFamilyFragmentProgram final : public TarnSorrelFamilyStageProgram<Tarn::HAL300::FragmentProgram> {};
class TarnSorrelFamilyMeshProgram final : public TarnSorrelFamilyStageProgram<Tarn::HAL300::MeshProgram> {};
class TarnSorrelFamilyObjectProgram final : public TarnSorrelFamilyStageProgram<Tarn::HAL300::ObjectProgram> {};
class TarnSorrelFamilyTileProgram final : public TarnSorrelFamilyStageProgram<Tarn::HAL300::TileProgram> {};

// The holder of functions usable as compute, fragment or tile functions: one program per use.
class TarnSorrelFamilyComputeOrFragmentOrTileProgram final : public KLNObject {
public:
    Ref<TarnSorrelFamilyComputeProgram> _compute;
    Ref<TarnSorrelFamilyFragmentProgram> _frag;
    Ref<TarnSorrelFamilyTileProgram> _tile;

protected:
    // Releases the three holders in this order (those never made are null and skipped).
    ~TarnSorrelFamilyComputeOrFragmentOrTileProgram() override
    {
        _compute = nullptr;
        _frag = nullptr;
        _tile = nullptr;
    }
};

namespace Tarn {

// The program holders of a function, created on first use. Run on the factory's serial queue (holder
// creation is serialised there); a function whose vendor-private object is of another kind gets null.
TarnSorrelFamilyComputeOrFragmentOrTileProgram* computeOrFragmentOrTileHolder(KLNFunction* function);
template <class Holder>
Holder* stageProgramHolder(KLNFunction* function)
{
    if (!function) return nullptr;
    if (!function->vendorPrivate()) function->setVendorPrivate(Ref<KLNObject>::adopt(new Holder()));
    return dynamic_cast<Holder*>(function->vendorPrivate().get());
}

// The function's program of one stage, its holder made on first use on `queue` (the factory's serial
// queue). `Slot` is the stage's member of the shared compute/fragment/tile holder, or null for stages
// whose holder is the function's own object. Null for a function held by an object of another kind.
template <class StageHolder, auto Slot = nullptr>
auto* stageProgramForFunction(SysDispatchQueue& queue, KLNFunction* function)
{
    decltype(&std::declval<StageHolder&>()._impl) program = nullptr;
    queue.sync([&] {
        if constexpr (std::is_same_v<decltype(Slot), std::nullptr_t>) {
            if (auto* holder = stageProgramHolder<StageHolder>(function)) program = &holder->_impl;
        } else {
            TarnSorrelFamilyComputeOrFragmentOrTileProgram* holder = computeOrFragmentOrTileHolder(function);
            if (!holder) return;
            Ref<StageHolder>& stage = holder->*Slot;
            if (!stage) stage = makeRef<StageHolder>();
            program = &stage->_impl;
        }
    });
    return program;
}

}  // namespace Tarn
