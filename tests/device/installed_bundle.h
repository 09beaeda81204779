// The driver bundle's resources as an installed driver has them (the driver-shader file of the GPU
// revision and the runtime library) and the external compiler's hash file, copied from where the build
// laid them out (beside the built bundle, and in the compiler's default installation directory) into a
// fresh directory that the driver bundle and the compiler installation point at for one test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "compiler/tarn_compiler_setup.h"
#include "device/tarna_device_template.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/system/config.h"

namespace TarnTest {

class InstalledBundle {
public:
    // A well-formed hash file whose bytes are 0x00 to 0x1e and 0xff, for tests that pin the hash.
    static inline const std::string kHash =
        "0x00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1ff\n";

    void install()
    {
        for (const SysBundle& b : SysBundleAllLoaded())
            if (b.identifier == kTarnBundleIdentifier) _saved = b;
        ASSERT_TRUE(_saved) << "the driver bundle is not registered";
        TarnCompilerCoreSetInstallationDirectoryForTesting(std::nullopt);
        builtResources = _saved->resourcePath;
        builtCompiler = TarnCompilerCoreInstallationDirectory();

        // A death test's child (the test process started again to run only that test) stops without
        // running TearDown, so it makes its directory inside its parent's, which the parent removes.
        const char* parent = std::getenv(kParentDirVariable);
        std::string tmpl = parent ? std::string(parent) + "/child_XXXXXX" : std::string("/tmp/tarn_bundle_XXXXXX");
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << tmpl;
        dir = tmpl;
        if (!parent) setenv(kParentDirVariable, tmpl.c_str(), 1);
        std::filesystem::create_directories(dir / "compiler");
        for (const char* name : {"ds.B0", "kiln_rt.kilnlib"}) copy(builtResources / name, dir / name);
        copy(builtCompiler / kTarnCompilerHashFileName, dir / "compiler" / kTarnCompilerHashFileName);
        SysBundleRegisterLoaded({kTarnBundleIdentifier, (dir / "TarnKilnSorrel").string(), dir.string()});
        Tarn::resetBundleLookupForTesting();
        Tarn::resetCompilerHashForTesting();
        TarnCompilerCoreSetInstallationDirectoryForTesting((dir / "compiler").string());
    }
    void remove()
    {
        if (dir.empty()) return;
        TarnCompilerCoreSetInstallationDirectoryForTesting(std::nullopt);
        TarnCompilerCoreSetLoadFailsForTesting(false);
        TarnCompilerCoreSetInternalDiagnosticsForTesting(false);
        Tarn::resetCompilerHashForTesting();
        if (_saved) SysBundleRegisterLoaded(*_saved);
        Tarn::resetBundleLookupForTesting();
        if (const char* parent = std::getenv(kParentDirVariable); parent && dir == parent) unsetenv(kParentDirVariable);
        std::filesystem::remove_all(dir);
        dir.clear();
    }
    static void write(const std::filesystem::path& path, const std::string& bytes)
    {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    static std::string read(const std::filesystem::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::filesystem::path dir;
    // Where the build laid the resources out.
    std::filesystem::path builtResources, builtCompiler;

private:
    static constexpr const char* kParentDirVariable = "TARN_TEST_BUNDLE_PARENT_DIR";
    static void copy(const std::filesystem::path& from, const std::filesystem::path& to)
    {
        std::error_code ec;
        std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
        ASSERT_FALSE(ec) << "the build laid out no " << from << ": " << ec.message();
    }
    std::optional<SysBundle> _saved;
};

}  // namespace TarnTest
