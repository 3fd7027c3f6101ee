// Writing a 100,000-row report against writing the same bytes with a plain fwrite loop: once
// with Latin names and once with names in other scripts, which take two to four bytes each.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "platform/com/WideString.h"
#include "report/ListReport.h"

namespace {

struct Rows : ListSource {
    std::vector<std::u16string> rows;
    int ColumnCount() const override { return 1; }
    std::optional<std::u16string> ColumnHeading(int) const override { return u"ExchangeDN"; }
    int ItemCount() const override { return static_cast<int>(rows.size()); }
    std::u16string_view ItemText(int item, int) const override {
        return rows[static_cast<std::size_t>(item)];
    }
};

std::optional<std::tm> FixedTime() {
    return std::tm{};
}

// Writes `list` as a report and the same bytes with a plain fwrite loop, taking turns, and
// prints the ratio of the two.
bool Measure(const std::filesystem::path& dir, const Rows& list, const std::string& name) {
    namespace fs = std::filesystem;
    const fs::path ours = dir / "ours.csv";
    const fs::path plain = dir / "plain.csv";
    const auto writeOurs = [&] { WriteListReport(list, AnsiToWide(ours.string()), FixedTime); };
    writeOurs();

    // The baseline writes exactly the bytes our report holds, one fwrite per line, and puts them
    // in place as safely as a report is: flushed to the disk in a new file that is then renamed
    // over the old one. The disk's flush costs far more than the writing, and alike for both.
    std::vector<std::string> lines;
    {
        std::FILE* in = std::fopen(ours.c_str(), "rb");
        char buffer[4096];
        while (in && std::fgets(buffer, sizeof buffer, in)) lines.emplace_back(buffer);
        if (in) std::fclose(in);
    }
    const fs::path plainNew = dir / "plain.csv.new";
    const auto writePlain = [&] {
        std::FILE* out = std::fopen(plainNew.c_str(), "wb");
        for (const std::string& line : lines) std::fwrite(line.data(), 1, line.size(), out);
        std::fflush(out);
        ::fsync(::fileno(out));
        std::fclose(out);
        std::rename(plainNew.c_str(), plain.c_str());
    };

    // A run takes about 10 ms, so the two take turns many times and each keeps its best:
    // whatever else the machine does then disturbs both alike.
    double oursSeconds = 1e9;
    double plainSeconds = 1e9;
    for (int round = 0; round < 40; ++round) {
        oursSeconds = std::min(oursSeconds, velmoran::bench::BestSeconds(1, writeOurs));
        plainSeconds = std::min(plainSeconds, velmoran::bench::BestSeconds(1, writePlain));
    }

    if (fs::file_size(ours) != fs::file_size(plain)) {
        std::fprintf(stderr, "%s: baseline wrote a different number of bytes\n", name.c_str());
        return false;
    }
    std::printf("%s: ours %.2f ms, fwrite+fsync+rename %.2f ms (%.1f MB)\n", name.c_str(),
                oursSeconds * 1e3, plainSeconds * 1e3,
                static_cast<double>(fs::file_size(ours)) / 1e6);
    velmoran::bench::PrintRatio(name + "_vs_fwrite", oursSeconds / plainSeconds, 1.5);
    return true;
}

}  // namespace

int main() {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / "velmoran-bench-report";
    fs::create_directories(dir);

    Rows latin;
    for (int i = 0; i < 100000; ++i) {
        latin.rows.push_back(u"/o=Example/ou=First Administrative Group/cn=Recipients/cn=user" +
                             AnsiToWide(std::to_string(i)));
    }
    // Names in Cyrillic, Greek, Polish and Japanese, and one beyond the basic plane, as a
    // multinational organisation's directory holds them.
    static const std::u16string kNames[] = {
        u"\u0418\u0432\u0430\u043D \u041F\u0435\u0442\u0440\u043E\u0432",
        u"\u0393\u03B9\u03CE\u03C1\u03B3\u03BF\u03C2 "
        u"\u03A0\u03B1\u03C0\u03B1\u03B4\u03CC\u03C0\u03BF\u03C5\u03BB\u03BF\u03C2",
        u"\u0141ukasz \u017B\u00F3\u0142kiewski",
        u"\u5C71\u7530\u592A\u90CE",
        u"\u9234\u6728\u82B1\u5B50 \U00020BB7",
    };
    Rows utf8;
    for (int i = 0; i < 100000; ++i) {
        utf8.rows.push_back(
            u"/o=\u041F\u0440\u0438\u043C\u0435\u0440/ou=\u30B5\u30A4\u30C8/cn=Recipients/cn=" +
            kNames[i % std::size(kNames)] + AnsiToWide(std::to_string(i)));
    }

    const bool ok = Measure(dir, latin, "report_100k") && Measure(dir, utf8, "report_100k_utf8");
    fs::remove_all(dir);
    return ok ? 0 : 1;
}
