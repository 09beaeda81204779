// Functions and the newer API's function descriptors for compiler tests: a function with a bitcode hash,
// a descriptor naming a library's function, and a binary-function descriptor over a function descriptor.
#pragma once

#include <cstdint>
#include <string>

#include "platform/kiln/function.h"
#include "platform/kiln/kln4_binary_function.h"
#include "platform/kiln/kln4_function_descriptors.h"
#include "platform/kiln/library.h"

namespace TarnTest {

// `hash` is the first byte of the function's bitcode hash (the rest zero).
inline Ref<KLNFunction> makeFunction(const std::string& name, KLNFunctionType type, uint8_t hash = 0)
{
    auto f = makeRef<KLNFunction>();
    f->setName(name);
    f->setFunctionType(type);
    KLNUINT256_t h{};
    h[0] = hash;
    f->setBitCodeHash(h);
    return f;
}

inline Ref<KLN4LibraryFunctionDescriptor> libraryFunction(const Ref<KLNLibrary>& library, const std::string& name)
{
    auto d = makeRef<KLN4LibraryFunctionDescriptor>();
    d->setLibrary(library);
    d->setName(name);
    return d;
}

inline Ref<KLN4BinaryFunctionDescriptor> binaryFunctionOf(Ref<KLN4FunctionDescriptor> functionDescriptor)
{
    auto d = makeRef<KLN4BinaryFunctionDescriptor>();
    d->setFunctionDescriptor(std::move(functionDescriptor));
    return d;
}

}  // namespace TarnTest
