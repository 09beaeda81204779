#include "compiler/tarn_kiln4_archive.h"

#include "compiler/kiln4_to_3_conversion_utility.h"
#include "compiler/tarn_binary_archive.h"
#include "compiler/tarn_binary_function.h"
#include "compiler/tarn_compiler.h"
#include "compiler/user_common_shader_factory.h"
#include "device/tarna_device_template.h"
#include "platform/kiln/function_descriptor.h"
#include "platform/kiln/kln4_binary_function.h"

namespace Tarn {

ArchivePipelineFactory::ArchivePipelineFactory(UserCommonShaderFactory* commonShaderFactory_,
                                               UserTileShaderFactory* tileShaderFactory_,
                                               TarnSorrelFamilyArchive_klnnext* archive_)
    : commonShaderFactory(commonShaderFactory_), tileShaderFactory(tileShaderFactory_), archive(archive_)
{
}

ArchivePipelineFactory::~ArchivePipelineFactory() = default;

TarnSorrelFamilyBinaryArchive* ArchivePipelineFactory::getOrCreateBinaryArchive()
{
    _binaryArchiveOnce.run([this] {
        auto descriptor = makeRef<KLNBinaryArchiveDescriptor>();
        descriptor->setUrl(archive->url());
        TarnSorrelFamilyDevice* device = archive->familyDevice();
        _binaryArchive = device ? device->newBinaryArchiveWithDescriptor_error(descriptor.get(), nullptr) : nullptr;
    });
    return _binaryArchive.get();
}

Ref<TarnSorrelFamilyBinaryFunction> ArchivePipelineFactory::lookupBinaryFunction(const KLN4BinaryFunctionDescriptor* descriptor,
                                                                                 Ref<KLNError>* error)
{
    std::vector<Ref<KLNBinaryArchive>> archives;
    if (TarnSorrelFamilyBinaryArchive* classic = getOrCreateBinaryArchive()) archives.emplace_back(classic);
    TarnSorrelFamilyDevice* device = archive->familyDevice();
    Ref<TarnSorrelFamilyBinaryFunction> result;
    Ref<KLNError> failure;
    bool answered = false;
    const uint64_t descriptorOptions = descriptor ? descriptor->options() : 0;
    Kiln4To3ConversionUtility::createFunction(
        descriptor ? descriptor->functionDescriptor().get() : nullptr, archives, nullptr, true, nullptr, nullptr, device,
        [&](KLNFunction* function, KLNError* received) {
            answered = true;
            if (function && !received) {
                auto classic = KLNFunctionDescriptor::functionDescriptor();
                uint64_t options = KLNFunctionOptionCompileToBinary | KLNFunctionOptionFailOnBinaryArchiveMiss;
                if (descriptorOptions & KLN4BinaryFunctionOptionPipelineIndependent)
                    options |= KLNFunctionOptionPipelineIndependent;
                classic->setOptions(options);
                classic->setBinaryArchives(archives);
                if (function->functionType() == KLNFunctionTypeIntersection) {
                    uint64_t code = KLNCompilerErrorNoError;
                    std::string message;
                    commonShaderFactory->createBinaryLinkedIntersectionProgramVariants(
                        classic.get(), function, device, nullptr, false, nullptr,
                        [&](uint64_t c, const std::string& m) {
                            code = c;
                            message = m;
                        });
                    if (code != KLNCompilerErrorNoError) failure = newCompileError(code, message, kInternalCompileErrorMessage);
                } else {
                    commonShaderFactory->createDynamicLibraryForFunction(classic.get(), function, device, nullptr, &failure,
                                                                         nullptr, nullptr);
                }
                if (!failure) result = Ref<TarnSorrelFamilyBinaryFunction>::adopt(
                                  TarnSorrelFamilyBinaryFunction::alloc()->initWithFunction(function));
                return;
            }
            failure = received ? Ref<KLNError>(received)
                               : KLNError::errorWithDomain_code_description(kTarnErrorDomain, 1, kBinaryFunctionLookupErrorMessage);
        },
        nullptr);
    // A descriptor the conversion does not know answers nothing: the lookup found nothing.
    if (!answered) failure = KLNError::errorWithDomain_code_description(kTarnErrorDomain, 1, kBinaryFunctionLookupErrorMessage);
    if (error) *error = failure;
    return result;
}

std::vector<Ref<KLNBinaryArchive>> Kiln4To3ConversionUtility::convertBinaryArchives(const std::vector<Ref<_KLN4Archive>>& archives)
{
    std::vector<Ref<KLNBinaryArchive>> classic;
    classic.reserve(archives.size());
    for (const Ref<_KLN4Archive>& a : archives) {
        auto* archive = dynamic_cast<TarnSorrelFamilyArchive_klnnext*>(a.get());
        if (!archive || !archive->archivePipelineFactory()) continue;
        if (TarnSorrelFamilyBinaryArchive* binary = archive->archivePipelineFactory()->getOrCreateBinaryArchive())
            classic.emplace_back(binary);
    }
    return classic;
}

}  // namespace Tarn

TarnSorrelFamilyArchive_klnnext::TarnSorrelFamilyArchive_klnnext() = default;

TarnSorrelFamilyArchive_klnnext::~TarnSorrelFamilyArchive_klnnext() = default;

TarnSorrelFamilyArchive_klnnext* TarnSorrelFamilyArchive_klnnext::initWithDevice_error(TarnSorrelFamilyDevice* device,
                                                                                      Ref<KLNError>* error)
{
    if (!_KLN4Archive::initWithDevice(device)) return nullptr;
    _device = Ref<TarnSorrelFamilyDevice>(device);
    _archive_pipeline_factory =
        std::make_unique<Tarn::ArchivePipelineFactory>(device->commonShaderFactory(), device->tileShaderFactory(), this);
    if (error) *error = nullptr;
    return this;
}

bool TarnSorrelFamilyArchive_klnnext::loadFromURL_error(const std::string& url, Ref<KLNError>* error)
{
    if (!_KLN4Archive::loadFromURL_error(url, error)) return false;
    _url = url;
    return true;
}

Ref<TarnSorrelFamilyBinaryFunction> TarnSorrelFamilyArchive_klnnext::newBinaryFunctionWithDescriptor_error(
    const KLN4BinaryFunctionDescriptor* descriptor, Ref<KLNError>* error)
{
    return _archive_pipeline_factory->lookupBinaryFunction(descriptor, error);
}

Ref<TarnSorrelFamilyArchive_klnnext> TarnSorrelFamilyDevice::newArchiveWithURL_error(const std::string& url,
                                                                                     Ref<KLNError>* error)
{
    Ref<TarnSorrelFamilyArchive_klnnext> archive =
        Ref<TarnSorrelFamilyArchive_klnnext>::adopt(TarnSorrelFamilyArchive_klnnext::alloc()->initWithDevice_error(this, error));
    if (!archive || !archive->loadFromURL_error(url, error)) return nullptr;
    return archive;
}
