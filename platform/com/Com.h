#pragma once
// The handful of COM conventions that Velmoran's code is written against: result codes,
// interface identifiers and reference-counted interfaces.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <utility>

using HRESULT = std::int32_t;
using ULONG = std::uint32_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using BOOL = int;

constexpr HRESULT MakeHresult(std::uint32_t bits) {
    return static_cast<HRESULT>(bits);
}
constexpr bool SUCCEEDED(HRESULT hr) {
    return hr >= 0;
}
constexpr bool FAILED(HRESULT hr) {
    return hr < 0;
}

// General codes.
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_FAIL = MakeHresult(0x80004005);
constexpr HRESULT E_INVALIDARG = MakeHresult(0x80070057);
constexpr HRESULT E_NOINTERFACE = MakeHresult(0x80004002);
constexpr HRESULT E_POINTER = MakeHresult(0x80004003);
constexpr HRESULT E_NOTIMPL = MakeHresult(0x80004001);
constexpr HRESULT E_OUTOFMEMORY = MakeHresult(0x8007000E);
constexpr HRESULT E_ACCESSDENIED = MakeHresult(0x80070005);
constexpr HRESULT E_UNEXPECTED = MakeHresult(0x8000FFFF);

// Messaging codes.
constexpr HRESULT MAPI_E_CALL_FAILED = E_FAIL;
constexpr HRESULT MAPI_E_NOT_ENOUGH_MEMORY = E_OUTOFMEMORY;
constexpr HRESULT MAPI_E_INVALID_PARAMETER = E_INVALIDARG;
constexpr HRESULT MAPI_E_NO_ACCESS = E_ACCESSDENIED;
constexpr HRESULT MAPI_E_NO_SUPPORT = MakeHresult(0x80040102);
constexpr HRESULT MAPI_E_UNKNOWN_FLAGS = MakeHresult(0x80040106);
constexpr HRESULT MAPI_E_NOT_FOUND = MakeHresult(0x8004010F);
constexpr HRESULT MAPI_E_LOGON_FAILED = MakeHresult(0x80040111);
constexpr HRESULT MAPI_E_CORRUPT_DATA = MakeHresult(0x8004011B);
constexpr HRESULT MAPI_E_NOT_INITIALIZED = MakeHresult(0x80040605);
constexpr HRESULT MAPI_E_COLLISION = MakeHresult(0x80040604);
constexpr HRESULT MAPI_E_INVALID_ENTRYID = MakeHresult(0x80040107);
constexpr HRESULT MAPI_E_NETWORK_ERROR = MakeHresult(0x80040115);
constexpr HRESULT MAPI_E_USER_CANCEL = MakeHresult(0x80040501);
constexpr HRESULT MAPI_W_ERRORS_RETURNED = MakeHresult(0x00040380);

// Directory codes.
constexpr HRESULT S_ADS_NOMORE_ROWS = MakeHresult(0x00005012);
constexpr HRESULT S_ADS_NOMORE_COLUMNS = MakeHresult(0x00005013);
constexpr HRESULT E_ADS_BAD_PATHNAME = MakeHresult(0x80005000);
constexpr HRESULT E_ADS_COLUMN_NOT_SET = MakeHresult(0x80005013);
constexpr HRESULT E_ADS_BAD_PARAMETER = MakeHresult(0x8000500F);
constexpr HRESULT HRESULT_LOGON_FAILURE = MakeHresult(0x8007052E);  // ERROR_LOGON_FAILURE
constexpr HRESULT HRESULT_SERVER_DOWN = MakeHresult(0x8007203A);    // ERROR_DS_SERVER_DOWN
constexpr HRESULT HRESULT_TIMEOUT = MakeHresult(0x800705B4);        // ERROR_TIMEOUT

// Network management codes.
using NET_API_STATUS = DWORD;
constexpr NET_API_STATUS NERR_Success = 0;
constexpr NET_API_STATUS NERR_DCNotFound = 2453;
constexpr NET_API_STATUS ERROR_INVALID_PARAMETER = 87;
constexpr NET_API_STATUS ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr NET_API_STATUS ERROR_NOT_SUPPORTED = 50;
constexpr NET_API_STATUS ERROR_INVALID_DOMAINNAME = 1212;
constexpr NET_API_STATUS ERROR_CANCELLED = 1223;

struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
using IID = GUID;
using REFIID = const IID&;

constexpr bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i]) return false;
    }
    return true;
}

constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID IID_IDirectorySearch = {
    0x109BA8EC, 0x92F0, 0x11D0, {0xA7, 0x90, 0x00, 0xC0, 0x4F, 0xD8, 0xD5, 0xA8}};
constexpr IID IID_IExchangeManageStore = {
    0x559D10B0, 0xA772, 0x11CD, {0x9B, 0xC8, 0x00, 0xAA, 0x00, 0x2F, 0xC4, 0x5A}};

struct IUnknown {
    virtual HRESULT QueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    // Objects die through Release, never through delete on an interface pointer.
    virtual ~IUnknown() = default;
};

// Reference counting for an implementation class; the object starts with one reference,
// which belongs to whoever created it.
template <class Interface>
class RefCounted : public Interface {
public:
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        const ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }

protected:
    RefCounted() = default;

    // QueryInterface of an object that is one interface: itself for IID_IUnknown and for each of
    // `also` (the interfaces `Interface` derives from, and itself), nothing for any other.
    HRESULT QueryThisInterface(REFIID riid, void** ppv, std::initializer_list<IID> also) {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        const bool known =
            riid == IID_IUnknown || std::find(also.begin(), also.end(), riid) != also.end();
        if (!known) return E_NOINTERFACE;
        AddRef();
        *ppv = static_cast<Interface*>(this);
        return S_OK;
    }

private:
    std::atomic<ULONG> m_refs{1};
};

// Holds one reference; for platform code and tests. Velmoran's scan code keeps raw pointers
// and releases them itself, in the order its owners need.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    explicit ComPtr(T* adopted) : m_p(adopted) {}
    ComPtr(const ComPtr& other) : m_p(other.m_p) {
        if (m_p) m_p->AddRef();
    }
    ComPtr(ComPtr&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
    ComPtr& operator=(ComPtr other) noexcept {
        std::swap(m_p, other.m_p);
        return *this;
    }
    ~ComPtr() { Reset(); }

    void Reset() {
        if (T* p = std::exchange(m_p, nullptr)) p->Release();
    }
    T* Get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    T** Put() {
        Reset();
        return &m_p;
    }
    void** PutVoid() { return reinterpret_cast<void**>(Put()); }
    T* Detach() { return std::exchange(m_p, nullptr); }

private:
    T* m_p = nullptr;
};

// Accepted and does nothing: no apartment model exists here.
HRESULT CoInitialize(void* reserved);
