// Profile administration: profiles, their services and the services' profile sections, all
// kept in the profile store.

#include <cstring>

#include "platform/messaging/Mapi.h"
#include "platform/messaging/MapiState.h"
#include "platform/messaging/ProfileStore.h"
#include "platform/messaging/PropObject.h"
#include "platform/messaging/RowTable.h"

namespace velmoran::messaging {

namespace {

constexpr std::size_t kMaxProfileName = 256;

struct ServiceType {
    const char* name;
    const char* display;
    bool sealed;  // the provider lets no one else open its profile section
};
// "MSEMS" reaches an Exchange server; "VMLOCAL" is a store on this machine that needs none;
// "VMSEALED" is a local provider that keeps its section to itself, as some providers do.
constexpr ServiceType kServiceTypes[] = {
    {"MSEMS", "Microsoft Exchange Server", false},
    {"VMLOCAL", "Local Folders", false},
    {"VMSEALED", "Sealed Local Folders", true},
};

const ServiceType* FindServiceType(std::string_view name) {
    for (const ServiceType& t : kServiceTypes) {
        if (ProfileNamesEqual(t.name, name)) return &t;
    }
    return nullptr;
}

std::string UidBytes(const MAPIUID& uid) {
    return std::string(reinterpret_cast<const char*>(uid.ab), 16);
}

bool IsStringValue(const Property* p) {
    return p && (PROP_TYPE(p->tag) == PT_STRING8 || PROP_TYPE(p->tag) == PT_UNICODE) &&
           !p->bytes.empty();
}

void SetProperty(PropertyList& props, const Property& value) {
    for (Property& p : props) {
        if (PROP_ID(p.tag) == PROP_ID(value.tag)) {
            p = value;
            return;
        }
    }
    props.push_back(value);
}

void RemoveProperty(PropertyList& props, ULONG tag) {
    std::erase_if(props, [tag](const Property& p) { return PROP_ID(p.tag) == PROP_ID(tag); });
}

HRESULT ConvertValues(ULONG count, const SPropValue* values, PropertyList& out) {
    out.clear();
    if (count > 0 && !values) return MAPI_E_INVALID_PARAMETER;
    for (ULONG i = 0; i < count; ++i) {
        if (!IsStorableType(PROP_TYPE(values[i].ulPropTag))) return MAPI_E_INVALID_TYPE;
        std::optional<Property> p = FromPropValue(values[i]);
        if (!p) return MAPI_E_INVALID_PARAMETER;
        out.push_back(std::move(*p));
    }
    return S_OK;
}

// A service's profile section: a copy of its values, changed in memory and written back by
// SaveChanges as the list of changes made, so that concurrent writers of other values keep theirs.
class ProfileSection final : public RefCounted<IProfSect> {
public:
    ProfileSection(std::string profile, MAPIUID uid, PropertyList props, bool writable)
        : m_profile(std::move(profile)),
          m_uid(uid),
          m_props(std::move(props)),
          m_writable(writable) {}

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        return QueryThisInterface(riid, ppv, {IID_IMAPIProp, IID_IProfSect});
    }
    HRESULT GetProps(LPSPropTagArray tags, ULONG flags, ULONG* count,
                     LPSPropValue* values) override {
        return GetPropsFrom(m_props, tags, flags, count, values);
    }
    HRESULT SetProps(ULONG cValues, LPSPropValue values, LPSPropProblemArray* problems) override {
        if (problems) *problems = nullptr;
        if (!m_writable) return MAPI_E_NO_ACCESS;
        PropertyList converted;
        const HRESULT hr = ConvertValues(cValues, values, converted);
        if (FAILED(hr)) return hr;
        for (const Property& p : converted) {
            SetProperty(m_props, p);
            m_changes.push_back({false, p});
        }
        return S_OK;
    }
    HRESULT DeleteProps(LPSPropTagArray tags, LPSPropProblemArray* problems) override {
        if (problems) *problems = nullptr;
        if (!m_writable) return MAPI_E_NO_ACCESS;
        if (!tags) return MAPI_E_INVALID_PARAMETER;
        const ULONG* list = tags->aulPropTag;
        for (ULONG i = 0; i < tags->cValues; ++i) {
            RemoveProperty(m_props, list[i]);
            m_changes.push_back({true, Property{list[i], 0, {}}});
        }
        return S_OK;
    }
    HRESULT SaveChanges(ULONG flags) override {
        if (flags &
            ~(KEEP_OPEN_READONLY | KEEP_OPEN_READWRITE | FORCE_SAVE | MAPI_DEFERRED_ERRORS)) {
            return MAPI_E_UNKNOWN_FLAGS;
        }
        if (!m_writable) return MAPI_E_NO_ACCESS;
        if (m_changes.empty()) return S_OK;
        const HRESULT hr = ModifyProfiles([this](ProfileData& data) -> HRESULT {
            StoredProfile* profile = data.Find(m_profile);
            StoredService* service = profile ? profile->FindService(m_uid) : nullptr;
            if (!service) return MAPI_E_OBJECT_DELETED;
            for (const Change& c : m_changes) {
                if (c.remove) {
                    RemoveProperty(service->props, c.value.tag);
                } else {
                    SetProperty(service->props, c.value);
                }
            }
            return S_OK;
        });
        if (SUCCEEDED(hr)) m_changes.clear();
        return hr;
    }

private:
    struct Change {
        bool remove;
        Property value;
    };
    std::string m_profile;
    MAPIUID m_uid;
    PropertyList m_props;
    bool m_writable;
    std::vector<Change> m_changes;
};

class ServiceAdmin final : public RefCounted<IMsgServiceAdmin> {
public:
    explicit ServiceAdmin(std::string profile) : m_profile(std::move(profile)) {}

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        return QueryThisInterface(riid, ppv, {});
    }

    HRESULT GetMsgServiceTable(ULONG ulFlags, LPMAPITABLE* lppTable) override {
        if (!lppTable) return MAPI_E_INVALID_PARAMETER;
        *lppTable = nullptr;
        if (ulFlags & ~MAPI_UNICODE) return MAPI_E_UNKNOWN_FLAGS;
        ProfileData data;
        HRESULT hr = ReadProfiles(data);
        if (FAILED(hr)) return hr;
        StoredProfile* profile = data.Find(m_profile);
        if (!profile) return MAPI_E_NOT_FOUND;
        std::vector<PropertyList> rows;
        for (const StoredService& s : profile->services) {
            rows.push_back({Property::Binary(PR_SERVICE_UID, UidBytes(s.uid)),
                            Property::String(PR_SERVICE_NAME_A, s.type),
                            Property::String(PR_DISPLAY_NAME_A, s.display),
                            Property::Binary(PR_INSTANCE_KEY, UidBytes(s.uid))});
        }
        const ULONG text = (ulFlags & MAPI_UNICODE) ? PT_UNICODE : PT_STRING8;
        *lppTable = new RowTable(std::move(rows),
                                 {PR_SERVICE_UID, CHANGE_PROP_TYPE(PR_SERVICE_NAME_A, text),
                                  CHANGE_PROP_TYPE(PR_DISPLAY_NAME_A, text)});
        return S_OK;
    }

    HRESULT CreateMsgService(const char* lpszService, const char* lpszDisplayName,
                             ULONG_PTR /*ulUIParam*/, ULONG ulFlags) override {
        if (!lpszService) return MAPI_E_INVALID_PARAMETER;
        if (ulFlags & ~(SERVICE_UI_ALWAYS | SERVICE_UI_ALLOWED)) return MAPI_E_UNKNOWN_FLAGS;
        const ServiceType* type = FindServiceType(lpszService);
        if (!type) return MAPI_E_NOT_FOUND;
        const std::string display =
            (lpszDisplayName && *lpszDisplayName) ? lpszDisplayName : type->display;
        return ModifyProfiles([&](ProfileData& data) -> HRESULT {
            StoredProfile* profile = data.Find(m_profile);
            if (!profile) return MAPI_E_NOT_FOUND;
            profile->services.push_back({NewUid(), type->name, display, {}});
            return S_OK;
        });
    }

    HRESULT DeleteMsgService(LPMAPIUID lpUID) override {
        if (!lpUID) return MAPI_E_INVALID_PARAMETER;
        return ModifyProfiles([&](ProfileData& data) -> HRESULT {
            StoredProfile* profile = data.Find(m_profile);
            if (!profile || !profile->FindService(*lpUID)) return MAPI_E_NOT_FOUND;
            std::erase_if(profile->services, [&](const StoredService& s) {
                return std::memcmp(s.uid.ab, lpUID->ab, 16) == 0;
            });
            return S_OK;
        });
    }

    HRESULT ConfigureMsgService(LPMAPIUID lpUID, ULONG_PTR /*ulUIParam*/, ULONG ulFlags,
                                ULONG cValues, LPSPropValue lpProps) override {
        if (!lpUID) return MAPI_E_INVALID_PARAMETER;
        if (ulFlags & ~(SERVICE_UI_ALWAYS | SERVICE_UI_ALLOWED | MAPI_UNICODE))
            return MAPI_E_UNKNOWN_FLAGS;
        // There is no configuration dialog to show.
        if (ulFlags & SERVICE_UI_ALWAYS) return MAPI_E_NO_SUPPORT;
        PropertyList values;
        HRESULT hr = ConvertValues(cValues, lpProps, values);
        if (FAILED(hr)) return hr;
        return ModifyProfiles([&](ProfileData& data) -> HRESULT {
            StoredProfile* profile = data.Find(m_profile);
            StoredService* service = profile ? profile->FindService(*lpUID) : nullptr;
            if (!service) return MAPI_E_NOT_FOUND;
            PropertyList merged = service->props;
            for (const Property& p : values) SetProperty(merged, p);
            if (service->type == "MSEMS" &&
                (!IsStringValue(FindProperty(merged, PR_PROFILE_UNRESOLVED_SERVER)) ||
                 !IsStringValue(FindProperty(merged, PR_PROFILE_UNRESOLVED_NAME)))) {
                return MAPI_E_UNCONFIGURED;
            }
            service->props = std::move(merged);
            return S_OK;
        });
    }

    HRESULT OpenProfileSection(LPMAPIUID lpUID, LPCIID lpInterface, ULONG ulFlags,
                               LPPROFSECT* lppProfSect) override {
        if (!lppProfSect) return MAPI_E_INVALID_PARAMETER;
        *lppProfSect = nullptr;
        if (!lpUID) return MAPI_E_INVALID_PARAMETER;
        if (lpInterface && !(*lpInterface == IID_IProfSect || *lpInterface == IID_IMAPIProp ||
                             *lpInterface == IID_IUnknown)) {
            return MAPI_E_INTERFACE_NOT_SUPPORTED;
        }
        if (ulFlags &
            ~(MAPI_MODIFY | MAPI_FORCE_ACCESS | MAPI_DEFERRED_ERRORS | MAPI_BEST_ACCESS)) {
            return MAPI_E_UNKNOWN_FLAGS;
        }
        ProfileData data;
        HRESULT hr = ReadProfiles(data);
        if (FAILED(hr)) return hr;
        StoredProfile* profile = data.Find(m_profile);
        StoredService* service = profile ? profile->FindService(*lpUID) : nullptr;
        if (!service) return MAPI_E_NOT_FOUND;
        const ServiceType* type = FindServiceType(service->type);
        if (type && type->sealed) return MAPI_E_NO_ACCESS;
        *lppProfSect = new ProfileSection(profile->name, *lpUID, service->props,
                                          (ulFlags & (MAPI_MODIFY | MAPI_BEST_ACCESS)) != 0);
        return S_OK;
    }

private:
    std::string m_profile;
};

class ProfAdmin final : public RefCounted<IProfAdmin> {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        return QueryThisInterface(riid, ppv, {});
    }

    HRESULT GetProfileTable(ULONG ulFlags, LPMAPITABLE* lppTable) override {
        if (!lppTable) return MAPI_E_INVALID_PARAMETER;
        *lppTable = nullptr;
        if (ulFlags & ~MAPI_UNICODE) return MAPI_E_UNKNOWN_FLAGS;
        ProfileData data;
        const HRESULT hr = ReadProfiles(data);
        if (FAILED(hr)) return hr;
        std::vector<PropertyList> rows;
        for (const StoredProfile& p : data.profiles) {
            rows.push_back({Property::String(PR_DISPLAY_NAME_A, p.name),
                            Property::Bool(PR_DEFAULT_PROFILE, false)});
        }
        const ULONG name = (ulFlags & MAPI_UNICODE) ? PR_DISPLAY_NAME_W : PR_DISPLAY_NAME_A;
        *lppTable = new RowTable(std::move(rows), {name, PR_DEFAULT_PROFILE});
        return S_OK;
    }

    // Profiles take no password: one that is passed is neither checked nor kept.
    HRESULT CreateProfile(const char* lpszProfileName, const char* /*lpszPassword*/,
                          ULONG_PTR /*ulUIParam*/, ULONG ulFlags) override {
        if (!lpszProfileName || !*lpszProfileName) return MAPI_E_INVALID_PARAMETER;
        if (std::strlen(lpszProfileName) > kMaxProfileName) return MAPI_E_STRING_TOO_LONG;
        if (ulFlags & ~(MAPI_DIALOG | 0x1u /* default services */)) return MAPI_E_UNKNOWN_FLAGS;
        const std::string name = lpszProfileName;
        return ModifyProfiles([&](ProfileData& data) -> HRESULT {
            if (data.Find(name)) return MAPI_E_COLLISION;
            data.profiles.push_back({name, {}, {}});
            return S_OK;
        });
    }

    HRESULT DeleteProfile(const char* lpszProfileName, ULONG ulFlags) override {
        if (!lpszProfileName) return MAPI_E_INVALID_PARAMETER;
        if (ulFlags != 0) return MAPI_E_UNKNOWN_FLAGS;
        const std::string name = lpszProfileName;
        return ModifyProfiles([&](ProfileData& data) -> HRESULT {
            const auto before = data.profiles.size();
            std::erase_if(data.profiles,
                          [&](const StoredProfile& p) { return ProfileNamesEqual(p.name, name); });
            return data.profiles.size() == before ? MAPI_E_NOT_FOUND : S_OK;
        });
    }

    HRESULT AdminServices(const char* lpszProfileName, const char* /*lpszPassword*/,
                          ULONG_PTR /*ulUIParam*/, ULONG ulFlags,
                          LPSERVICEADMIN* lppServiceAdmin) override {
        if (!lppServiceAdmin) return MAPI_E_INVALID_PARAMETER;
        *lppServiceAdmin = nullptr;
        if (!lpszProfileName) return MAPI_E_INVALID_PARAMETER;
        if (ulFlags & ~(MAPI_DIALOG | MAPI_UNICODE)) return MAPI_E_UNKNOWN_FLAGS;
        ProfileData data;
        const HRESULT hr = ReadProfiles(data);
        if (FAILED(hr)) return hr;
        StoredProfile* profile = data.Find(lpszProfileName);
        if (!profile) return MAPI_E_NOT_FOUND;
        *lppServiceAdmin = new ServiceAdmin(profile->name);
        return S_OK;
    }
};

}  // namespace

HRESULT GetPropsFrom(const PropertyList& props, LPSPropTagArray tags, ULONG flags, ULONG* count,
                     LPSPropValue* values) {
    if (!count || !values) return MAPI_E_INVALID_PARAMETER;
    *count = 0;
    *values = nullptr;
    if (flags & ~MAPI_UNICODE) return MAPI_E_UNKNOWN_FLAGS;
    std::vector<ULONG> wanted;
    if (tags) {
        const ULONG* list = tags->aulPropTag;
        wanted.assign(list, list + tags->cValues);
    } else {
        for (const Property& p : props) {
            ULONG tag = p.tag;
            if (PROP_TYPE(tag) == PT_STRING8 || PROP_TYPE(tag) == PT_UNICODE) {
                tag = CHANGE_PROP_TYPE(tag, (flags & MAPI_UNICODE) ? PT_UNICODE : PT_STRING8);
            }
            wanted.push_back(tag);
        }
    }
    const HRESULT hr =
        BuildPropArray(props, wanted.data(), static_cast<ULONG>(wanted.size()), values);
    if (SUCCEEDED(hr)) *count = static_cast<ULONG>(wanted.size());
    return hr;
}

}  // namespace velmoran::messaging

HRESULT MAPIAdminProfiles(ULONG ulFlags, LPPROFADMIN* lppProfAdmin) {
    if (!lppProfAdmin) return MAPI_E_INVALID_PARAMETER;
    *lppProfAdmin = nullptr;
    if (!velmoran::messaging::IsInitialized()) return MAPI_E_NOT_INITIALIZED;
    if (ulFlags & ~MAPI_UNICODE) return MAPI_E_UNKNOWN_FLAGS;
    *lppProfAdmin = new velmoran::messaging::ProfAdmin();
    return S_OK;
}
