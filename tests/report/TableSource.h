/*
 * Feeds report code from public vectors that a test fills directly, taking both counts from their
 * sizes, so a test can also set up failing headings and rows shorter than the heading list.
 */
#pragma once
// A list held as plain vectors, standing in for a list view.

#include <optional>
#include <string>
#include <vector>

#include "report/ListReport.h"

namespace velmoran::testing {

struct TableSource : ListSource {
    std::vector<std::u16string> headings;
    std::vector<std::vector<std::u16string>> rows;
    // Column indexes whose heading reads as nullopt; such a column still counts in ColumnCount.
    std::vector<int> unreadableHeadings;

    int ColumnCount() const override { return static_cast<int>(headings.size()); }
    std::optional<std::u16string> ColumnHeading(int column) const override {
        for (int bad : unreadableHeadings) {
            if (bad == column) return std::nullopt;
        }
        return headings.at(static_cast<std::size_t>(column));
    }
    int ItemCount() const override { return static_cast<int>(rows.size()); }
    // The view points into rows and is valid until that text changes. A missing cell reads as
    // empty, but an item out of range throws.
    std::u16string_view ItemText(int item, int column) const override {
        const auto& row = rows.at(static_cast<std::size_t>(item));
        return static_cast<std::size_t>(column) < row.size()
                   ? std::u16string_view(row[static_cast<std::size_t>(column)])
                   : std::u16string_view();
    }
};

}  // namespace velmoran::testing
