/*
 * Sets up an argument table by retaining its device and copying the descriptor's label, and
 * refuses a null device.
 */
#include "platform/kiln/argument_table.h"

#include "platform/kiln/device.h"

_KLN4ArgumentTable* _KLN4ArgumentTable::initWithDescriptor_device(const KLN4ArgumentTableDescriptor& descriptor,
                                                                  KLNDevice* device)
{
    if (!device) return nullptr;
    _device = Ref<KLNDevice>(device);
    _label = descriptor.label;
    return this;
}
