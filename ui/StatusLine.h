#pragma once
// The two lines under the lists: how many rows each list holds (and shows, under a filter), and
// what those rows are (a running scan, the scan that listed them, how the last scan ended, and
// why its first mailbox that failed to log in did: often a setting to make).
// Each line has several wordings, the fullest first; the label shows the fullest that fits its
// width, so the line is never cut or wrapped, and the whole text is the label's tooltip
// whenever a shorter wording stands in for it.

#include <QDateTime>
#include <QString>
#include <QStringList>

class QFontMetrics;

namespace velmoran::ui {

struct ListCount {
    const char* name;  // the tab's text
    int shown = 0;
    int total = 0;
};

struct StatusFacts {
    enum class Outcome { None, Completed, Stopped, Failed };

    ListCount lists[3] = {{"OST Users"}, {"Non-OST Users"}, {"Errors"}};
    bool scanning = false;
    Outcome outcome = Outcome::None;  // of the last scan that ended
    QString failedStep;               // where a failed scan ended ("at the logon")
    QDateTime endedAt;                // when the last scan ended
    QDateTime listedAt;               // when the rows were listed; invalid: never
    bool edited = false;              // rows removed or lists cleared since they were listed
    // Why the listing scan's first "  -Login failed." entry failed; empty when none said.
    QString loginFailureCause;
};

// A cause as the status line tells it: what went wrong first, the server's or the mailbox's
// address after it, so that a line cut short still says why.
QString ReasonFirst(const QString& cause);

// Each line's wordings, the fullest first.
QStringList CountWordings(const StatusFacts& facts);
QStringList StateWordings(const StatusFacts& facts);

struct FittedStatus {
    QString text;     // two lines, each no wider than the width
    QString toolTip;  // the fullest wording of both lines when a shorter one is shown; else empty
};

// The fullest wording of each line that `metrics` draws within `width` pixels; the shortest
// wording, cut with an ellipsis, when none fits.
FittedStatus FitStatus(const StatusFacts& facts, const QFontMetrics& metrics, int width);

}  // namespace velmoran::ui
