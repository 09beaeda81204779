// Declares a descriptor property as a getter/setter pair over one private member, named like the API
// (`pixelFormat()` / `setPixelFormat(...)`).
#pragma once

#include <utility>

#define KLN_PROPERTY(Type, getter, setter, initial)        \
public:                                                    \
    const Type& getter() const { return _##getter; }       \
    void setter(Type value) { _##getter = std::move(value); } \
                                                           \
private:                                                   \
    Type _##getter = initial;
