// Reflection of a render or tile pipeline as the framework builds it from the driver's per-stage reflection
// data: which initialiser made it (vertex and fragment, object / mesh / fragment, or tile), the stages'
// data and linked dynamic libraries, the option word, the driver's flag word, and what the driver sets on
// it afterwards (performance statistics, constant samplers).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/kiln/data.h"
#include "platform/kiln/mutable_dictionary.h"
#include "platform/kiln/object.h"

class KLNDevice;

class KLNRenderPipelineReflection final : public KLNObject {
public:
    enum class Form { VertexFragment, ObjectMeshFragment, Tile };
    using Libraries = std::vector<Ref<KLNObject>>;

    static Ref<KLNRenderPipelineReflection> initWithVertexData_vertexDynamicLibraries_fragmentData_fragmentDynamicLibraries_serializedVertexDescriptor_device_options_flags(
        KLNData* vertexData, Libraries vertexLibraries, KLNData* fragmentData, Libraries fragmentLibraries,
        KLNData* serializedVertexDescriptor, KLNDevice* device, uint64_t options, uint64_t flags)
    {
        auto r = make(Form::VertexFragment, device, options, flags);
        r->_vertexData = Ref<KLNData>(vertexData);
        r->_vertexLibraries = std::move(vertexLibraries);
        r->_fragmentData = Ref<KLNData>(fragmentData);
        r->_fragmentLibraries = std::move(fragmentLibraries);
        r->_serializedVertexDescriptor = Ref<KLNData>(serializedVertexDescriptor);
        return r;
    }
    static Ref<KLNRenderPipelineReflection> initWithObjectData_objectDynamicLibraries_meshData_meshDynamicLibraries_fragmentData_fragmentDynamicLibraries_device_options_flags(
        KLNData* objectData, Libraries objectLibraries, KLNData* meshData, Libraries meshLibraries,
        KLNData* fragmentData, Libraries fragmentLibraries, KLNDevice* device, uint64_t options, uint64_t flags)
    {
        auto r = make(Form::ObjectMeshFragment, device, options, flags);
        r->_objectData = Ref<KLNData>(objectData);
        r->_objectLibraries = std::move(objectLibraries);
        r->_meshData = Ref<KLNData>(meshData);
        r->_meshLibraries = std::move(meshLibraries);
        r->_fragmentData = Ref<KLNData>(fragmentData);
        r->_fragmentLibraries = std::move(fragmentLibraries);
        return r;
    }
    static Ref<KLNRenderPipelineReflection> initWithTileData_tileDynamicLibraries_device_options_flags(
        KLNData* tileData, Libraries tileLibraries, KLNDevice* device, uint64_t options, uint64_t flags)
    {
        auto r = make(Form::Tile, device, options, flags);
        r->_tileData = Ref<KLNData>(tileData);
        r->_tileLibraries = std::move(tileLibraries);
        return r;
    }

    void setPerformanceStatistics(KLNMutableDictionary* statistics)
    {
        _performanceStatistics = Ref<KLNMutableDictionary>(statistics);
    }
    // `count` descriptors of `stride` bytes each (the first 16 bytes of each are the descriptor words).
    void setConstantSamplerDescriptorsFromBitmasks_stride_count(const void* bitmasks, size_t stride, size_t count)
    {
        _constantSamplerDescriptors.clear();
        const auto* bytes = static_cast<const uint8_t*>(bitmasks);
        for (size_t i = 0; bytes && stride >= 16 && i < count; ++i) {
            std::array<uint64_t, 2> words{};
            std::memcpy(words.data(), bytes + i * stride, 16);
            _constantSamplerDescriptors.push_back(words);
        }
    }
    void setConstantSamplerUniqueIdentifiers(std::vector<KLNNumber> identifiers)
    {
        _constantSamplerUniqueIdentifiers = std::move(identifiers);
    }

    Form form() const { return _form; }
    KLNDevice* device() const { return _device; }
    uint64_t options() const { return _options; }
    uint64_t flags() const { return _flags; }
    KLNData* vertexData() const { return _vertexData.get(); }
    KLNData* fragmentData() const { return _fragmentData.get(); }
    KLNData* objectData() const { return _objectData.get(); }
    KLNData* meshData() const { return _meshData.get(); }
    KLNData* tileData() const { return _tileData.get(); }
    KLNData* serializedVertexDescriptor() const { return _serializedVertexDescriptor.get(); }
    const Libraries& vertexLibraries() const { return _vertexLibraries; }
    const Libraries& fragmentLibraries() const { return _fragmentLibraries; }
    const Libraries& objectLibraries() const { return _objectLibraries; }
    const Libraries& meshLibraries() const { return _meshLibraries; }
    const Libraries& tileLibraries() const { return _tileLibraries; }
    KLNMutableDictionary* performanceStatistics() const { return _performanceStatistics.get(); }
    const std::vector<std::array<uint64_t, 2>>& constantSamplerDescriptors() const { return _constantSamplerDescriptors; }
    const std::vector<KLNNumber>& constantSamplerUniqueIdentifiers() const { return _constantSamplerUniqueIdentifiers; }

private:
    static Ref<KLNRenderPipelineReflection> make(Form form, KLNDevice* device, uint64_t options, uint64_t flags)
    {
        auto r = makeRef<KLNRenderPipelineReflection>();
        r->_form = form;
        r->_device = device;
        r->_options = options;
        r->_flags = flags;
        return r;
    }

    Form _form = Form::VertexFragment;
    KLNDevice* _device = nullptr;  // not retained: the reflection never outlives its pipeline's device use
    uint64_t _options = 0;
    uint64_t _flags = 0;
    Ref<KLNData> _vertexData, _fragmentData, _objectData, _meshData, _tileData, _serializedVertexDescriptor;
    Libraries _vertexLibraries, _fragmentLibraries, _objectLibraries, _meshLibraries, _tileLibraries;
    Ref<KLNMutableDictionary> _performanceStatistics;
    std::vector<std::array<uint64_t, 2>> _constantSamplerDescriptors;
    std::vector<KLNNumber> _constantSamplerUniqueIdentifiers;
};
