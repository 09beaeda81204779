#include "compiler/tarn_compiler_setup.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "compiler/tarn_compiler.h"
#include "compiler/tkc_target.h"
#include "device/support/tarns_process_state.h"
#include "device/support/tarns_util.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/system/config.h"
#include "platform/system/digest.h"
#include "platform/system/lock.h"
#include "platform/system/log.h"
#include "platform/system/time.h"

namespace {

// Compiler set-up reports as the compile front ("tarna_compiler") whose record it builds; readers of the
// log match that name, not this file's.
constexpr const char kTarnSourceName[] = "tarna_compiler";
// The driver's log subsystem and the category of the compiler environment.
constexpr const char* kTarnLogSubsystem = "com.brennic.tarn";
constexpr const char* kCompilerEnvironmentCategory = "TKCEnv";

struct HashState {
    SysUnfairLock lock;
    std::atomic<bool> done{false};
    Tarn::CompilerHash hash{};
};

HashState& hashState()
{
    static auto* s = Tarn::keepForProcess(new HashState);  // lives for the process
    return *s;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> readFile(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::nullopt;
    std::string text;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    return text;
}

void append32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

namespace Tarn {

std::optional<CompilerHash> parseCompilerHash(std::string_view text)
{
    CompilerHash hash{};
    size_t pos = 0;
    for (unsigned i = 0; i < hash.size(); ++i) {
        while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
        if (pos + 1 < text.size() && text[pos] == '0' && (text[pos + 1] == 'x' || text[pos + 1] == 'X') &&
            pos + 2 < text.size() && hexDigit(text[pos + 2]) >= 0)
            pos += 2;
        uint32_t value = 0;
        size_t digits = 0;
        for (; pos < text.size() && hexDigit(text[pos]) >= 0; ++pos, ++digits) value = value << 4 | hexDigit(text[pos]);
        // A number must end at white space or at the end of the text.
        if (!digits || (pos < text.size() && !std::isspace(static_cast<unsigned char>(text[pos])))) return std::nullopt;
        hash[i] = static_cast<uint8_t>(value);
    }
    return hash;
}

CompilerHash compilerHash()
{
    HashState& s = hashState();
    if (s.done.load(std::memory_order_acquire)) return s.hash;
    SysUnfairLockGuard g(s.lock);
    if (s.done.load(std::memory_order_relaxed)) return s.hash;
    const std::string path = TarnCompilerCoreInstallationDirectory() + "/" + kTarnCompilerHashFileName;
    const std::optional<std::string> text = readFile(path);
    std::optional<CompilerHash> parsed;
    if (!text) {
        TARN_REPORT("initialize_block_invoke", "Could not open: %s\n", path.c_str());
    } else if (!(parsed = parseCompilerHash(*text))) {
        // A partly read hash would name code of another compiler: treat it as no hash at all.
        TARN_REPORT("initialize_block_invoke", "Malformed compiler hash in: %s\n", path.c_str());
    }
    if (parsed) {
        s.hash = *parsed;
    } else {
        s.hash = {};
        const uint64_t ticks = SysAbsoluteTime();
        std::memcpy(s.hash.data(), &ticks, sizeof ticks);
    }
    s.done.store(true, std::memory_order_release);
    return s.hash;
}

void resetCompilerHashForTesting()
{
    HashState& s = hashState();
    SysUnfairLockGuard g(s.lock);
    s.done.store(false, std::memory_order_release);
    s.hash = {};
}

std::string compilerEnvironmentBlock()
{
    static const SysLogChannel* channel = SysLogChannelCreate(kTarnLogSubsystem, kCompilerEnvironmentCategory);
    char line[4096];
    auto debug = [](const std::string& text) { SysLogChannelWrite(channel, SysLogLevel::Debug, text); };
    std::snprintf(line, sizeof line, "%s(){\n", "serialize");
    debug(line);
    std::string block;
    size_t count = 0;
    const char* const* names = TKCEnv::getStatusVariables(count);
    for (size_t i = 0; i < count; ++i) {
        const char* value = std::getenv(names[i]);
        if (!value) continue;
        if (std::strcmp(names[i], "TKC_ENABLE_STATUS_FILE") == 0) {
            std::string process = SysProcessName();
            for (char& c : process)
                if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
            block += "TKC_CLIENT_PROCESS_NAME\ntkc_status_" + process + "\n";
        }
        std::snprintf(line, sizeof line, "%s = %s\n", names[i], value);
        debug(line);
        block += std::string(names[i]) + "\n" + value + "\n";
    }
    debug("}\n");
    return block;
}

std::vector<uint8_t> compilerTargetData(uint32_t targetArchitecture, const std::string& resourcePath,
                                        const std::string& environmentBlock)
{
    std::vector<uint8_t> out;
    out.reserve(12 + 4 * kCompilerParameterWords + resourcePath.size() + environmentBlock.size());
    append32(out, targetArchitecture);
    append32(out, 4 * kCompilerParameterWords);
    append32(out, static_cast<uint32_t>(resourcePath.size()));
    for (uint32_t i = 0; i < kCompilerParameterWords; ++i) append32(out, kCompilerParameterWordValue);
    out.insert(out.end(), resourcePath.begin(), resourcePath.end());
    out.insert(out.end(), environmentBlock.begin(), environmentBlock.end());
    return out;
}

CompilerHash compilerCacheIdentity(const CompilerHash& hash, const std::vector<uint8_t>& targetData)
{
    SysDigestContext digest(SysDigestContext::Kind::SHA256);
    digest.update(hash.data(), hash.size());
    digest.update(targetData.data(), targetData.size());
    CompilerHash identity{};
    digest.final(identity.data());
    return identity;
}

std::unique_ptr<Compiler> Compiler::initialize(uint32_t targetArchitecture, KLNDevice* device,
                                               const std::string& resourcePath, bool runtimeLibraryFound,
                                               Ref<KLNPipelineCache> driverPipelineCache, UsageTelemetry* telemetry)
{
    const CompilerHash hash = compilerHash();
    if (!runtimeLibraryFound) {
        TARN_REPORT("initialize", "FATAL: kiln runtime couldn't be found!!!\n\n");
        return nullptr;
    }
    const std::string environment = TarnCompilerCoreHasInternalDiagnostics() ? compilerEnvironmentBlock() : std::string();
    const std::vector<uint8_t> targetData = compilerTargetData(targetArchitecture, resourcePath, environment);
    const CompilerHash identity = compilerCacheIdentity(hash, targetData);
    const Ref<KLNData> data = KLNData::dataWithBytes(targetData.data(), targetData.size());
    KLNCompiler* object =
        KLNCompiler::alloc()->initWithTargetData_cacheUUID_pluginPath_device_compilerFlags_fallbackDeviceFeatureProfile(
            data.get(), identity.data(), TarnCompilerCorePluginPath(), device, kCompilerObjectFlags,
            TKCTargetArchToFeatureProfile(targetArchitecture));
    if (!object) {
        TARN_REPORT("initialize", "Compiler initialization failed\n");
        return nullptr;
    }
    return std::make_unique<Compiler>(Ref<KLNCompiler>::adopt(object), std::move(driverPipelineCache), telemetry);
}

}  // namespace Tarn
