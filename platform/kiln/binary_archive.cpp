/*
 * Turns a binary archive's functions into a flat byte format and back, and builds driver archives
 * on top of that. Initialising with a descriptor that names a file runs load, then decode, which
 * adds the functions through addFunction; serialising goes the other way, from entries() through
 * the encoder to a file. Decoder and encoder must agree field by field, since the fields carry no
 * tags. Recorded pipeline descriptors sit apart in a list under their own mutex.
 */
#include "platform/kiln/binary_archive.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/kiln/file_fields.h"

namespace {

constexpr const char* kBinaryArchiveErrorDomain = "KLNBinaryArchiveDomain";
constexpr int64_t kBinaryArchiveErrorInvalidFile = 1;

void putBlob(std::vector<uint8_t>& out, const KLNData* data)
{
    KLNFilePutBlob(out, data ? data->span() : std::span<const uint8_t>{});
}

// An empty blob succeeds but leaves `out` null, so a missing blob, which putBlob writes as length
// 0, reads back as missing.
bool takeBlob(KLNFileFieldReader& r, Ref<KLNData>& out)
{
    std::span<const uint8_t> bytes;
    if (!r.blob(bytes)) return false;
    if (!bytes.empty()) out = KLNData::dataWithBytes(bytes.data(), bytes.size());
    return true;
}

}  // namespace

bool KLNDecodeBinaryArchiveFile(std::span<const uint8_t> bytes, KLNBinaryArchive& archive, std::string* why)
{
    auto fail = [why](const char* reason) {
        if (why) *why = reason;
        return false;
    };
    KLNFileFieldReader r(bytes);
    if (!r.magic(kKLNBinaryArchiveFileMagic))
        return fail("not a binary archive");
    uint32_t count = 0;
    if (!r.u32(count)) return fail("truncated archive");
    // Entries collect here first and reach the archive only after the whole file has checked out,
    // so a failure at a late entry adds nothing. The list grows as entries are read, so a large
    // count in a short file ends at the first missing field.
    std::vector<std::pair<KLNUINT256_t, KLNBinaryArchive::Entry>> read;
    for (uint32_t i = 0; i < count; ++i) {
        std::span<const uint8_t> id;
        uint32_t type = 0;
        KLNBinaryArchive::Entry entry;
        if (!r.take(32, id) || !r.u32(type) || !takeBlob(r, entry.binary) || !takeBlob(r, entry.reflection))
            return fail("truncated archive");
        // The reflection may be absent, the binary may not: one zero-length binary rejects the
        // whole file.
        if (!entry.binary) return fail("archive entry without a binary");
        KLNUINT256_t identity{};
        std::memcpy(identity.data(), id.data(), identity.size());
        entry.type = static_cast<KLNFunctionType>(type);
        read.emplace_back(identity, std::move(entry));
    }
    if (!r.atEnd()) return fail("bytes after the last archive entry");
    for (auto& [identity, entry] : read) archive.addFunction(identity, std::move(entry));
    return true;
}

// One entry with a 3-byte binary and no reflection takes 8 + 4 bytes of header, then 32 + 4 + (4 +
// 3) + (4 + 0), 59 bytes in all.
std::vector<uint8_t> KLNEncodeBinaryArchiveFile(const KLNBinaryArchive& archive)
{
    std::vector<uint8_t> out(std::begin(kKLNBinaryArchiveFileMagic), std::end(kKLNBinaryArchiveFileMagic));
    const auto entries = archive.entries();
    KLNFilePutU32(out, static_cast<uint32_t>(entries.size()));
    for (const auto& [identity, entry] : entries) {
        out.insert(out.end(), identity.begin(), identity.end());
        KLNFilePutU32(out, static_cast<uint32_t>(entry.type));
        putBlob(out, entry.binary.get());
        putBlob(out, entry.reflection.get());
    }
    return out;
}

bool KLNLoadBinaryArchiveFile(const std::string& path, KLNBinaryArchive& archive, Ref<KLNError>* error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        KLNSetError(error, kBinaryArchiveErrorDomain, kBinaryArchiveErrorInvalidFile, "Cannot read archive file: " + path);
        return false;
    }
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string why;
    if (!KLNDecodeBinaryArchiveFile(bytes, archive, &why)) {
        KLNSetError(error, kBinaryArchiveErrorDomain, kBinaryArchiveErrorInvalidFile, "Invalid archive file " + path + ": " + why);
        return false;
    }
    return true;
}

_KLNBinaryArchive* _KLNBinaryArchive::initWithDevice_descriptor_error(KLNDevice* device,
                                                                      const KLNBinaryArchiveDescriptor* descriptor,
                                                                      Ref<KLNError>* error)
{
    if (!device) {
        // Initialisation owns the allocation's reference, so a failing path drops it before
        // returning null; the caller must not use the old pointer.
        release();
        return nullptr;
    }
    _device = Ref<KLNDevice>(device);
    if (descriptor && !descriptor->url().empty()) {
        if (!KLNLoadBinaryArchiveFile(descriptor->url(), *this, error)) {
            release();
            return nullptr;
        }
        // Set only after a successful load, so a non-empty url() means the file's functions were
        // added.
        _url = descriptor->url();
    }
    return this;
}

std::vector<_KLNBinaryArchive::Stored> _KLNBinaryArchive::storedDescriptors() const
{
    std::lock_guard<std::mutex> g(_storedLock);
    // The copy holds its own references, so the descriptors stay alive for the caller after the
    // lock is released.
    return _stored;
}

void _KLNBinaryArchive::store(StoredKind kind, const KLNObject* descriptor)
{
    std::lock_guard<std::mutex> g(_storedLock);
    _stored.push_back({kind, Ref<KLNObject>(const_cast<KLNObject*>(descriptor))});
}

bool _KLNBinaryArchive::serializeToURL_error(const std::string& path, Ref<KLNError>* error) const
{
    const std::vector<uint8_t> bytes = KLNEncodeBinaryArchiveFile(*this);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        KLNSetError(error, kBinaryArchiveErrorDomain, kBinaryArchiveErrorInvalidFile, "Cannot write archive file: " + path);
        return false;
    }
    return true;
}
