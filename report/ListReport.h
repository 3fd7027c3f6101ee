#pragma once
// The report of one list view: what the "Save" command writes.

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The column headings and cell texts of one list, in order. The main window's list views are
// one; tests use plain tables.
class ListSource {
public:
    virtual ~ListSource() = default;
    virtual int ColumnCount() const = 0;
    // Nothing when the heading cannot be read.
    virtual std::optional<std::u16string> ColumnHeading(int column) const = 0;
    virtual int ItemCount() const = 0;
    // The whole cell text; valid until the list changes. Empty for a cell that is not there.
    virtual std::u16string_view ItemText(int item, int column) const = 0;
};

// The local time of writing; nothing when it cannot be formed.
using LocalTimeSource = std::function<std::optional<std::tm>()>;
std::optional<std::tm> SystemLocalTime();

// A heading is read into a buffer of 256 characters, so at most 255 of it survive.
constexpr std::size_t kMaxHeadingLength = 255;

// "%d/%m/%Y %H:%M:%S", or empty when no time is given.
std::u16string FormatReportDate(const std::optional<std::tm>& time);

// Writes the list to `path` and shows every failure in a message box, with its cause as the
// secondary text. True when the report is in place; after a failure an existing file of that
// name is as it was.
bool WriteListReport(const ListSource& list, const std::u16string& path,
                     const LocalTimeSource& clock = SystemLocalTime);
