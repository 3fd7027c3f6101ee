#pragma once
// The report's file: 8-bit text in text mode, where every line feed written becomes CR LF.
// Each UTF-16 code unit is written as one byte of the same value; a unit above U+00FF
// cannot be written. Output is buffered and reaches the disk at the latest on Close.

#include <cstddef>
#include <string>
#include <string_view>

class CReportFile {
public:
    CReportFile() = default;
    ~CReportFile();
    CReportFile(const CReportFile&) = delete;
    CReportFile& operator=(const CReportFile&) = delete;

    // Creates the file anew (an existing one is emptied), for reading and writing, held
    // exclusively while it is open.
    bool Create(const std::string& path);
    bool IsOpen() const { return m_fd >= 0; }
    // Positions at the end of the file. The file only ever grows at its end, so this is
    // where the next write goes anyway.
    bool SeekToEnd();
    // Writes the text; on a code unit above U+00FF nothing of this text is written.
    bool WriteString(std::u16string_view text);
    // Writes out what is buffered and closes; false when the data could not all be written
    // or the close failed. The file is closed either way.
    bool Close();
    // Closes without reporting anything.
    void Abort();

private:
    bool Flush();

    int m_fd = -1;
    std::string m_buffer;
    bool m_failed = false;
};
