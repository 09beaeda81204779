#pragma once
// The driver's classic binary archive: adding a pipeline records its descriptor in the archive, then
// compiles every stage with the archive as the destination, so that the compiler stores the stage
// binaries in it. No pipeline state is made.
#include <cstdint>

#include "platform/kiln/binary_archive.h"

class KLNComputePipelineDescriptor;
class KLNMeshRenderPipelineDescriptor;
class KLNRenderPipelineDescriptor;
class KLNTileRenderPipelineDescriptor;

class TarnSorrelFamilyBinaryArchive final : public _KLNBinaryArchive {
public:
    static TarnSorrelFamilyBinaryArchive* alloc() { return new TarnSorrelFamilyBinaryArchive; }

    // Each returns YES when every stage compiled into the archive; NO with `*error` (when given) set
    // otherwise. The descriptor is recorded first, also when it then fails. A descriptor without a
    // pipeline script is refused before anything is compiled: its stages would have no archive identity.
    // `options` is the classic pipeline option word the stage compiles get.
    bool addRenderPipelineFunctionsWithDescriptor_options_error(const KLNRenderPipelineDescriptor* descriptor,
                                                                uint64_t options, Ref<KLNError>* error);
    bool addMeshRenderPipelineFunctionsWithDescriptor_options_error(const KLNMeshRenderPipelineDescriptor* descriptor,
                                                                    uint64_t options, Ref<KLNError>* error);
    bool addTileRenderPipelineFunctionsWithDescriptor_options_error(const KLNTileRenderPipelineDescriptor* descriptor,
                                                                    uint64_t options, Ref<KLNError>* error);
    bool addComputePipelineFunctionsWithDescriptor_options_error(const KLNComputePipelineDescriptor* descriptor,
                                                                 uint64_t options, Ref<KLNError>* error);
    bool addRenderPipelineFunctionsWithDescriptor_error(const KLNRenderPipelineDescriptor* descriptor, Ref<KLNError>* error)
    {
        return addRenderPipelineFunctionsWithDescriptor_options_error(descriptor, 0, error);
    }
    bool addTileRenderPipelineFunctionsWithDescriptor_error(const KLNTileRenderPipelineDescriptor* descriptor,
                                                            Ref<KLNError>* error)
    {
        return addTileRenderPipelineFunctionsWithDescriptor_options_error(descriptor, 0, error);
    }
    bool addComputePipelineFunctionsWithDescriptor_error(const KLNComputePipelineDescriptor* descriptor,
                                                         Ref<KLNError>* error)
    {
        return addComputePipelineFunctionsWithDescriptor_options_error(descriptor, 0, error);
    }

private:
    TarnSorrelFamilyBinaryArchive() = default;
    ~TarnSorrelFamilyBinaryArchive() override = default;
};
