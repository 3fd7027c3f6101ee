#pragma once
// The report's file: 8-bit text in text mode, where every line feed written becomes CR LF.
// The 8-bit code page is UTF-8 (no byte-order mark); only text that cannot be encoded at all
// (a lone surrogate) cannot be written.
//
// A report never destroys the file it replaces: the text goes to a new file beside the target
// (same folder, a name of its own, created exclusively), which is flushed to the disk and takes
// the target's name only once it is complete. Any failure removes the new file and leaves an
// existing one as it was. The new file keeps the replaced file's permissions (and its owner
// where the system allows). A symbolic link is followed: the file it points to is replaced,
// the link stays. A device (/dev/null) is written in place, as nothing there could be kept.

#include <sys/types.h>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

class CReportFile {
public:
    CReportFile() = default;
    ~CReportFile();
    CReportFile(const CReportFile&) = delete;
    CReportFile& operator=(const CReportFile&) = delete;

    // Prepares the report at `path`. Refused: a folder, a pipe or a socket, a file that cannot
    // be written, and a file held by another writer (the target is held exclusively until the
    // report is in place).
    bool Create(const std::string& path);
    bool IsOpen() const { return m_fd >= 0; }
    // Positions at the end of the file. The file only ever grows at its end, so this is
    // where the next write goes anyway.
    bool SeekToEnd();
    // Writes the text in text mode; on a lone surrogate nothing of this text is written.
    bool WriteString(std::u16string_view text);
    // Writes the text with its line feeds as they are: a value whose own line breaks must
    // read back unchanged.
    bool WriteVerbatim(std::u16string_view text);
    // Writes out what is buffered and puts the report in place of the target; false when it
    // could not be (the target is then as it was). After a failed write the new file is
    // removed and Close succeeds: that failure has already been reported.
    bool Close();
    // Closes without reporting anything: a report whose writes all succeeded is put in place,
    // any other is removed.
    void Abort();

    // The system's reason for the last failure ("Permission denied"); empty when none.
    const std::string& FailureReason() const { return m_reason; }

private:
    bool Write(std::u16string_view text, bool textMode);
    bool Flush();
    bool Fail(int error);
    bool Fail(std::string reason);
    bool Commit();
    void Discard();
    void ReleaseTarget();

    int m_fd = -1;
    int m_targetFd = -1;      // the existing target, held locked until the report replaces it
    bool m_inPlace = false;   // a device: written directly, nothing renamed
    std::string m_target;     // the file the report becomes, symbolic links followed
    std::string m_temporary;  // the new file beside it, while it is written
    std::unique_ptr<unsigned char[]> m_buffer;  // what is written and not yet in the file
    std::size_t m_capacity = 0;
    std::size_t m_used = 0;
    bool m_failed = false;
    std::string m_reason;
};
