/*
 * Gives libcurl allocation callbacks that overwrite a block before it is freed. WipingRealloc
 * releases an outgrown block through WipingFree, so data that moves is wiped at its old place too.
 */
#include "platform/http/WipingMemory.h"

#include <curl/curl.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/com/Secret.h"

namespace velmoran::http {

namespace {

void WipingFree(void* block) {
    if (block == nullptr) return;
    // The usable size can exceed the size asked for, so the slack at the end is wiped as well.
    WipeMemory(block, malloc_usable_size(block));
    std::free(block);
}

// realloc would free the old block unwiped when it moves it: the copy is made here instead.
void* WipingRealloc(void* block, std::size_t size) {
    if (block == nullptr) return std::malloc(size);
    if (size == 0) {
        WipingFree(block);
        return nullptr;
    }
    const std::size_t held = malloc_usable_size(block);
    if (size <= held) return block;
    void* grown = std::malloc(size);
    // As with realloc, a failed growth leaves the old block valid and still the caller's.
    if (grown == nullptr) return nullptr;
    std::memcpy(grown, block, held);
    WipingFree(block);
    return grown;
}

char* WipingStrdup(const char* text) {
    const std::size_t size = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(std::malloc(size));
    if (copy != nullptr) std::memcpy(copy, text, size);
    return copy;
}

std::once_flag g_init;
bool g_ready = false;

}  // namespace

bool InitCurlWithWipingMemory() {
    // A failed first attempt is final: the lambda returns normally, so call_once does not run it
    // again and g_ready stays false.
    std::call_once(g_init, [] {
        g_ready = curl_global_init_mem(CURL_GLOBAL_DEFAULT, std::malloc, WipingFree, WipingRealloc,
                                       WipingStrdup, std::calloc) == CURLE_OK;
    });
    return g_ready;
}

}  // namespace velmoran::http
