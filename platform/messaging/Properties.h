#pragma once
// Property values as the subsystem keeps them, and their conversion to and from SPropValue.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/messaging/Mapi.h"

namespace velmoran::messaging {

// One stored value. Integers and booleans live in `number`; 8-bit strings, wide strings (as
// UTF-8) and binaries in `bytes`.
struct Property {
    ULONG tag = 0;
    std::int64_t number = 0;
    std::string bytes;

    static Property String(ULONG tag, std::string text) { return {tag, 0, std::move(text)}; }
    static Property Binary(ULONG tag, std::string data) { return {tag, 0, std::move(data)}; }
    static Property Number(ULONG tag, std::int64_t value) { return {tag, value, {}}; }
    static Property Bool(ULONG tag, bool value) { return {tag, value ? 1 : 0, {}}; }
};
using PropertyList = std::vector<Property>;

// Whether values of this type can be kept.
bool IsStorableType(ULONG type);

// The kept form of a caller's value; nullopt for a type that cannot be kept or a value that
// is not well formed (a null string).
std::optional<Property> FromPropValue(const SPropValue& value);

// The value of `wanted` among `props` (same property id; strings answer for either width).
const Property* FindProperty(const PropertyList& props, ULONG wanted);

// Writes `prop` into `out` as `wanted` asks (its id; its type, or the stored type when
// PT_UNSPECIFIED), with string and binary data allocated onto `root`. A missing or mistyped
// value becomes PROP_TAG(PT_ERROR, id) with MAPI_E_NOT_FOUND; answers false then.
bool WritePropValue(const Property* prop, ULONG wanted, SPropValue& out, void* root, HRESULT& hr);

// A MAPIAllocateBuffer array of the values that `tags` ask for, in their order.
// Answers S_OK, MAPI_W_ERRORS_RETURNED when a value was missing, or an allocation failure.
HRESULT BuildPropArray(const PropertyList& props, const ULONG* tags, ULONG count,
                       LPSPropValue* out);

// Property restriction test (RES_PROPERTY with RELOP_EQ).
bool MatchesEquals(const PropertyList& row, const SPropValue& wanted);

std::string ToUtf8(const char16_t* text);

}  // namespace velmoran::messaging
