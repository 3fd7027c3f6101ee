#include "platform/messaging/Properties.h"

#include <cstring>

#include "platform/com/WideString.h"

namespace velmoran::messaging {

namespace {

bool IsStringType(ULONG type) {
    return type == PT_STRING8 || type == PT_UNICODE;
}
bool IsNumberType(ULONG type) {
    return type == PT_I2 || type == PT_LONG || type == PT_BOOLEAN || type == PT_I8;
}

}  // namespace

std::string ToUtf8(const char16_t* text) {
    if (!text) return {};
    return WideToAnsi(std::u16string_view(text));
}

bool IsStorableType(ULONG type) {
    return IsStringType(type) || IsNumberType(type) || type == PT_BINARY;
}

std::optional<Property> FromPropValue(const SPropValue& value) {
    const ULONG tag = value.ulPropTag;
    switch (PROP_TYPE(tag)) {
        case PT_I2:
            return Property::Number(tag, value.Value.i);
        case PT_LONG:
            return Property::Number(tag, value.Value.l);
        case PT_BOOLEAN:
            return Property::Bool(tag, value.Value.b != 0);
        case PT_I8:
            return Property::Number(tag, value.Value.li);
        case PT_STRING8:
            if (!value.Value.lpszA) return std::nullopt;
            return Property::String(tag, value.Value.lpszA);
        case PT_UNICODE:
            if (!value.Value.lpszW) return std::nullopt;
            return Property::String(tag, ToUtf8(value.Value.lpszW));
        case PT_BINARY:
            if (value.Value.bin.cb > 0 && !value.Value.bin.lpb) return std::nullopt;
            return Property::Binary(tag,
                                    std::string(reinterpret_cast<const char*>(value.Value.bin.lpb),
                                                value.Value.bin.cb));
        default:
            return std::nullopt;
    }
}

const Property* FindProperty(const PropertyList& props, ULONG wanted) {
    for (const Property& p : props) {
        if (PROP_ID(p.tag) == PROP_ID(wanted)) return &p;
    }
    return nullptr;
}

bool WritePropValue(const Property* prop, ULONG wanted, SPropValue& out, void* root, HRESULT& hr) {
    hr = S_OK;
    std::memset(&out, 0, sizeof out);
    ULONG type = PROP_TYPE(wanted);
    if (prop && type == PT_UNSPECIFIED) type = PROP_TYPE(prop->tag);
    const ULONG stored = prop ? PROP_TYPE(prop->tag) : PT_UNSPECIFIED;
    const bool fits = prop && (type == stored || (IsStringType(type) && IsStringType(stored)));
    if (!fits) {
        out.ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(wanted));
        out.Value.err = MAPI_E_NOT_FOUND;
        return false;
    }
    out.ulPropTag = PROP_TAG(type, PROP_ID(wanted));
    switch (type) {
        case PT_I2:
            out.Value.i = static_cast<short>(prop->number);
            break;
        case PT_LONG:
            out.Value.l = static_cast<LONG>(prop->number);
            break;
        case PT_BOOLEAN:
            out.Value.b = prop->number ? 1 : 0;
            break;
        case PT_I8:
            out.Value.li = prop->number;
            break;
        case PT_STRING8: {
            void* mem = nullptr;
            hr = MAPIAllocateMore(static_cast<ULONG>(prop->bytes.size() + 1), root, &mem);
            if (FAILED(hr)) return false;
            std::memcpy(mem, prop->bytes.data(), prop->bytes.size());
            out.Value.lpszA = static_cast<char*>(mem);
            break;
        }
        case PT_UNICODE: {
            const std::u16string wide = AnsiToWide(prop->bytes);
            void* mem = nullptr;
            hr = MAPIAllocateMore(static_cast<ULONG>((wide.size() + 1) * sizeof(char16_t)), root,
                                  &mem);
            if (FAILED(hr)) return false;
            std::memcpy(mem, wide.data(), wide.size() * sizeof(char16_t));
            out.Value.lpszW = static_cast<char16_t*>(mem);
            break;
        }
        case PT_BINARY: {
            void* mem = nullptr;
            hr = MAPIAllocateMore(static_cast<ULONG>(prop->bytes.size()), root, &mem);
            if (FAILED(hr)) return false;
            std::memcpy(mem, prop->bytes.data(), prop->bytes.size());
            out.Value.bin.cb = static_cast<ULONG>(prop->bytes.size());
            out.Value.bin.lpb = static_cast<LPBYTE>(mem);
            break;
        }
        default:
            break;
    }
    return true;
}

HRESULT BuildPropArray(const PropertyList& props, const ULONG* tags, ULONG count,
                       LPSPropValue* out) {
    *out = nullptr;
    void* mem = nullptr;
    HRESULT hr =
        MAPIAllocateBuffer(static_cast<ULONG>(sizeof(SPropValue) * (count ? count : 1)), &mem);
    if (FAILED(hr)) return hr;
    auto* values = static_cast<LPSPropValue>(mem);
    bool missing = false;
    for (ULONG i = 0; i < count; ++i) {
        HRESULT one = S_OK;
        if (!WritePropValue(FindProperty(props, tags[i]), tags[i], values[i], mem, one)) {
            if (FAILED(one)) {
                MAPIFreeBuffer(mem);
                return one;
            }
            missing = true;
        }
    }
    *out = values;
    return missing ? MAPI_W_ERRORS_RETURNED : S_OK;
}

bool MatchesEquals(const PropertyList& row, const SPropValue& wanted) {
    const Property* have = FindProperty(row, wanted.ulPropTag);
    if (!have) return false;
    const ULONG type = PROP_TYPE(wanted.ulPropTag);
    const ULONG stored = PROP_TYPE(have->tag);
    if (type != stored && !(IsStringType(type) && IsStringType(stored))) return false;
    const std::optional<Property> other = FromPropValue(wanted);
    if (!other) return false;
    if (type == PT_BOOLEAN) return (have->number != 0) == (other->number != 0);
    if (IsNumberType(type)) return have->number == other->number;
    return have->bytes == other->bytes;
}

}  // namespace velmoran::messaging
