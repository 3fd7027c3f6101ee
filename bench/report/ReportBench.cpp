// Writing a 100,000-row report against writing the same bytes with a plain fwrite loop.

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

}  // namespace

int main() {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / "velmoran-bench-report";
    fs::create_directories(dir);
    const fs::path ours = dir / "ours.csv";
    const fs::path plain = dir / "plain.csv";

    Rows list;
    for (int i = 0; i < 100000; ++i) {
        list.rows.push_back(u"/o=Example/ou=First Administrative Group/cn=Recipients/cn=user" +
                            AnsiToWide(std::to_string(i)));
    }

    const auto writeOurs = [&] { WriteListReport(list, AnsiToWide(ours.string()), FixedTime); };
    writeOurs();

    // The baseline writes exactly the bytes our report holds, one fwrite per line.
    std::vector<std::string> lines;
    {
        std::FILE* in = std::fopen(ours.c_str(), "rb");
        char buffer[4096];
        while (in && std::fgets(buffer, sizeof buffer, in)) lines.emplace_back(buffer);
        if (in) std::fclose(in);
    }
    const auto writePlain = [&] {
        std::FILE* out = std::fopen(plain.c_str(), "wb");
        for (const std::string& line : lines) std::fwrite(line.data(), 1, line.size(), out);
        std::fclose(out);
    };

    // A run takes about 10 ms, so the two take turns many times and each keeps its best:
    // whatever else the machine does then disturbs both alike.
    double oursSeconds = 1e9;
    double plainSeconds = 1e9;
    for (int round = 0; round < 40; ++round) {
        oursSeconds = std::min(oursSeconds, velmoran::bench::BestSeconds(1, writeOurs));
        plainSeconds = std::min(plainSeconds, velmoran::bench::BestSeconds(1, writePlain));
    }

    const bool same = fs::file_size(ours) == fs::file_size(plain);
    fs::remove_all(dir);
    if (!same) {
        std::fprintf(stderr, "baseline wrote a different number of bytes\n");
        return 1;
    }
    std::printf("report_100k: ours %.2f ms, fwrite %.2f ms\n", oursSeconds * 1e3,
                plainSeconds * 1e3);
    velmoran::bench::PrintRatio("report_100k_vs_fwrite", oursSeconds / plainSeconds, 1.5);
    return 0;
}
