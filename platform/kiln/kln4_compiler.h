// The newer API's compiler object as the framework gives it to a driver: the base class a driver's Kiln4
// compiler derives from, its descriptor, the pipeline data set that records requests, and the compiler
// tasks handed back for asynchronous requests.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kiln/compiler.h"
#include "platform/kiln/device.h"
#include "platform/kiln/object.h"
#include "platform/kiln/property.h"

class _KLN4Compiler;

// Records the requests a compiler served, in order (descriptors retained).
class _KLN4PipelineDataSetSerializer final : public KLNObject {
public:
    void addPipelineWithDescriptor(const KLNObject* descriptor) { add(descriptor, false); }
    void addBinaryFunctionWithDescriptor(const KLNObject* descriptor) { add(descriptor, true); }

    struct Entry {
        Ref<KLNObject> descriptor;
        bool binaryFunction = false;
    };
    std::vector<Entry> entries() const
    {
        std::lock_guard<std::mutex> g(_lock);
        return _entries;
    }

private:
    void add(const KLNObject* descriptor, bool binaryFunction)
    {
        std::lock_guard<std::mutex> g(_lock);
        _entries.push_back({Ref<KLNObject>(const_cast<KLNObject*>(descriptor)), binaryFunction});
    }
    mutable std::mutex _lock;
    std::vector<Entry> _entries;
};

class KLN4CompilerDescriptor final : public KLNObject {
    KLN_PROPERTY(std::string, label, setLabel, {})
    // Where compiled pipelines and functions are harvested to (null: nowhere).
    KLN_PROPERTY(Ref<KLNBinaryArchive>, destinationBinaryArchive, setDestinationBinaryArchive, nullptr)
    // Records the compiler's requests (null: the compiler makes one of its own).
    KLN_PROPERTY(Ref<_KLN4PipelineDataSetSerializer>, pipelineDataSetSerializer, setPipelineDataSetSerializer, nullptr)
};

// Status values of a compiler task.
enum KLN4CompilerTaskStatus : int64_t {
    KLN4CompilerTaskStatusNone = 0,
    KLN4CompilerTaskStatusScheduled = 1,
    KLN4CompilerTaskStatusCompiling = 2,
    KLN4CompilerTaskStatusFinished = 3,
};

// A compiler task of one asynchronous request. Tests read what was done to it, in order ("status N",
// "no pending completion handlers"), each with a process-wide sequence number that a handler can compare
// its own `nextEventSequence()` with.
class _KLN4CompilerTask : public KLN4CompilerTask {
public:
    struct Event {
        uint64_t sequence;
        std::string what;
    };

    _KLN4CompilerTask() = default;
    // The compiler is retained.
    _KLN4CompilerTask* initWithCompiler(_KLN4Compiler* compiler);

    _KLN4Compiler* compiler() const { return _compiler.get(); }
    int64_t status() const
    {
        std::lock_guard<std::mutex> g(_lock);
        return _status;
    }
    void setStatus(int64_t status)
    {
        std::lock_guard<std::mutex> g(_lock);
        _status = status;
        _events.push_back({nextEventSequence(), "status " + std::to_string(status)});
    }
    void setHasNoPendingCompletionHandlers()
    {
        std::lock_guard<std::mutex> g(_lock);
        _hasNoPendingCompletionHandlers = true;
        _events.push_back({nextEventSequence(), "no pending completion handlers"});
    }
    bool hasNoPendingCompletionHandlers() const
    {
        std::lock_guard<std::mutex> g(_lock);
        return _hasNoPendingCompletionHandlers;
    }
    std::vector<Event> events() const
    {
        std::lock_guard<std::mutex> g(_lock);
        return _events;
    }
    static uint64_t nextEventSequence()
    {
        static std::atomic<uint64_t> sequence{0};
        return ++sequence;
    }

private:
    mutable std::mutex _lock;
    Ref<_KLN4Compiler> _compiler;
    int64_t _status = KLN4CompilerTaskStatusNone;
    bool _hasNoPendingCompletionHandlers = false;
    std::vector<Event> _events;
};

// The task of a request whose work the framework tracks with a dispatch group (dynamic libraries).
class _KLN4DispatchGroupCompilerTask final : public _KLN4CompilerTask {};

// The framework's Kiln4 compiler. A driver derives from it; the initialiser keeps the descriptor's
// destination archive and pipeline data set (a new one when the descriptor names none).
class _KLN4Compiler : public KLNObject {
public:
    // Consumes the allocation's reference; null (the object released) without a device.
    _KLN4Compiler* initWithDevice_descriptor(KLNDevice* device, const KLN4CompilerDescriptor* descriptor)
    {
        if (!device) {
            release();
            return nullptr;
        }
        _label = descriptor ? descriptor->label() : std::string();
        _destinationBinaryArchive = descriptor ? descriptor->destinationBinaryArchive() : nullptr;
        _pipelineDataSetSerializer = descriptor ? descriptor->pipelineDataSetSerializer() : nullptr;
        if (!_pipelineDataSetSerializer) _pipelineDataSetSerializer = makeRef<_KLN4PipelineDataSetSerializer>();
        return this;
    }
    const std::string& label() const { return _label; }
    KLNBinaryArchive* destinationBinaryArchive() const { return _destinationBinaryArchive.get(); }
    _KLN4PipelineDataSetSerializer* pipelineDataSetSerializer() const { return _pipelineDataSetSerializer.get(); }

protected:
    _KLN4Compiler() = default;
    ~_KLN4Compiler() override = default;

private:
    std::string _label;
    Ref<KLNBinaryArchive> _destinationBinaryArchive;
    Ref<_KLN4PipelineDataSetSerializer> _pipelineDataSetSerializer;
};

inline _KLN4CompilerTask* _KLN4CompilerTask::initWithCompiler(_KLN4Compiler* compiler)
{
    _compiler = Ref<_KLN4Compiler>(compiler);
    return this;
}
