// The framework's description of a GPU architecture: the object-file CPU type and subtype of its code
// (with the revision name), and the target-device form that compiled archives carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/kiln/object.h"
#include "platform/kiln/property.h"

// Offers no setters, and the private constructor leaves alloc() followed by an init call as the
// way to make one. The private destructor rules out stack objects and a direct delete from
// outside, so an instance lives by its reference count.
class KLNArchitecture final : public KLNObject {
public:
    static KLNArchitecture* alloc() { return new KLNArchitecture; }
    KLNArchitecture* initWithCPUType_cpuSubtype(uint32_t cpuType, uint32_t cpuSubtype)
    {
        _cpuType = cpuType;
        _cpuSubtype = cpuSubtype;
        return this;
    }
    KLNArchitecture* initWithCPUType_cpuSubtype_revision(uint32_t cpuType, uint32_t cpuSubtype,
                                                         std::optional<std::string> revision)
    {
        // The other init leaves _revision alone, so the value stored here survives the call below;
        // an architecture made through that init directly keeps an empty optional.
        _revision = std::move(revision);
        return initWithCPUType_cpuSubtype(cpuType, cpuSubtype);
    }
    uint32_t cpuType() const { return _cpuType; }
    uint32_t cpuSubtype() const { return _cpuSubtype; }
    const std::optional<std::string>& revision() const { return _revision; }

private:
    KLNArchitecture() = default;
    ~KLNArchitecture() override = default;
    uint32_t _cpuType = 0;
    uint32_t _cpuSubtype = 0;
    std::optional<std::string> _revision;
};

// Unlike KLNArchitecture, its numbers start at 0 and are filled in through setters after alloc().
class KLNTargetDeviceArchitecture final : public KLNObject {
    KLN_PROPERTY(uint32_t, cpuType, setCpuType, 0)
    KLN_PROPERTY(uint32_t, subType, setSubType, 0)
    KLN_PROPERTY(uint32_t, driverVersion, setDriverVersion, 0)
    KLN_PROPERTY(uint32_t, version, setVersion, 0)

public:
    static KLNTargetDeviceArchitecture* alloc() { return new KLNTargetDeviceArchitecture; }

private:
    KLNTargetDeviceArchitecture() = default;
    ~KLNTargetDeviceArchitecture() override = default;
};
