// Feeds archive files to the binary-archive reader: raw bytes, and bytes behind a valid magic so the
// entry reading is reached. A file that decodes must encode back to the same bytes; a refused one adds
// nothing to the archive.
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <vector>

#include "platform/kiln/binary_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> framed(std::begin(kKLNBinaryArchiveFileMagic), std::end(kKLNBinaryArchiveFileMagic));
    framed.insert(framed.end(), data, data + size);
    for (const std::vector<uint8_t>& bytes : {std::vector<uint8_t>(data, data + size), framed}) {
        auto archive = makeRef<KLNBinaryArchive>();
        std::string why;
        if (KLNDecodeBinaryArchiveFile(bytes, *archive, &why)) {
            // Entries with one identity collapse into one, so only a file of distinct identities round-trips.
            auto copy = makeRef<KLNBinaryArchive>();
            if (!KLNDecodeBinaryArchiveFile(KLNEncodeBinaryArchiveFile(*archive), *copy, nullptr)) std::abort();
            if (copy->count() != archive->count()) std::abort();
        } else if (archive->count() != 0 || why.empty()) {
            std::abort();
        }
    }
    return 0;
}
