// Feeds compiler hash files to the hash reader, as text and as the file in the compiler's installation
// directory. Text that parses gives the low bytes of its first 32 numbers, so the hash written back as
// two-digit numbers parses to the same hash, and the file read once per process gives that hash, the same
// on every later call.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "compiler/tarn_compiler_setup.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/system/log.h"

namespace {

// A directory of its own for the hash file, made once for the process and removed at its exit.
const std::string& installationDirectory()
{
    static const std::string* directory = [] {
        char pattern[] = "/tmp/tarn_fuzz_compiler_hashXXXXXX";
        const char* made = mkdtemp(pattern);
        if (!made) std::abort();
        TarnCompilerCoreSetInstallationDirectoryForTesting(std::string(made));
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(installationDirectory(), ignored);
        });
        return new std::string(made);  // lives for the process
    }();
    return *directory;
}

std::string text(const Tarn::CompilerHash& hash)
{
    std::string out;
    for (uint8_t b : hash) {
        char number[4];
        std::snprintf(number, sizeof number, "%02x ", b);
        out += number;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::optional<Tarn::CompilerHash> parsed = Tarn::parseCompilerHash(input);
    if (parsed && Tarn::parseCompilerHash(text(*parsed)) != parsed) std::abort();

    const std::string path = installationDirectory() + "/" + kTarnCompilerHashFileName;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
    Tarn::resetCompilerHashForTesting();
    const Tarn::CompilerHash read = Tarn::compilerHash();
    if (parsed && read != *parsed) std::abort();
    if (Tarn::compilerHash() != read) std::abort();
    SysLogClear();
    return 0;
}
