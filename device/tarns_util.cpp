// Small helpers of the driver's system layer.
#include "device/tarns_util.h"
