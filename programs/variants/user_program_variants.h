// Variants of the user stages besides the tile stage, each in its own header: vertex, fragment, mesh,
// compute and object variants (the driver makes compute, vertex and object variants of its own programs
// too). Each keeps its code and data in the device's heaps (ProgramVariant) and its state-load state, with
// the execute-indirect program when the pipeline supports indirect command buffers.
#pragma once

#include "programs/variants/compute_program_variant.h"
#include "programs/variants/fragment_program_variant.h"
#include "programs/variants/mesh_program_variant.h"
#include "programs/variants/object_program_variant.h"
#include "programs/variants/vertex_program_variant.h"
