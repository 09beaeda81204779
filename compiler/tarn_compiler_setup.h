// The pieces of a device's compiler set-up that are worth seeing on their own: the process-wide
// compiler hash, the target data handed to the framework's compiler object and the identity under
// which compiled code is cached.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Tarn {

using CompilerHash = std::array<uint8_t, 32>;

// The 32 numbers of a compiler hash file (hexadecimal, an optional "0x", separated by white space; the
// low byte of each is kept). Nothing when the text does not start with 32 such numbers.
std::optional<CompilerHash> parseCompilerHash(std::string_view text);

// The external compiler's hash, read once per process from its installation directory. A file that
// cannot be opened or read gives a hash made of the current tick count, so that the cache identity
// matches no other process.
CompilerHash compilerHash();
void resetCompilerHashForTesting();

// Words of the parameter block and its size in bytes.
inline constexpr uint32_t kCompilerParameterWords = 31;
inline constexpr uint32_t kCompilerParameterWordValue = 1024;

// The compiler environment block: for every set variable of the compiler's environment table, name and
// value on a line each; the client process name lines come before the status-file switch. Each
// variable is logged (debug level) to the driver's compiler-environment log category.
std::string compilerEnvironmentBlock();

// Target data: code, parameter block size, path length, the parameter block, the resource path, then
// the environment block; little-endian and packed.
std::vector<uint8_t> compilerTargetData(uint32_t targetArchitecture, const std::string& resourcePath,
                                        const std::string& environmentBlock);

// SHA-256 of the compiler hash followed by the target data.
CompilerHash compilerCacheIdentity(const CompilerHash& hash, const std::vector<uint8_t>& targetData);

}  // namespace Tarn
