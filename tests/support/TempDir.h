#pragma once
// A private temporary directory, removed with everything in it when the object goes.

#include <filesystem>
#include <string>

namespace velmoran::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

// The whole content of a file as bytes.
std::string ReadFileBytes(const std::filesystem::path& path);
// Writes `bytes` to a new file.
void WriteFileBytes(const std::filesystem::path& path, const std::string& bytes);

}  // namespace velmoran::testing
