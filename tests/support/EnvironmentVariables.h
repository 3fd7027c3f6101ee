#pragma once
// Saving and putting back a process environment variable around a test's change of it.

#include <cstdlib>
#include <optional>
#include <string>

namespace velmoran::testing {

// The variable's value, or none when it is not set (which differs from set and empty).
inline std::optional<std::string> GetEnv(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

// Sets the variable back to `value`, or unsets it when there was none.
inline void RestoreEnv(const char* name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

// The variable set to `value` (unset for null) for the object's life, then put back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : m_name(name), m_saved(GetEnv(name)) {
        RestoreEnv(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ~ScopedEnv() { RestoreEnv(m_name.c_str(), m_saved); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_saved;
};

}  // namespace velmoran::testing
