#include "platform/com/Secret.h"

#include <string.h>

namespace velmoran {

void WipeMemory(void* data, std::size_t size) noexcept {
    if (data != nullptr && size != 0) ::explicit_bzero(data, size);
}

}  // namespace velmoran
