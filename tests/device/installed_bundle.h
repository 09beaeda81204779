// The driver bundle's resources as an installed driver has them (the driver-shader file of the GPU
// revision and the runtime library) and the external compiler's hash file, in a fresh directory that
// the driver bundle and the compiler installation point at for one test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "compiler/tarn_compiler_setup.h"
#include "device/tarna_device_template.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/system/config.h"

namespace TarnTest {

class InstalledBundle {
public:
    static inline const std::string kDriverShaders = std::string("KLNPCACH", 8) + "driver programs";
    static inline const std::string kHash =
        "0x00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1ff\n";

    void install()
    {
        for (const SysBundle& b : SysBundleAllLoaded())
            if (b.identifier == kTarnBundleIdentifier) _saved = b;
        char tmpl[] = "/tmp/tarn_bundle_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::filesystem::create_directories(dir / "compiler");
        write(dir / "ds.B0", kDriverShaders);
        write(dir / "kiln_rt.kilnlib", "runtime");
        write(dir / "compiler" / "tarna_compiler_hash", kHash);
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
        std::filesystem::remove_all(dir);
        dir.clear();
    }
    static void write(const std::filesystem::path& path, const std::string& bytes)
    {
        std::ofstream(path, std::ios::binary) << bytes;
    }

    std::filesystem::path dir;

private:
    std::optional<SysBundle> _saved;
};

}  // namespace TarnTest
