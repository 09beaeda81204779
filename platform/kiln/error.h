// Error objects handed to the application: a domain, a code and one description entry.
#pragma once

#include <cstdint>
#include <string>

#include "platform/kiln/object.h"

inline constexpr const char* KLNLocalizedDescriptionKey = "KLNLocalizedDescription";

class KLNError final : public KLNObject {
public:
    KLNError(std::string domain, int64_t code, std::string description)
        : _domain(std::move(domain)), _code(code), _description(std::move(description)) {}

    const std::string& domain() const { return _domain; }
    int64_t code() const { return _code; }
    // The one entry of the error's information dictionary, under KLNLocalizedDescriptionKey.
    const std::string& localizedDescription() const { return _description; }

    static Ref<KLNError> errorWithDomain_code_description(std::string domain, int64_t code, std::string description)
    {
        return makeRef<KLNError>(std::move(domain), code, std::move(description));
    }

private:
    std::string _domain;
    int64_t _code;
    std::string _description;
};

// Stores an error in an optional out-parameter.
inline void KLNSetError(Ref<KLNError>* out, std::string domain, int64_t code, std::string description)
{
    if (out) *out = KLNError::errorWithDomain_code_description(std::move(domain), code, std::move(description));
}
