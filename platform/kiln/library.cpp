/*
 * Looks up, specialises and stitches shader functions. A library holds templates and each
 * successful lookup hands out a fresh copy, so renaming or rehashing a result leaves the template
 * alone. Constant values are mixed into the copy's hash, and a stitched function's hash comes from
 * its input functions and its name. Failures return null, with an error except from the plain name
 * lookup.
 */
#include "platform/kiln/library.h"

#include "platform/kiln/device.h"
#include "platform/kiln/error.h"
#include "platform/kiln/function_descriptor.h"
#include "platform/kiln/stitched_library_descriptor.h"

namespace {

constexpr const char* kLibraryErrorDomain = "KLNLibraryErrorDomain";
constexpr int64_t kLibraryErrorFunctionNotFound = 5;
constexpr int64_t kLibraryErrorStitchingFailed = 6;

// A copy of a function template: a new object with the same identity and kind.
Ref<KLNFunction> copyFunction(const KLNFunction& from)
{
    // Fields are copied one by one, so a new identity field has to be added here as well. Options
    // are not copied; the descriptor lookup sets them.
    auto made = makeRef<KLNFunction>();
    made->setBitCodeHash(from.bitCodeHash());
    made->setName(from.name());
    made->setLabel(from.label());
    made->setFunctionType(from.functionType());
    made->setImportedDynamicLibraries(from.importedDynamicLibraries());
    return made;
}

// Folds bytes into a 256-bit identity (64-bit FNV-1a per lane), so specialisations of one function
// and stitched functions of different inputs differ.
void mixIntoHash(KLNUINT256_t& hash, const uint8_t* bytes, size_t size)
{
    for (size_t lane = 0; lane < 4; ++lane) {
        // The lane number in the seed keeps the lanes apart when the hash starts as zeros, as in
        // stitching; without it all four would come out equal.
        uint64_t h = 0xcbf29ce484222325ull ^ lane;
        // The old hash goes in first, so successive calls chain and their order matters.
        for (size_t i = 0; i < 8; ++i) h = (h ^ hash[lane * 8 + i]) * 0x100000001b3ull;
        for (size_t i = 0; i < size; ++i) h = (h ^ bytes[i]) * 0x100000001b3ull;
        // Low byte first: lane 1 fills bytes 8 to 15.
        for (size_t i = 0; i < 8; ++i) hash[lane * 8 + i] = static_cast<uint8_t>(h >> (8 * i));
    }
}

}  // namespace

KLNLibrary::KLNLibrary() = default;
KLNLibrary::~KLNLibrary() = default;

Ref<KLNFunction> KLNLibrary::newFunctionWithName(const std::string& name) const
{
    // The first match wins, so a later function of the same name is out of reach. Null entries are
    // skipped.
    for (const Ref<KLNFunction>& f : functions())
        if (f && f->name() == name) return copyFunction(*f);
    return nullptr;
}

Ref<KLNFunction> KLNLibrary::newFunctionWithDescriptor_destinationArchive_error(const KLNFunctionDescriptor* descriptor,
                                                                                KLNBinaryArchive*,
                                                                                Ref<KLNError>* error) const
{
    // Recorded before the lookup, so requests that fail are listed too.
    if (descriptor) {
        std::lock_guard<std::mutex> g(_receivedLock);
        _received.emplace_back(const_cast<KLNFunctionDescriptor*>(descriptor));
    }
    Ref<KLNFunction> made = descriptor ? newFunctionWithName(descriptor->name()) : nullptr;
    // A null descriptor also ends here, so the code below can use it unchecked.
    if (!made) {
        KLNSetError(error, kLibraryErrorDomain, kLibraryErrorFunctionNotFound,
                    "Function " + (descriptor ? descriptor->name() : std::string()) + " was not found in the library");
        return nullptr;
    }
    made->setOptions(descriptor->options());
    if (!descriptor->specializedName().empty()) made->setName(descriptor->specializedName());
    if (const Ref<KLNFunctionConstantValues>& values = descriptor->constantValues()) {
        KLNUINT256_t hash = made->bitCodeHash();
        for (const KLNFunctionConstantValues::Entry& e : values->entries()) {
            // The index is mixed in with the bytes, so the same value given to constant 0 and to
            // constant 1 yields different hashes.
            mixIntoHash(hash, reinterpret_cast<const uint8_t*>(&e.index), sizeof e.index);
            mixIntoHash(hash, e.bytes.data(), e.bytes.size());
        }
        made->setBitCodeHash(hash);
    }
    return made;
}

std::vector<Ref<KLNFunctionDescriptor>> KLNLibrary::receivedFunctionDescriptorsForTesting() const
{
    // The copy is made under the lock, so the caller can walk it while other threads add requests.
    std::lock_guard<std::mutex> g(_receivedLock);
    return _received;
}

Ref<KLNLibrary> KLNDevice::newLibraryWithStitchedDescriptor_destinationBinaryArchive_error(
    const KLNStitchedLibraryDescriptor* descriptor, KLNBinaryArchive*, Ref<KLNError>* error)
{
    if (!descriptor || descriptor->functionGraphs().empty() || descriptor->functions().empty()) {
        KLNSetError(error, kLibraryErrorDomain, kLibraryErrorStitchingFailed, "Stitched library needs graphs and functions");
        return nullptr;
    }
    KLNUINT256_t inputs{};
    // Folds all inputs into one running hash, so their order matters.
    for (const Ref<KLNFunction>& f : descriptor->functions())
        if (f) mixIntoHash(inputs, f->bitCodeHash().data(), f->bitCodeHash().size());
    std::vector<Ref<KLNFunction>> made;
    for (const Ref<KLNFunctionStitchingGraph>& graph : descriptor->functionGraphs()) {
        // One unnamed graph fails the whole request, and the functions made so far are dropped.
        if (!graph || graph->functionName().empty()) {
            KLNSetError(error, kLibraryErrorDomain, kLibraryErrorStitchingFailed, "Function graph names no function");
            return nullptr;
        }
        auto function = makeRef<KLNFunction>();
        function->setName(graph->functionName());
        function->setFunctionType(KLNFunctionTypeVisible);
        // Each graph starts again from the inputs, so a function's hash does not depend on the
        // graphs before it.
        KLNUINT256_t hash = inputs;
        mixIntoHash(hash, reinterpret_cast<const uint8_t*>(graph->functionName().data()), graph->functionName().size());
        function->setBitCodeHash(hash);
        made.push_back(std::move(function));
    }
    auto library = makeRef<KLNLibrary>();
    library->setFunctions(std::move(made));
    library->setStitchedDescriptor(Ref<KLNObject>(const_cast<KLNStitchedLibraryDescriptor*>(descriptor)));
    return library;
}
