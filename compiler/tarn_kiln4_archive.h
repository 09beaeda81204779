#pragma once
// The driver's archive of the newer API: a file of compiled pipelines and functions the application asks
// for pipeline states and binary functions by descriptor. Nothing is compiled: every stage is looked up in
// the archive through the device's own classic factories, and a stage the archive lacks fails.
#include <memory>
#include <string>

#include "platform/kiln/kln4_archive.h"
#include "platform/system/dispatch.h"

class KLN4BinaryFunctionDescriptor;
class KLN4ComputePipelineDescriptor;
class KLN4PipelineDescriptor;
class KLN4PipelineStageDynamicLinkingDescriptor;
class KLN4RenderPipelineDynamicLinkingDescriptor;
class TarnSorrelFamilyBinaryArchive;
class TarnSorrelFamilyBinaryFunction;
class TarnSorrelFamilyDevice;
class TarnSorrelFamilyArchive_klnnext;

namespace Tarn {

class UserCommonShaderFactory;
class UserTileShaderFactory;

// Error text of a binary-function lookup that found nothing and reported nothing.
inline constexpr const char* kBinaryFunctionLookupErrorMessage = "Internal error looking up binary function";

// Looks pipelines and binary functions up in one archive with the device's factories (not owned).
class ArchivePipelineFactory {
public:
    ArchivePipelineFactory(UserCommonShaderFactory* commonShaderFactory, UserTileShaderFactory* tileShaderFactory,
                           TarnSorrelFamilyArchive_klnnext* archive);
    ~ArchivePipelineFactory();
    ArchivePipelineFactory(const ArchivePipelineFactory&) = delete;
    ArchivePipelineFactory& operator=(const ArchivePipelineFactory&) = delete;

    // The classic binary archive opened on the archive's file, made on first use only (also when several
    // threads ask at once); nil when the device could not make it.
    TarnSorrelFamilyBinaryArchive* getOrCreateBinaryArchive();

    // A render, mesh render or tile render pipeline state taken from the archive; nil without an error
    // for a descriptor of another kind. The reflection is the classic road's.
    Ref<KLNObject> lookupRenderPipeline(const KLN4PipelineDescriptor* descriptor,
                                        const KLN4RenderPipelineDynamicLinkingDescriptor* linking,
                                        Ref<KLNObject>* reflection, Ref<KLNError>* error);
    Ref<KLNObject> lookupComputePipeline(const KLN4ComputePipelineDescriptor* descriptor,
                                         const KLN4PipelineStageDynamicLinkingDescriptor* linking,
                                         Ref<KLNObject>* reflection, Ref<KLNError>* error);
    // A binary function whose compiled code the archive holds; nil with an error when it does not.
    Ref<TarnSorrelFamilyBinaryFunction> lookupBinaryFunction(const KLN4BinaryFunctionDescriptor* descriptor,
                                                             Ref<KLNError>* error);

    UserCommonShaderFactory* const commonShaderFactory;
    UserTileShaderFactory* const tileShaderFactory;
    TarnSorrelFamilyArchive_klnnext* const archive;

private:
    SysOnce _binaryArchiveOnce;
    Ref<TarnSorrelFamilyBinaryArchive> _binaryArchive;
};

}  // namespace Tarn

class TarnSorrelFamilyArchive_klnnext final : public _KLN4Archive {
public:
    static TarnSorrelFamilyArchive_klnnext* alloc() { return new TarnSorrelFamilyArchive_klnnext; }
    // Consumes the allocation's reference: nil for a nil device.
    TarnSorrelFamilyArchive_klnnext* initWithDevice_error(TarnSorrelFamilyDevice* device, Ref<KLNError>* error);
    // Reads the archive's file; on success the archive remembers where it came from.
    bool loadFromURL_error(const std::string& url, Ref<KLNError>* error) override;

    // By name the archive holds nothing: nil, and the error slot is left alone.
    Ref<KLNObject> newComputePipelineStateWithName_error(const std::string&, Ref<KLNError>*) { return nullptr; }
    Ref<KLNObject> newRenderPipelineStateWithName_error(const std::string&, Ref<KLNError>*) { return nullptr; }
    Ref<KLNObject> newComputePipelineStateWithDescriptor_error(const KLN4ComputePipelineDescriptor* descriptor,
                                                               Ref<KLNError>* error);
    Ref<KLNObject> newComputePipelineStateWithDescriptor_dynamicLinkingDescriptor_error(
        const KLN4ComputePipelineDescriptor* descriptor, const KLN4PipelineStageDynamicLinkingDescriptor* linking,
        Ref<KLNError>* error);
    Ref<KLNObject> newRenderPipelineStateWithDescriptor_error(const KLN4PipelineDescriptor* descriptor, Ref<KLNError>* error);
    Ref<KLNObject> newRenderPipelineStateWithDescriptor_dynamicLinkingDescriptor_error(
        const KLN4PipelineDescriptor* descriptor, const KLN4RenderPipelineDynamicLinkingDescriptor* linking,
        Ref<KLNError>* error);
    Ref<TarnSorrelFamilyBinaryFunction> newBinaryFunctionWithDescriptor_error(const KLN4BinaryFunctionDescriptor* descriptor,
                                                                              Ref<KLNError>* error);

    TarnSorrelFamilyDevice* familyDevice() const { return _device.get(); }
    // Empty until a load succeeded.
    const std::string& url() const { return _url; }
    Tarn::ArchivePipelineFactory* archivePipelineFactory() const { return _archive_pipeline_factory.get(); }

private:
    TarnSorrelFamilyArchive_klnnext();
    ~TarnSorrelFamilyArchive_klnnext() override;

    Ref<TarnSorrelFamilyDevice> _device;
    std::string _url;
    std::unique_ptr<Tarn::ArchivePipelineFactory> _archive_pipeline_factory;
};
