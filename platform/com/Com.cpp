#include "platform/com/Com.h"

HRESULT CoInitialize(void* /*reserved*/) {
    return S_OK;
}
