#pragma once
// Shared parts of the property-bearing objects.

#include <vector>

#include "platform/messaging/Mapi.h"
#include "platform/messaging/Properties.h"

namespace velmoran::messaging {

// GetProps over a list of values: the asked tags, or every value when none are asked.
HRESULT GetPropsFrom(const PropertyList& props, LPSPropTagArray tags, ULONG flags, ULONG* count,
                     LPSPropValue* values);

// Objects whose properties the subsystem does not let a caller change.
template <class Interface>
class ReadOnlyProps : public RefCounted<Interface> {
public:
    HRESULT SaveChanges(ULONG) override { return MAPI_E_NO_ACCESS; }
    HRESULT SetProps(ULONG, LPSPropValue, LPSPropProblemArray* problems) override {
        if (problems) *problems = nullptr;
        return MAPI_E_NO_ACCESS;
    }
    HRESULT DeleteProps(LPSPropTagArray, LPSPropProblemArray* problems) override {
        if (problems) *problems = nullptr;
        return MAPI_E_NO_ACCESS;
    }
};

}  // namespace velmoran::messaging
