#pragma once
// The one home of every secret the program holds: passwords, client secrets, tokens, signed
// assertions, and the request bodies and header lines that carry them. Storage is wiped before
// it goes back to the heap, also when it grows, so no freed block keeps a copy; text is held in
// a vector rather than a std::basic_string because a short string lives inside the object,
// where no allocator sees it.

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmoran {

// Overwrites `size` bytes at `data` with zeros in a way the compiler may not drop.
void WipeMemory(void* data, std::size_t size) noexcept;

// Wipes the characters of an ordinary string that briefly held a secret (a library handed it
// over that way) and empties it.
template <class CharT>
void WipeString(std::basic_string<CharT>& text) noexcept {
    // The whole capacity: an earlier, longer value may still sit past size().
    text.resize(text.capacity());
    WipeMemory(text.data(), text.size() * sizeof(CharT));
    text.clear();
}

// Wipes an ordinary string when the scope ends, whichever way it ends: for a secret a seam hands
// over as a std::basic_string (a window's field).
template <class CharT>
class WipedAtScopeEnd {
public:
    explicit WipedAtScopeEnd(std::basic_string<CharT>& text) noexcept : m_text(text) {}
    ~WipedAtScopeEnd() { WipeString(m_text); }
    WipedAtScopeEnd(const WipedAtScopeEnd&) = delete;
    WipedAtScopeEnd& operator=(const WipedAtScopeEnd&) = delete;

private:
    std::basic_string<CharT>& m_text;
};

template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        WipeMemory(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

template <class CharT>
class BasicSecret {
public:
    using View = std::basic_string_view<CharT>;

    BasicSecret() = default;
    explicit BasicSecret(View text) { Append(text); }
    BasicSecret(const BasicSecret&) = default;
    BasicSecret& operator=(const BasicSecret&) = default;
    BasicSecret(BasicSecret&& other) noexcept : m_chars(std::move(other.m_chars)) {
        other.m_chars.clear();
    }
    BasicSecret& operator=(BasicSecret&& other) noexcept {
        if (this != &other) {
            Clear();
            m_chars = std::move(other.m_chars);
            other.m_chars.clear();
        }
        return *this;
    }
    ~BasicSecret() { Clear(); }

    // Takes the characters of a string a library handed over and wipes that string.
    static BasicSecret Adopt(std::basic_string<CharT>& text) {
        BasicSecret secret{View(text)};
        WipeString(text);
        return secret;
    }

    bool empty() const noexcept { return size() == 0; }
    std::size_t size() const noexcept { return m_chars.empty() ? 0 : m_chars.size() - 1; }
    View view() const noexcept { return View(c_str(), size()); }
    // NUL-terminated, for C interfaces that take a pointer.
    const CharT* c_str() const noexcept {
        static constexpr CharT kEmpty[1] = {};
        return m_chars.empty() ? kEmpty : m_chars.data();
    }
    CharT* data() noexcept { return m_chars.empty() ? nullptr : m_chars.data(); }

    void Append(View text) {
        if (text.empty()) return;
        const std::size_t needed = size() + text.size() + 1;
        // Geometric growth, as a string's, so that appending a character at a time stays linear.
        if (needed > m_chars.capacity()) m_chars.reserve(std::max(needed, 2 * m_chars.capacity()));
        if (!m_chars.empty()) m_chars.pop_back();
        m_chars.insert(m_chars.end(), text.begin(), text.end());
        m_chars.push_back(CharT{});
    }
    void Append(const BasicSecret& other) { Append(other.view()); }
    void push_back(CharT c) { Append(View(&c, 1)); }

    // Grows the storage once, so that appends up to `length` move nothing.
    void Reserve(std::size_t length) { m_chars.reserve(length + 1); }

    void Clear() noexcept {
        WipeMemory(m_chars.data(), m_chars.size() * sizeof(CharT));
        m_chars.clear();
    }

    friend bool operator==(const BasicSecret& a, const BasicSecret& b) noexcept {
        return a.view() == b.view();
    }

private:
    std::vector<CharT, WipingAllocator<CharT>> m_chars;  // with a trailing NUL unless empty
};

using Secret = BasicSecret<char>;          // UTF-8 or bytes
using WideSecret = BasicSecret<char16_t>;  // as typed into the window

// The one way secrets are kept out of a text that goes to the screen, a report or a log (a
// server's words, a library's error): every occurrence of each secret, as typed, percent-encoded
// (either case of hex digits) and form-encoded, becomes kHiddenMarker; so does a base64 run that
// decodes to text holding ":" and a secret (user:password of Basic), and the credential after an
// authentication scheme's name (Basic, Negotiate, NTLM, Bearer) wherever it stands. What is hidden
// is found in the text as given, never in the marker that replaces it, so every input ends in one
// pass over it. Empty secrets are passed over.
inline constexpr std::string_view kHiddenMarker = "(hidden)";
std::string HideSecrets(std::string_view text, std::initializer_list<std::string_view> secrets);

// What a program does before it reads any secret: no core dump (RLIMIT_CORE 0) and not
// dumpable (PR_SET_DUMPABLE 0: no core either, and no other process of the user may attach to it
// or read its memory), freed heap blocks overwritten by glibc (M_PERTURB; those of its
// per-thread cache excepted), and SSLKEYLOGFILE taken out of the environment, so that neither
// libcurl nor the TLS libraries write every session's secrets to a file. False when the kernel
// refused one of the first two; the program goes on.
bool ProtectProcessSecrets();

// The conversions of WideString.h, into wiping storage.
Secret WideToAnsiSecret(std::u16string_view text);
WideSecret AnsiToWideSecret(std::string_view text);

}  // namespace velmoran
