// The completion of a driver-style compile, apart from the compiler so that the driver-program kinds can
// name it without the compiler's header.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class TKCDeserializedReply;

namespace Tarn {

// The driver-style completion: (reply view, error, message).
using DriverCompileCompletion =
    std::function<void(TKCDeserializedReply&, uint64_t, const std::optional<std::string>&)>;

}  // namespace Tarn
