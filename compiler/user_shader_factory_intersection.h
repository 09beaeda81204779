// Intersection functions in the shader factories: variant sets of binary-linked and KIR-linked
// intersection functions, the pipeline sets a pipeline stage gets from them, and the stage compile that
// carries KIR-linked intersection functions. Include this header where the member templates are used.
//
// Entry points for pipeline creation (compute, render, mesh, tile):
//   - a stage with KIR-linked intersection functions compiles through
//     compileFunctionWithKirLinkedIntersectionFunction_Impl (its driver reply data receives the sets);
//   - createIntersectionPipelineSets(device, sets, linkedFunctions, maxCallDepth, indices) then gives
//     the stage's pipeline sets (binary-linked functions take their program's set).
#pragma once

#include <string>

#include "compiler/user_shader_factory.h"
#include "programs/intersection_pipeline_set.h"
#include "programs/intersection_program_variant.h"

namespace Tarn {

// Where the failure to find the stage function's reply is reported from.
inline constexpr const char* kKirLinkedReportFile = "tarna_user_shader_factory_template";
inline constexpr int kKirLinkedReportLine = 182;
inline constexpr const char* kKirLinkedReportFunction = "compileFunctionWithKirLinkedIntersectionFunction_Impl_block_invoke";

// The array completion of a KIR-linked stage compile: the stage's reply and its intersection sets.
void completeKirLinkedStageCompile(UserShaderFactory& factory, const TKCReplyArray& array,
                                   const CompileFunctionReplyMetadata& metadata, const std::string& functionName,
                                   const UserShaderFactory::DriverRequestDataImpl& driverRequest,
                                   const UserShaderFactory::FunctionCompletion& completion);

template <class Key>
void UserShaderFactory::compileFunctionWithKirLinkedIntersectionFunction_Impl(const Key& key,
                                                                             KLNCompileFunctionRequestData* request,
                                                                             DriverRequestDataImpl driverRequest,
                                                                             FunctionCompletion completion)
{
    const std::string name = request->function() ? request->function()->name() : std::string();
    auto arrayCompletion = [this, name, driverRequest, completion](TKCReplyArray& array,
                                                                   const CompileFunctionReplyMetadata& metadata) {
        completeKirLinkedStageCompile(*this, array, metadata, name, driverRequest, completion);
    };
    if (driverRequest.lookupOnly) {
        lookupFunction<TKCReplyArray>(driverRequest, RequestFunctionIdentity(key, *request),
                                      LookupCompletion<TKCReplyArray>(arrayCompletion));
        return;
    }
    compiler->compileProgram<TKCReplyArray>(key, request, driverRequest.compilerTask.get(),
                                            CompileMetadataCompletion<TKCReplyArray>(arrayCompletion));
}

}  // namespace Tarn
