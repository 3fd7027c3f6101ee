#include "ui/StatusLine.h"

#include <QFontMetrics>
#include <QLocale>

namespace velmoran::ui {
namespace {

QString Count(int number) {
    return QLocale().toString(number);
}

bool AllEmpty(const StatusFacts& facts) {
    for (const ListCount& list : facts.lists) {
        if (list.total > 0) return false;
    }
    return true;
}

// Times only: the line is short, and a scan rarely spans midnight.
QString Time(const QDateTime& at) {
    return at.toString(QStringLiteral("HH:mm:ss"));
}

QString FitLine(const QStringList& wordings, const QFontMetrics& metrics, int width) {
    for (const QString& wording : wordings) {
        if (metrics.horizontalAdvance(wording) <= width) return wording;
    }
    return metrics.elidedText(wordings.constLast(), Qt::ElideRight, width);
}

}  // namespace

QStringList CountWordings(const StatusFacts& facts) {
    // Full: "OST Users: 1 of 3 shown"; then "OST Users: 1 of 3"; then "OST Users 1/3"; then
    // "OST 1/3"; last, under a filter, only what is shown: "Shown: OST 1". The short names are
    // the tabs' without " Users", which the tabs above the line spell out.
    QStringList full, plain, brief, terse, shownOnly;
    bool filtered = false;
    for (const ListCount& list : facts.lists) {
        const QString name = QLatin1String(list.name);
        const QString shortName = QString(name).remove(QStringLiteral(" Users"));
        shownOnly << QStringLiteral("%1 %2").arg(shortName, Count(list.shown));
        if (list.shown == list.total) {
            full << QStringLiteral("%1: %2").arg(name, Count(list.total));
            plain << full.constLast();
            brief << QStringLiteral("%1 %2").arg(name, Count(list.total));
            terse << shownOnly.constLast();
        } else {
            filtered = true;
            terse
                << QStringLiteral("%1 %2/%3").arg(shortName, Count(list.shown), Count(list.total));
            full << QStringLiteral("%1: %2 of %3 shown")
                        .arg(name, Count(list.shown), Count(list.total));
            plain << QStringLiteral("%1: %2 of %3").arg(name, Count(list.shown), Count(list.total));
            brief << QStringLiteral("%1 %2/%3").arg(name, Count(list.shown), Count(list.total));
        }
    }
    const QString gap = QStringLiteral("   ");
    const QString narrowGap = QStringLiteral("  ");
    QStringList wordings{full.join(gap), plain.join(gap), brief.join(narrowGap),
                         terse.join(narrowGap)};
    if (filtered) wordings << QStringLiteral("Shown: ") + shownOnly.join(narrowGap);
    return wordings;
}

namespace {

// The wordings of how the scan ended, without the login failure's cause.
QStringList EndWordings(const StatusFacts& facts) {
    using Outcome = StatusFacts::Outcome;
    if (facts.scanning) return {QStringLiteral("Scanning...")};
    const bool empty = AllEmpty(facts);
    const QString ended = Time(facts.endedAt);
    const QString listed = Time(facts.listedAt);
    switch (facts.outcome) {
        case Outcome::None:
            return {QStringLiteral("No scan has run yet.")};
        case Outcome::Completed:
            if (empty && facts.edited) {
                return {QStringLiteral("The lists were cleared after the scan of %1.").arg(listed),
                        QStringLiteral("Lists cleared after the scan of %1.").arg(listed),
                        QStringLiteral("Lists cleared.")};
            }
            if (empty) {
                return {QStringLiteral("Scan completed at %1; it listed no mailbox.").arg(listed),
                        QStringLiteral("Scan of %1 listed no mailbox.").arg(listed)};
            }
            if (facts.edited) {
                return {
                    QStringLiteral("Scan completed at %1; rows were removed since.").arg(listed),
                    QStringLiteral("Scan of %1, rows removed since.").arg(listed)};
            }
            return {QStringLiteral("Scan completed at %1.").arg(listed)};
        case Outcome::Stopped:
            if (empty) {
                return {QStringLiteral("Scan stopped at %1; the lists are empty.").arg(ended),
                        QStringLiteral("Stopped at %1; lists empty.").arg(ended)};
            }
            if (facts.edited) {
                return {QStringLiteral("Scan stopped at %1; the lists show part of the scan of %2.")
                            .arg(ended, listed),
                        QStringLiteral("Stopped at %1; part of the scan of %2.").arg(ended, listed),
                        QStringLiteral("Stopped at %1; part of %2.").arg(ended, listed)};
            }
            return {
                QStringLiteral("Scan stopped at %1; the lists still show the scan of %2.")
                    .arg(ended, listed),
                QStringLiteral("Stopped at %1; the lists show the scan of %2.").arg(ended, listed),
                QStringLiteral("Stopped at %1; lists from %2.").arg(ended, listed)};
        case Outcome::Failed: {
            const QString failed =
                QStringLiteral("Scan failed %1 (%2)").arg(facts.failedStep, ended);
            if (empty) {
                return {failed + QStringLiteral("; the lists are empty."), failed + u'.'};
            }
            if (facts.edited) {
                return {failed + QStringLiteral("; part of what it found is shown."),
                        failed + u'.'};
            }
            return {failed + QStringLiteral("; the lists show what it found."), failed + u'.'};
        }
    }
    return {QString()};
}

}  // namespace

QString ReasonFirst(const QString& cause) {
    // A transport's cause starts with whom it asked: the address of the server
    // ("https://host/EWS/Exchange.asmx: FindFolder: ErrorAccessDenied ...") or of the mailbox
    // ("user@tenant: Microsoft Graph denied ..."); cut to a line, that leaves only the address.
    const qsizetype end = cause.indexOf(QStringLiteral(": "));
    if (end <= 0 || end + 2 >= cause.size()) return cause;
    const QString whom = cause.left(end);
    const bool address = whom.contains(QStringLiteral("://")) || whom.contains(u'@');
    if (!address || whom.contains(u' ')) return cause;
    return cause.mid(end + 2) + QStringLiteral(" (") + whom + u')';
}

QStringList StateWordings(const StatusFacts& facts) {
    using Outcome = StatusFacts::Outcome;
    QStringList wordings = EndWordings(facts);
    // The cause belongs to the rows the scan that ended just listed; it is long, so it follows
    // every wording (the shortest one cut, the whole as the tooltip) rather than giving way.
    const bool listedNow = facts.outcome == Outcome::Completed || facts.outcome == Outcome::Failed;
    if (facts.scanning || !listedNow || facts.loginFailureCause.isEmpty() ||
        (AllEmpty(facts) && facts.edited)) {
        return wordings;
    }
    for (QString& wording : wordings)
        wording += QStringLiteral(" First login failure: ") + ReasonFirst(facts.loginFailureCause);
    return wordings;
}

FittedStatus FitStatus(const StatusFacts& facts, const QFontMetrics& metrics, int width) {
    const QStringList counts = CountWordings(facts);
    const QStringList state = StateWordings(facts);
    const QString countLine = FitLine(counts, metrics, width);
    const QString stateLine = FitLine(state, metrics, width);
    FittedStatus fitted;
    fitted.text = countLine + u'\n' + stateLine;
    if (countLine != counts.constFirst() || stateLine != state.constFirst()) {
        fitted.toolTip = counts.constFirst() + u'\n' + state.constFirst();
    }
    return fitted;
}

}  // namespace velmoran::ui
