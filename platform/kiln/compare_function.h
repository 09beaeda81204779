// Comparison functions of depth, stencil and alpha tests.
#pragma once

#include <cstdint>

enum KLNCompareFunction : uint64_t {
    KLNCompareFunctionNever = 0,
    KLNCompareFunctionLess = 1,
    KLNCompareFunctionEqual = 2,
    KLNCompareFunctionLessEqual = 3,
    KLNCompareFunctionGreater = 4,
    KLNCompareFunctionNotEqual = 5,
    KLNCompareFunctionGreaterEqual = 6,
    KLNCompareFunctionAlways = 7,
};
