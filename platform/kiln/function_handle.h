// The framework's base of function handles: the API function type, name and device of the linked
// function a handle names.
#pragma once

#include <string>

#include "platform/kiln/function.h"
#include "platform/kiln/object.h"

class KLNDevice;

class _KLNFunctionHandle : public KLNObject {
public:
    // Records the function type, the name and the device (not retained: a handle lives no longer than
    // the pipeline that made it, which keeps its device). Returns this, or nullptr with nothing recorded
    // when the name is empty: a handle always names a function, and lookups by name need one.
    _KLNFunctionHandle* initWithFunctionType_name_device(KLNFunctionType functionType, std::string name, KLNDevice* device)
    {
        if (name.empty()) return nullptr;
        _functionType = functionType;
        _name = std::move(name);
        _device = device;
        return this;
    }

    // 0 until the initialiser succeeded.
    KLNFunctionType functionType() const { return _functionType; }
    const std::string& name() const { return _name; }
    KLNDevice* device() const { return _device; }

protected:
    _KLNFunctionHandle() = default;
    ~_KLNFunctionHandle() override = default;

private:
    KLNFunctionType _functionType = static_cast<KLNFunctionType>(0);
    std::string _name;
    KLNDevice* _device = nullptr;
};
