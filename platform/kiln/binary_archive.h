// The classic API's binary archive as the framework makes it for a driver: its descriptor, the file it
// is read from and written to, and the pipeline descriptors recorded in it.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/kiln/compiler.h"
#include "platform/kiln/device.h"
#include "platform/kiln/error.h"
#include "platform/kiln/property.h"

class KLNBinaryArchiveDescriptor final : public KLNObject {
    // Empty: a new, empty archive.
    KLN_PROPERTY(std::string, url, setUrl, {})
    KLN_PROPERTY(uint64_t, options, setOptions, 0)
};

// The file of an archive: "KLNBARC1", a little-endian 32-bit entry count, then per entry the 32-byte
// function identity, the 32-bit function type, and the binary and the reflection, each as a 32-bit
// length and its bytes.
inline constexpr char kKLNBinaryArchiveFileMagic[8] = {'K', 'L', 'N', 'B', 'A', 'R', 'C', '1'};

// Reads an archive file's bytes into `archive`. False, with the reason in `why` and nothing added, when
// the bytes are not a complete archive file.
bool KLNDecodeBinaryArchiveFile(std::span<const uint8_t> bytes, KLNBinaryArchive& archive, std::string* why);
std::vector<uint8_t> KLNEncodeBinaryArchiveFile(const KLNBinaryArchive& archive);
// Reads the file at `path` into `archive`; false with an error of the binary-archive domain.
bool KLNLoadBinaryArchiveFile(const std::string& path, KLNBinaryArchive& archive, Ref<KLNError>* error);

class _KLNBinaryArchive : public KLNBinaryArchive {
public:
    enum class StoredKind { Render, MeshRender, TileRender, Compute };
    struct Stored {
        StoredKind kind;
        Ref<KLNObject> descriptor;  // nil when a nil descriptor was recorded
    };

    // Consumes the allocation's reference. Reads the descriptor's file when it names one; nil (the object
    // released) with an error when the file cannot be read, or for a nil device.
    _KLNBinaryArchive* initWithDevice_descriptor_error(KLNDevice* device, const KLNBinaryArchiveDescriptor* descriptor,
                                                      Ref<KLNError>* error);
    KLNDevice* device() const { return _device.get(); }
    const std::string& url() const { return _url; }

    // Records a pipeline descriptor the archive holds code for (written with the archive).
    void storeRenderPipelineDescriptor(const KLNObject* descriptor) { store(StoredKind::Render, descriptor); }
    void storeMeshRenderPipelineDescriptor(const KLNObject* descriptor) { store(StoredKind::MeshRender, descriptor); }
    void storeTileRenderPipelineDescriptor(const KLNObject* descriptor) { store(StoredKind::TileRender, descriptor); }
    void storeComputePipelineDescriptor(const KLNObject* descriptor) { store(StoredKind::Compute, descriptor); }
    std::vector<Stored> storedDescriptors() const;

    // Writes the archive's functions to the file at `path`.
    bool serializeToURL_error(const std::string& path, Ref<KLNError>* error) const;

protected:
    _KLNBinaryArchive() = default;
    ~_KLNBinaryArchive() override = default;

private:
    void store(StoredKind kind, const KLNObject* descriptor);

    Ref<KLNDevice> _device;
    std::string _url;
    mutable std::mutex _storedLock;
    std::vector<Stored> _stored;
};
