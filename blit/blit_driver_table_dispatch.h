// The words every blit kernel's driver table holds at the same place: threads per threadgroup and the
// threadgroup grid (32-bit words). Each table's own description lists them in offset order.
#pragma once

#define TARN_BLIT_DRIVER_TABLE_DISPATCH_FIELDS(F) \
    F(threadsX, 12, 0, 32)                        \
    F(threadsY, 16, 0, 32)                        \
    F(threadsZ, 20, 0, 32)                        \
    F(gridX, 24, 0, 32)                           \
    F(gridY, 28, 0, 32)                           \
    F(gridZ, 32, 0, 32)
