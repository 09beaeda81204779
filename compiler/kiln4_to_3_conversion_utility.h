#pragma once
// Conversion of the newer API's descriptions into the classic ones the shader factories take: function
// descriptors into classic functions or libraries, static linking descriptors into the classic function
// lists, binary functions into their classic functions and archives into their classic binary archives.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "compiler/kiln4_descriptor_conversion.h"
#include "platform/kiln/compiler.h"
#include "platform/kiln/error.h"
#include "platform/kiln/function.h"
#include "platform/kiln/library.h"
#include "platform/system/dispatch.h"

class KLNDevice;
class KLN4FunctionDescriptor;
class KLN4StaticLinkingDescriptor;
class _KLN4BinaryFunction;
class _KLN4Archive;

namespace Tarn {

// The descriptor and options conversions come from Kiln4DescriptorConversion.
class Kiln4To3ConversionUtility : public Kiln4DescriptorConversion {
public:
    // (classic function or null, error or null); arguments borrowed for the call.
    using FunctionBlock = std::function<void(KLNFunction*, KLNError*)>;
    // (stitched library or null, error or null).
    using LibraryBlock = std::function<void(KLNLibrary*, KLNError*)>;

    // What a linked-functions conversion made. A descriptor the conversion could not make a function for
    // is left out of the lists and counted in `missing`; `error` is the first conversion error.
    struct LinkedFunctions {
        std::vector<Ref<KLNFunction>> functions;
        std::vector<Ref<KLNFunction>> privateFunctions;
        std::map<std::string, std::vector<Ref<KLNFunction>>> groups;
        size_t missing = 0;
        Ref<KLNError> error;
    };
    using LinkedFunctionsBlock = std::function<void(const LinkedFunctions&)>;

    // True for the kinds of function descriptor the conversion makes functions for (library, specialised
    // and stitched); any other calls no block.
    static bool isConvertible(const KLN4FunctionDescriptor* descriptor);

    // Converts one function descriptor. Without a group everything runs before the call returns, on the
    // calling thread. With a group (and the serial queue it finishes on) the specialised and stitched
    // conversions finish in blocks on the queue, and the group stays entered until the blocks have run;
    // library functions are made at once. A descriptor of a kind the driver does not know calls no
    // block. Either block may be empty.
    static void createFunction(const KLN4FunctionDescriptor* descriptor, const std::vector<Ref<KLNBinaryArchive>>& archives,
                               KLNBinaryArchive* destinationArchive, bool failOnBinaryArchiveMiss, SysDispatchGroup* group,
                               SysDispatchQueue* queue, KLNDevice* device, FunctionBlock functionBlock,
                               LibraryBlock libraryBlock);

    // Converts the functions, private functions and groups of a static linking descriptor and calls
    // `result` once (with a group: on the queue, when every conversion has finished). A group lists, for
    // each of its descriptors, the function made for that descriptor, else for the first equal one.
    static void createLinkedFunctions(const KLN4StaticLinkingDescriptor* descriptor,
                                      const std::vector<Ref<KLNBinaryArchive>>& archives,
                                      KLNBinaryArchive* destinationArchive, SysDispatchGroup* group,
                                      SysDispatchQueue* queue, KLNDevice* device, LinkedFunctionsBlock result);

    // The classic binary archives of the newer API's archives, each made on first use; an archive whose
    // classic archive could not be made contributes nothing.
    static std::vector<Ref<KLNBinaryArchive>> convertBinaryArchives(const std::vector<Ref<_KLN4Archive>>& archives);
};

// The classic functions of binary functions, each given the binary function's relocations.
std::vector<Ref<KLNFunction>> getBinaryFunctions(const std::vector<Ref<_KLN4BinaryFunction>>& binaryFunctions);

}  // namespace Tarn
