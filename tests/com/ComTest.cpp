#include <gtest/gtest.h>

#include "platform/com/Com.h"

namespace {

struct IThing : IUnknown {
    virtual int Value() = 0;
};

constexpr IID IID_IThing = {0x12345678, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};

class Thing : public RefCounted<IThing> {
public:
    explicit Thing(int* destroyed) : m_destroyed(destroyed) {}
    ~Thing() override { ++*m_destroyed; }
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IThing) {
            AddRef();
            *ppv = static_cast<IThing*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    int Value() override { return 42; }

private:
    int* m_destroyed;
};

TEST(Com, ObjectLivesUntilItsLastReferenceIsReleased) {
    int destroyed = 0;
    IThing* thing = new Thing(&destroyed);
    void* second = nullptr;
    ASSERT_EQ(thing->QueryInterface(IID_IThing, &second), S_OK);
    EXPECT_EQ(thing->Release(), 1u);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(static_cast<IThing*>(second)->Value(), 42);
    EXPECT_EQ(static_cast<IThing*>(second)->Release(), 0u);
    EXPECT_EQ(destroyed, 1);
}

TEST(Com, QueryForUnknownInterfaceClearsTheOutPointer) {
    int destroyed = 0;
    ComPtr<IThing> thing(new Thing(&destroyed));
    void* out = &destroyed;
    EXPECT_EQ(thing->QueryInterface(IID_IDirectorySearch, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    thing.Reset();
    EXPECT_EQ(destroyed, 1);
}

TEST(Com, ComPtrCopiesAddAReferenceAndMovesDoNot) {
    int destroyed = 0;
    ComPtr<IThing> a(new Thing(&destroyed));
    {
        ComPtr<IThing> b = a;
        ComPtr<IThing> c = std::move(b);
        EXPECT_FALSE(b);
        EXPECT_EQ(c->Value(), 42);
    }
    EXPECT_EQ(destroyed, 0);
    a = ComPtr<IThing>();
    EXPECT_EQ(destroyed, 1);
}

TEST(Com, InterfaceIdentifiersHaveTheirRegisteredValues) {
    EXPECT_EQ(IID_IDirectorySearch.Data1, 0x109BA8ECu);
    EXPECT_EQ(IID_IDirectorySearch.Data4[7], 0xA8);
    EXPECT_EQ(IID_IExchangeManageStore.Data1, 0x559D10B0u);
    EXPECT_FALSE(IID_IDirectorySearch == IID_IExchangeManageStore);
}

TEST(Com, FailureCodesAreNegative) {
    for (HRESULT hr : {E_FAIL, E_INVALIDARG, MAPI_E_NOT_FOUND, MAPI_E_UNKNOWN_FLAGS}) {
        EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
    }
    EXPECT_TRUE(SUCCEEDED(S_FALSE));
    EXPECT_TRUE(SUCCEEDED(S_ADS_NOMORE_ROWS));
    EXPECT_EQ(E_INVALIDARG, static_cast<HRESULT>(0x80070057u));
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
}

}  // namespace
