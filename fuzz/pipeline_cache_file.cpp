// Feeds pipeline cache files to the cache reader: raw bytes, and bytes behind a valid magic so the entry
// reading is reached. A file that decodes must encode to a file that decodes to the same programs; a
// refused one adds nothing and says why.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "platform/kiln/compiler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> framed(std::begin(kKLNPipelineCacheFileMagic), std::end(kKLNPipelineCacheFileMagic));
    framed.insert(framed.end(), data, data + size);
    for (const std::vector<uint8_t>& bytes : {std::vector<uint8_t>(data, data + size), framed}) {
        KLNPipelineCachePrograms programs;
        std::string why;
        if (KLNDecodePipelineCacheFile(bytes, programs, &why)) {
            KLNPipelineCachePrograms copy;
            if (!KLNDecodePipelineCacheFile(KLNEncodePipelineCacheFile(programs), copy, nullptr)) std::abort();
            if (copy.size() != programs.size()) std::abort();
            for (auto a = programs.begin(), b = copy.begin(); a != programs.end(); ++a, ++b)
                if (a->first != b->first || !std::equal(a->second->span().begin(), a->second->span().end(),
                                                        b->second->span().begin(), b->second->span().end()))
                    std::abort();
        } else if (!programs.empty() || why.empty()) {
            std::abort();
        }
    }
    return 0;
}
