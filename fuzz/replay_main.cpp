// Runs a fuzz target over deterministic pseudo-random inputs of varied lengths, so every target is
// exercised by the ordinary test suite without libFuzzer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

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
        // Hand over an exactly sized heap copy so the sanitizer sees any read past the end.
        std::vector<uint8_t> exact(buf.begin(), buf.end());
        LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
    }
    std::printf("%lu inputs run\n", runs);
    return 0;
}
