// The framework's base of classic compute command encoders: it holds the command buffer the encoder
// encodes into (retained until the base's end of encoding clears it) and answers the memory-barrier
// notifications that the driver's encoder sends itself after a barrier. Its initialiser can fail (the
// framework refuses an encoder); tests make the next initialisations fail and read back the
// notifications.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/kiln/command_queue.h"

class GantryKilnCommandBuffer;

class GantryKilnComputeCommandEncoder : public KLNComputeCommandEncoder {
public:
    // Consumes the allocation's reference: nullptr (the object released) when there is no command
    // buffer or the framework refuses the encoder.
    GantryKilnComputeCommandEncoder* initWithCommandBuffer(GantryKilnCommandBuffer* commandBuffer);
    // The framework's end of encoding: the command buffer is let go.
    void endEncoding() override;
    GantryKilnCommandBuffer* gantryCommandBuffer() const { return _commandBuffer.get(); }
    // The encoder continues on a command buffer (retained); null lets the current one go.
    void setGantryCommandBuffer(GantryKilnCommandBuffer* commandBuffer);

    // What the framework does after a memory barrier: it only counts them (the scope of the last one,
    // and how many resources the resource form named).
    virtual void memoryBarrierNotificationWithScope(uint64_t scope);
    virtual void memoryBarrierNotificationWithResources_count(KLNResource* const* resources, uint64_t count);
    uint32_t barrierNotifications() const { return _barrierNotifications; }
    uint64_t lastNotifiedScope() const { return _lastNotifiedScope; }
    uint64_t lastNotifiedResourceCount() const { return _lastNotifiedResourceCount; }

    // Debug signposts and groups, which the framework keeps for tools: the last signpost and the groups
    // open now, innermost last (a pop without an open group does nothing).
    void insertDebugSignpost(const std::string& string) { _lastDebugSignpost = string; }
    void pushDebugGroup(const std::string& string) { _debugGroups.push_back(string); }
    void popDebugGroup()
    {
        if (!_debugGroups.empty()) _debugGroups.pop_back();
    }
    const std::string& lastDebugSignpost() const { return _lastDebugSignpost; }
    const std::vector<std::string>& debugGroups() const { return _debugGroups; }

    static void failNextInitializationsForTesting(uint32_t count) { failures().store(count); }

protected:
    GantryKilnComputeCommandEncoder() = default;
    ~GantryKilnComputeCommandEncoder() override;

private:
    static std::atomic<uint32_t>& failures();
    Ref<GantryKilnCommandBuffer> _commandBuffer;
    uint32_t _barrierNotifications = 0;
    uint64_t _lastNotifiedScope = 0;
    uint64_t _lastNotifiedResourceCount = 0;
    std::string _lastDebugSignpost;
    std::vector<std::string> _debugGroups;
};
