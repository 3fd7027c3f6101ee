#include "cli/SummaryPage.h"

#include <algorithm>
#include <cstddef>

namespace velmoran::cli {

namespace {

using Json = nlohmann::ordered_json;

// Light by default; the desktop's dark theme and paper each get their own colours.
constexpr const char* kStyle = R"(
:root { color-scheme: light dark; --fg: #1b1b1b; --bg: #ffffff; --muted: #555555;
  --rule: #c8c8c8; --ost: #2f6db5; --nonost: #8a8f98; --errors: #c0392b; --alert: #fbe9e7; }
@media (prefers-color-scheme: dark) {
  :root { --fg: #e8e8e8; --bg: #17191c; --muted: #a8adb4; --rule: #3a3f45; --ost: #6fa8ff;
    --nonost: #9aa0a8; --errors: #ff7b6b; --alert: #3b2220; } }
@media print {
  :root { --fg: #000000; --bg: #ffffff; --muted: #333333; --rule: #999999; --alert: #ffffff; }
  section { break-inside: avoid; } }
body { font-family: sans-serif; color: var(--fg); background: var(--bg); margin: 1.5em;
  max-width: 60em; line-height: 1.4; }
h1 { font-size: 1.4em; } h2 { font-size: 1.15em; margin-top: 1.5em; }
.muted { color: var(--muted); }
.row { white-space: pre-wrap; }
table { border-collapse: collapse; margin: 0.5em 0; }
th, td { border-bottom: 1px solid var(--rule); padding: 0.25em 0.75em; text-align: left;
  vertical-align: top; }
td.count { text-align: right; font-variant-numeric: tabular-nums; }
.alert { background: var(--alert); border-left: 4px solid var(--errors); padding: 0.5em 1em; }
svg text { fill: var(--fg); font-size: 12px; font-family: sans-serif; }
rect.ost { fill: var(--ost); } rect.nonost { fill: var(--nonost); }
rect.errors { fill: var(--errors); }
.key span { display: inline-block; width: 0.8em; height: 0.8em; margin: 0 0.3em 0 1em; }
.key .ost { background: var(--ost); } .key .nonost { background: var(--nonost); }
.key .errors { background: var(--errors); }
@media print { .key span { border: 1px solid #000; } }
)";

constexpr int kLabelWidth = 260;
constexpr int kBarWidth = 420;
constexpr int kRowHeight = 26;

std::string Text(const Json& value) {
    if (value.is_string()) return HtmlEscape(value.get<std::string>());
    if (value.is_number()) return std::to_string(value.get<long long>());
    return "";
}

std::size_t Count(const Json& object, const char* name) {
    return object.contains(name) && object[name].is_number_unsigned()
               ? object[name].get<std::size_t>()
               : 0;
}

void Totals(const Json& s, std::string& out) {
    out += "<section id=\"totals\"><h2>Totals</h2><table>";
    const std::pair<const char*, const char*> rows[] = {{"mailboxesListed", "Mailboxes listed"},
                                                        {"mailboxesExamined", "Mailboxes examined"},
                                                        {"ostUsers", "OST users"},
                                                        {"nonOstUsers", "Non-OST users"},
                                                        {"errors", "Errors"}};
    for (const auto& [field, label] : rows) {
        if (!s.contains(field)) continue;
        out += "<tr><th>";
        out += label;
        out += "</th><td class=\"count\" id=\"total-";
        out += field;
        out += "\">" + Text(s[field]) + "</td></tr>";
    }
    out += "</table></section>\n";
}

void Rect(std::string& out, const char* kind, std::size_t count, int x, int width, int y,
          const std::string& where) {
    out += "<rect class=\"" + std::string(kind) + "\" data-count=\"" + std::to_string(count) +
           "\" x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" width=\"" +
           std::to_string(width) + "\" height=\"" + std::to_string(kRowHeight - 8) + "\"><title>" +
           where + ": " + std::to_string(count) + " " + kind + "</title></rect>";
}

void Chart(const Json& locations, std::string& out) {
    out +=
        "<section id=\"chart\"><h2>By server and database</h2>"
        "<p class=\"key\"><span class=\"ost\"></span>OST<span class=\"nonost\"></span>"
        "Non-OST<span class=\"errors\"></span>Errors</p>";
    std::size_t most = 1;
    for (const Json& l : locations)
        most = std::max(most, Count(l, "ostUsers") + Count(l, "nonOstUsers") + Count(l, "errors"));
    const int height = kRowHeight * static_cast<int>(locations.size()) + 4;
    out +=
        "<svg xmlns=\"http://www.w3.org/2000/svg\" role=\"img\" aria-label=\"Mailboxes by "
        "server and database\" width=\"" +
        std::to_string(kLabelWidth + kBarWidth + 60) + "\" height=\"" + std::to_string(height) +
        "\">";
    int y = 2;
    for (const Json& l : locations) {
        const std::string where = Text(l["location"]);
        const std::size_t parts[3] = {Count(l, "ostUsers"), Count(l, "nonOstUsers"),
                                      Count(l, "errors")};
        out += "<g class=\"bar\" data-location=\"" + where + "\"><text x=\"0\" y=\"" +
               std::to_string(y + 14) + "\">" + where + "</text>";
        int x = kLabelWidth;
        const char* kinds[3] = {"ost", "nonost", "errors"};
        for (int i = 0; i < 3; ++i) {
            const int width = static_cast<int>(parts[i] * kBarWidth / most);
            Rect(out, kinds[i], parts[i], x, width, y, where);
            x += width;
        }
        out += "<text x=\"" + std::to_string(x + 6) + "\" y=\"" + std::to_string(y + 14) + "\">" +
               std::to_string(parts[0] + parts[1] + parts[2]) + "</text></g>";
        y += kRowHeight;
    }
    out += "</svg></section>\n";
}

void Causes(const Json& causes, std::string& out) {
    out += "<section id=\"causes\"><h2>Top error causes</h2>";
    if (causes.empty()) {
        out += "<p>No mailbox failed.</p></section>\n";
        return;
    }
    out += "<table><tr><th>Mailboxes</th><th>Cause</th><th>What to do</th></tr>";
    for (const Json& c : causes) {
        out += "<tr><td class=\"count\">" + Text(c["mailboxes"]) + "</td><td>" + Text(c["cause"]);
        const bool codeUntold =
            c["code"].is_string() &&
            c["cause"].get<std::string>().find(c["code"].get<std::string>()) == std::string::npos;
        if (codeUntold) out += " <span class=\"muted\">" + Text(c["code"]) + "</span>";
        out += "</td><td>" + Text(c["fix"]) + "</td></tr>";
    }
    out += "</table></section>\n";
}

void ErrorRows(const std::vector<MailboxRecord>& records, const Json& server, std::string& out) {
    // Enough to act on; mailboxes.jsonl and errors.csv hold them all.
    constexpr std::size_t kShown = 200;
    std::size_t shown = 0, errors = 0;
    std::string rows;
    for (const MailboxRecord& r : records) {
        if (r.list != "errors") continue;
        ++errors;
        if (shown == kShown) continue;
        ++shown;
        rows += "<tr><td>" + HtmlEscape(r.displayName.empty() ? r.legacyDn : r.displayName) +
                "<br><span class=\"muted row\">" + HtmlEscape(r.row) + "</span></td><td>" +
                HtmlEscape(r.Location(server.is_string() ? server.get<std::string>() : "")) +
                "</td><td>" + HtmlEscape(r.cause.empty() ? r.code : r.cause) + "</td></tr>";
    }
    if (errors == 0) return;
    out +=
        "<section id=\"errors\"><h2>Mailboxes on Errors</h2><table><tr><th>Mailbox</th>"
        "<th>Where</th><th>Cause</th></tr>" +
        rows + "</table>";
    if (shown < errors)
        out += "<p class=\"muted\">" + std::to_string(errors - shown) +
               " more in errors.csv and mailboxes.jsonl.</p>";
    out += "</section>\n";
}

void Changes(const Json& s, const std::vector<MailboxChange>& changes, std::string& out) {
    const Json& counts = s["changes"];
    out += "<section id=\"changes\"><h2>Changes since the run in " + Text(counts["comparedWith"]);
    if (counts["run"].is_object()) out += " (" + Text(counts["run"]["started"]) + ")";
    out += "</h2><table>";
    const std::pair<const char*, const char*> kinds[] = {{"became-ost", "Became OST users"},
                                                         {"stopped-ost", "Stopped being OST users"},
                                                         {"new", "New mailboxes"},
                                                         {"gone", "Gone mailboxes"},
                                                         {"newly-fails", "Newly failing"}};
    for (const auto& [kind, label] : kinds) {
        out += "<tr><th>" + std::string(label) + "</th><td class=\"count\" id=\"change-" + kind +
               "\">" + Text(counts[kind]) + "</td></tr>";
    }
    out += "</table>";
    if (!changes.empty()) {
        out += "<table><tr><th>Change</th><th>Mailbox</th><th>Before</th><th>Now</th></tr>";
        for (const MailboxChange& c : changes) {
            out += "<tr><td>" + HtmlEscape(c.change) + "</td><td>" +
                   HtmlEscape(c.displayName.empty() ? c.legacyDn : c.displayName) +
                   "<br><span class=\"muted\">" + HtmlEscape(c.legacyDn) + "</span></td><td>" +
                   HtmlEscape(c.before) + "</td><td>" + HtmlEscape(c.after) + "</td></tr>";
        }
        out += "</table>";
    }
    out += "</section>\n";
}

void Outcome(const Json& s, std::string& out) {
    out += "<p id=\"outcome\">Outcome: <strong>" + Text(s["outcome"]) + "</strong> (exit status " +
           Text(s["exitStatus"]) + "), started " + Text(s["started"]) + ", ended " +
           Text(s["ended"]) + ".</p>\n";
    if (s["reason"].is_string()) out += "<p class=\"alert\">" + Text(s["reason"]) + "</p>\n";
    for (const Json& line : s["wholeKindFailures"])
        out += "<p class=\"alert whole-kind\">" + Text(line) + "</p>\n";
    const Json& reports = s["reports"];
    if (reports.is_object() && !reports.value("ofThisRun", false)) {
        const Json& run = reports["run"];
        out += "<p class=\"alert\" id=\"reports-of\">This run wrote no lists. ";
        out += run.is_object() ? "The lists in this folder are those of the run started " +
                                     Text(run["started"]) + " and ended " + Text(run["ended"]) +
                                     " (" + Text(run["outcome"]) + ")."
                               : std::string(
                                     "No earlier summary in this folder names a run "
                                     "whose lists are here.");
        out += "</p>\n";
    }
}

}  // namespace

std::string HtmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string SummaryPage(const Json& s, const std::vector<MailboxRecord>* records,
                        const std::vector<MailboxChange>* changes) {
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"color-scheme\" content=\"light dark\">"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
        "style-src 'unsafe-inline'\"><title>Velmoran scan of " +
        Text(s["server"]) + "</title><style>" + kStyle + "</style></head>\n<body>\n";
    out += "<h1>Velmoran scan of " + Text(s["server"]) + "</h1>\n";
    Outcome(s, out);
    if (s.contains("ostUsers")) {
        Totals(s, out);
        if (s.contains("locations")) Chart(s["locations"], out);
        if (s.contains("causes")) Causes(s["causes"], out);
        if (records) ErrorRows(*records, s["server"], out);
        if (changes && s.contains("changes")) Changes(s, *changes, out);
    }
    out += "<p class=\"muted\">" + Text(s["program"]) + " " + Text(s["version"]) + ", as " +
           Text(s["user"]) + ".</p>\n</body></html>\n";
    return out;
}

}  // namespace velmoran::cli
