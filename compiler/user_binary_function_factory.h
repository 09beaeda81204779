#pragma once
// The binary-function factory of the Kiln4 compiler: converts a binary-function descriptor's function
// descriptor into a classic function, compiles it for dynamic linking (visible functions into a dynamic
// library, intersection functions into their intersection program) with its own common shader factory,
// and wraps the function in a binary function.
#include <functional>
#include <memory>

#include "compiler/user_shader_factory.h"

class KLN4BinaryFunctionDescriptor;
class KLN4CompilerTaskOptions;
class TarnSorrelFamilyBinaryFunction;
class TarnSorrelFamilyDevice;

namespace Tarn {

class UserCommonShaderFactory;

// Error text of a binary function that could not be made for want of a more precise error.
inline constexpr const char* kBinaryFunctionInternalErrorMessage = "Internal error creating binary function";

// The base members are those of every shader factory (its serial queue finishes the conversions); the
// common shader factory that compiles is owned and dies with it.
class UserBinaryFunctionFactory final : public UserShaderFactory {
public:
    // (binary function or null, error or null); borrowed for the call.
    using Completion = std::function<void(TarnSorrelFamilyBinaryFunction*, KLNError*)>;

    // The common shader factory uses the KIRNT interfaces when `stageKIRNT` says so; the factory's own
    // flag is set.
    UserBinaryFunctionFactory(Compiler* compiler, uint64_t traceObjectId, bool stageKIRNT);
    ~UserBinaryFunctionFactory() override;

    // Without a completion the call is synchronous: the new binary function (owned by the caller) or null
    // with `*error` set. With one the result is null and the completion gets the outcome exactly once,
    // also for a function descriptor of a kind the driver does not convert (code 1).
    Ref<TarnSorrelFamilyBinaryFunction> createBinaryFunction(const KLN4BinaryFunctionDescriptor* descriptor,
                                                             TarnSorrelFamilyDevice* device,
                                                             KLNBinaryArchive* destinationArchive,
                                                             const KLN4CompilerTaskOptions* taskOptions,
                                                             Ref<KLNError>* error, KLN4CompilerTask* task,
                                                             Completion completion);

    std::unique_ptr<UserCommonShaderFactory> commonShaderFactory;
};

}  // namespace Tarn
