// Lays out the driver bundle's resources beside the built bundle, as an installed driver has them: the
// driver-shader file of the GPU revision the device classes compile for (a read-only pipeline cache of
// the driver's precompiled programs, compiled here by the stand-in compiler), the runtime library, and
// the hash file in the stand-in compiler's installation directory.
//
//   tarn_bundle_resources <bundle resource directory> <compiler installation directory> <stamp file>
//
// The stamp file lists what was written and how many programs the cache holds.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "compiler/tkc_target.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/kiln/compiler.h"
#include "platform/kiln/data.h"
#include "platform/system/digest.h"
#include "programs/driver_program_keys.h"

namespace {

namespace fs = std::filesystem;

// The driver programs whose keys are known before any use and whose compiles consult the driver's
// pipeline cache: the stateless driver shaders, the all-zero and uber background-object and end-of-tile
// programs, the uber blits, the full-tile primitives of tile dispatches and the substitute object
// stages, each over every value its key tells apart.
bool driverProgramKeys(std::vector<std::vector<uint8_t>>& keys)
{
    bool ok = true;
    auto add = [&](const Tarn::ProgramKeyBase& key) {
        // A key the driver sends without its pipeline cache would never be looked up there.
        if (!key.isPrecompiledToPipelineCache()) {
            std::fprintf(stderr, "tarn_bundle_resources: a key of stream token %d is not precompiled\n", key.streamType);
            ok = false;
        }
        const void* data = nullptr;
        size_t bytes = 0;
        key.serialize(data, bytes);
        const auto* begin = static_cast<const uint8_t*>(data);
        keys.emplace_back(begin, begin + bytes);
    };
    add(Tarn::ClearVisibilityVertexProgramKey{});
    add(Tarn::PassthroughVertexProgramKey{});
    add(Tarn::DummyFeedbackFragmentProgramKey{});
    add(Tarn::TGOptimizationComputeProgramKey{});
    add(Tarn::ProgressMarkerComputeProgramKey{});
    add(Tarn::VRRPatchVertexProgramKey{});
    add(Tarn::BackgroundObjectProgramKey{});
    for (const Tarn::BackgroundObjectProgramKey& key : Tarn::BackgroundObjectProgramKey::enumerateUberKeys()) add(key);
    add(Tarn::EndOfTileProgramKey{});
    for (const Tarn::EndOfTileProgramKey& key : Tarn::EndOfTileProgramKey::enumerateUberKeys()) add(key);
    for (uint32_t operation = 0; operation <= 6; ++operation) {
        Tarn::UberBlitProgramKey key;
        key.value = operation;
        add(key);
    }
    for (uint32_t flags = 0; flags < 8; ++flags) {
        Tarn::TileDispatchVertexProgramKey key;
        key.flags = flags;
        add(key);
    }
    for (uint32_t value = 0; value < 4; ++value) {
        Tarn::PassthroughObjectProgramKey key;
        key.value = value;
        add(key);
    }
    for (uint32_t value = 0; value < 2; ++value) {
        Tarn::TessellationObjectProgramKey key;
        key.value = value;
        add(key);
    }
    return ok;
}

// Asks the stand-in compiler for each key's program, as the driver's synchronous requests do.
bool compilePrograms(const std::vector<std::vector<uint8_t>>& keys, KLNPipelineCachePrograms& programs)
{
    const Ref<TarnCompilerCoreService> compiler = TarnCompilerCoreService::create();
    for (const std::vector<uint8_t>& key : keys) {
        Ref<KLNData> object;
        std::string error = "no answer";
        compiler->compileDriverProgram(KLNData::dataWithBytes(key), {}, false, false, nullptr, true,
                                       [&](const KLNCompiledRequestReply& reply) {
                                           if (reply.error == KLNCompilerErrorNoError && reply.compiledObject)
                                               object = Ref<KLNData>(reply.compiledObject);
                                           else
                                               error = reply.errorMessage ? reply.errorMessage : "no compiled object";
                                       });
        if (!object) {
            std::fprintf(stderr, "tarn_bundle_resources: the compiler refused a driver program: %s\n", error.c_str());
            return false;
        }
        if (!programs.emplace(key, object).second) {
            std::fprintf(stderr, "tarn_bundle_resources: two driver programs have one key\n");
            return false;
        }
    }
    return true;
}

// Writes next to the destination first, so that a failed run never leaves a partial file in place.
bool writeFile(const fs::path& path, const std::string& bytes)
{
    const fs::path partial = path.string() + ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out.flush()) {
            std::fprintf(stderr, "tarn_bundle_resources: cannot write %s\n", partial.c_str());
            return false;
        }
    }
    std::error_code ec;
    fs::rename(partial, path, ec);
    if (ec) {
        std::fprintf(stderr, "tarn_bundle_resources: cannot write %s: %s\n", path.c_str(), ec.message().c_str());
        return false;
    }
    return true;
}

// The compiler's hash file: 32 two-digit hexadecimal numbers, 16 to a line.
std::string hashFileText(const SysSHA256Digest& hash)
{
    std::string text;
    for (size_t i = 0; i < hash.size(); ++i) {
        char number[3];
        std::snprintf(number, sizeof number, "%02x", hash[i]);
        text += number;
        text += i % 16 == 15 ? '\n' : ' ';
    }
    return text;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <bundle resource directory> <compiler installation directory> <stamp file>\n",
                     argv[0]);
        return 2;
    }
    const fs::path resources = argv[1], compilerDirectory = argv[2], stamp = argv[3];

    // Both chip variants compile for one architecture, so one revision's file serves them.
    const Tarn::GPURevision revision = Tarn::gpuRevisionForTargetArchitecture(Tarn::kTarnTargetArchitecture);
    if (!revision.name) {
        std::fprintf(stderr, "tarn_bundle_resources: the device classes' architecture has no GPU revision\n");
        return 1;
    }

    std::vector<std::vector<uint8_t>> keys;
    KLNPipelineCachePrograms programs;
    if (!driverProgramKeys(keys) || !compilePrograms(keys, programs)) return 1;
    const std::vector<uint8_t> cache = KLNEncodePipelineCacheFile(programs);
    const std::string cacheBytes(cache.begin(), cache.end());

    // The compiler's identity as cached code sees it: what it made of the driver's programs.
    const std::string hash = hashFileText(SysSHA256(cache.data(), cache.size()));

    const fs::path driverShaders = resources / (std::string("ds.") + revision.name);
    const fs::path runtime = resources / "kiln_rt.kilnlib";
    const fs::path hashFile = compilerDirectory / kTarnCompilerHashFileName;
    std::error_code ec;
    fs::create_directories(resources, ec);
    fs::create_directories(compilerDirectory, ec);
    // The framework takes any readable file as a library; the driver only needs the resource to exist.
    if (!writeFile(driverShaders, cacheBytes) || !writeFile(runtime, "kiln runtime library\n") ||
        !writeFile(hashFile, hash))
        return 1;
    const std::string listing = driverShaders.string() + ": " + std::to_string(programs.size()) + " driver programs\n" +
                                runtime.string() + "\n" + hashFile.string() + "\n";
    return writeFile(stamp, listing) ? 0 : 1;
}
