// Runs a fuzz target over deterministic pseudo-random inputs of varied lengths, so every target is
// exercised by the ordinary test suite without libFuzzer, and then over every file of the corpus
// directories named after the count.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Hands over an exactly sized heap copy so the sanitizer sees any read past the end.
void runOne(const std::vector<uint8_t>& input)
{
    std::vector<uint8_t> exact(input.begin(), input.end());
    LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
}

// The corpus files under `path` (the file itself when it is one), in name order.
std::vector<std::filesystem::path> corpusFiles(const std::filesystem::path& path)
{
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(path)) {
        for (const auto& entry : std::filesystem::directory_iterator(path))
            if (entry.is_regular_file()) files.push_back(entry.path());
    } else {
        files.push_back(path);
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned long runs = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&state]() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    std::vector<uint8_t> buf;
    for (unsigned long i = 0; i < runs; ++i) {
        size_t len = static_cast<size_t>(next() % (i % 16 == 0 ? 65536 : 1024));
        buf.resize(len);
        uint64_t mode = next() % 4;
        for (size_t j = 0; j < len; ++j) {
            uint64_t r = next();
            buf[j] = mode == 0 ? static_cast<uint8_t>(r) : mode == 1 ? static_cast<uint8_t>(r & 1 ? 0 : 0xFF)
                   : mode == 2 ? static_cast<uint8_t>(r % 4) : static_cast<uint8_t>(j * 7 + (r & 3));
        }
        runOne(buf);
    }
    unsigned long replayed = 0;
    for (int a = 2; a < argc; ++a) {
        for (const std::filesystem::path& file : corpusFiles(argv[a])) {
            std::ifstream in(file, std::ios::binary);
            if (!in) {
                std::fprintf(stderr, "cannot read corpus file %s\n", file.c_str());
                return 1;
            }
            runOne(std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
            ++replayed;
        }
    }
    std::printf("%lu inputs run, %lu corpus files replayed\n", runs, replayed);
    return 0;
}
