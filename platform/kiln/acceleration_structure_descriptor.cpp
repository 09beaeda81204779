#include "platform/kiln/acceleration_structure_descriptor.h"

uint64_t KLNAccelerationStructureInstanceDescriptorSize(uint64_t instanceDescriptorType)
{
    switch (instanceDescriptorType) {
    // 4x3 transform, then options, mask, function-table offset and structure index (32-bit each).
    case KLNAccelerationStructureInstanceDescriptorTypeDefault: return 64;
    // The default record and a 32-bit user identifier.
    case KLNAccelerationStructureInstanceDescriptorTypeUserID: return 68;
    // Options, mask, table offset, structure index, user identifier, first transform and transform count
    // (32-bit each), two 16-bit border modes and two float times.
    case KLNAccelerationStructureInstanceDescriptorTypeMotion: return 40;
    // 4x3 transform, options, mask, table offset, user identifier, 64-bit structure resource identifier.
    case KLNAccelerationStructureInstanceDescriptorTypeIndirect: return 72;
    // 64-bit structure resource identifier, then the motion record's other fields, padded to 8 bytes.
    case KLNAccelerationStructureInstanceDescriptorTypeIndirectMotion: return 48;
    default: return 0;
    }
}

uint64_t KLNAttributeFormatSize(uint64_t format)
{
    switch (format) {
    case KLNAttributeFormatHalf: return 2;
    case KLNAttributeFormatHalf2: return 4;
    case KLNAttributeFormatHalf3: return 6;
    case KLNAttributeFormatHalf4: return 8;
    case KLNAttributeFormatFloat: return 4;
    case KLNAttributeFormatFloat2: return 8;
    case KLNAttributeFormatFloat3: return 12;
    case KLNAttributeFormatFloat4: return 16;
    default: return 0;
    }
}
