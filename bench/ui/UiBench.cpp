// The main window's list views under load, offscreen:
//  - 100,000 scan results shown in the three views through the worker's path (Generate, the
//    worker's blocking calls onto the interface thread, the progress dialog closing), against
//    one reset of a bare list model holding the same rows in one view;
//  - "Copy" of 100,000 selected rows against 10,000;
//  - the filter field over 100,000 rows against a bare QSortFilterProxyModel over the same rows.
#include <QAbstractListModel>
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QTreeView>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "platform/controls/DialogBuilder.h"
#include "platform/controls/ListView.h"
#include "res/Resource.h"
#include "scan/StopFlag.h"
#include "ui/CTavrinDlg.h"

namespace {

using velmoran::bench::BestSeconds;
using velmoran::bench::PrintRatio;
using velmoran::controls::ListView;

std::vector<std::u16string> Entries(int count, const char16_t* suffix) {
    std::vector<std::u16string> rows;
    rows.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        rows.push_back(u"/o=Velmoran/ou=Exchange Administrative Group/cn=Recipients/cn=user" +
                       QString::number(i).toStdU16String() + suffix);
    }
    return rows;
}

struct Results {
    std::vector<std::u16string> ost = Entries(60000, u"");
    std::vector<std::u16string> nonOst = Entries(30000, u"");
    std::vector<std::u16string> errors = Entries(10000, u"  -Login failed.");
};

// What the scan's worker does with the window once a scan has completed.
void ShowResults(CScanWindow* window, const Results& results) {
    if (!window->ColumnsAdded()) {
        window->InsertColumn(IDC_LIST_OST, u"ExchangeDN", 600);
        window->InsertColumn(IDC_LIST_NONOST, u"ExchangeDN", 600);
        window->InsertColumn(IDC_LIST_ERRORS, u"ExchangeDN -Error", 600);
        window->SetColumnsAdded();
    }
    for (int id : {IDC_LIST_OST, IDC_LIST_NONOST, IDC_LIST_ERRORS}) {
        window->DeleteAllItems(id);
    }
    window->InsertItems(IDC_LIST_OST, results.ost);
    window->InsertItems(IDC_LIST_NONOST, results.nonOst);
    window->InsertItems(IDC_LIST_ERRORS, results.errors);
    g_nStop.store(0);
    window->PostCloseToProgress();
}

class BareModel : public QAbstractListModel {
public:
    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || role != Qt::DisplayRole) return {};
        return m_rows[static_cast<std::size_t>(index.row())];
    }
    void Reset(std::vector<QString> rows) {
        beginResetModel();
        m_rows = std::move(rows);
        endResetModel();
    }

private:
    std::vector<QString> m_rows;
};

// Exposes the window's Copy command to the benchmark.
class BenchWindow : public CTavrinDlg {
public:
    using CTavrinDlg::CTavrinDlg;
    void Copy(ListView* list) { CopySelectionToClipboard(list); }
};

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void Settle(QWidget* widget) {
    QCoreApplication::processEvents();
    widget->repaint();
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const Results results;

    BenchWindow window(
        CTavrinDlg::Collaborators{[](CEditFieldReader&) { return true; },
                                  [&results](CScanWindow* w) { ShowResults(w, results); }});
    window.show();
    Settle(&window);
    auto* generate = velmoran::controls::GetDlgItem<QPushButton>(&window, IDC_GENERATE);
    const double shown = BestSeconds(5, [&] {
        generate->click();  // returns once the worker's close request has ended the dialog
        Settle(&window);
    });

    std::vector<std::u16string> all;
    for (const auto* list : {&results.ost, &results.nonOst, &results.errors}) {
        all.insert(all.end(), list->begin(), list->end());
    }
    BareModel bare;
    QTreeView bareView;
    bareView.setUniformRowHeights(true);
    bareView.setRootIsDecorated(false);
    bareView.setModel(&bare);
    bareView.resize(480, 240);
    bareView.show();
    Settle(&bareView);
    const double baseline = BestSeconds(5, [&] {
        std::vector<QString> rows;
        rows.reserve(all.size());
        for (const std::u16string& entry : all) rows.push_back(QString::fromStdU16String(entry));
        bare.Reset(std::move(rows));
        Settle(&bareView);
    });
    std::printf("show 100k results: %.4f s through the worker, %.4f s bare reset\n", shown,
                baseline);
    PrintRatio("ui_show_100k_results_vs_bare_model_reset", shown / baseline, 3.0);

    // Copy: 100,000 selected rows in one list against 10,000 in another, timed in alternation.
    // One copy of 10,000 rows takes a fraction of a millisecond, so the best of a run of them
    // and the best of a later run of the larger copy met different moments of a shared
    // machine; each round here times both sides back to back, and the median of the rounds'
    // ratios leaves out rounds where one side alone was interrupted. The warm-up rounds make
    // the window's reused text block as large as the larger copy, so no timed copy pays for
    // first-touch page faults.
    auto* list = velmoran::controls::GetDlgItem<ListView>(&window, IDC_LIST_OST);
    auto* smallList = velmoran::controls::GetDlgItem<ListView>(&window, IDC_LIST_NONOST);
    for (ListView* l : {list, smallList}) l->DeleteAllItems();
    list->InsertItems(Entries(100000, u""));
    smallList->InsertItems(Entries(10000, u""));
    list->selectAll();
    smallList->selectAll();
    auto copySeconds = [&](ListView* from) {
        const auto start = std::chrono::steady_clock::now();
        window.Copy(from);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    for (int i = 0; i < 3; ++i) {
        copySeconds(list);
        copySeconds(smallList);
    }
    std::vector<double> smallTimes, largeTimes, ratios;
    for (int i = 0; i < 101; ++i) {
        smallTimes.push_back(copySeconds(smallList));
        largeTimes.push_back(copySeconds(list));
        ratios.push_back(largeTimes.back() / smallTimes.back());
    }
    std::printf(
        "copy: %.4f s for 10k rows, %.4f s for 100k rows (medians of %zu rounds, %zu "
        "characters)\n",
        Median(smallTimes), Median(largeTimes), ratios.size(),
        static_cast<std::size_t>(QGuiApplication::clipboard()->text().size()));
    PrintRatio("ui_copy_100k_vs_10k_rows", Median(ratios), 12.0);

    // Filtering: a text that about one row in nine holds, then back to every row.
    // The field filters all three lists; here the other two are empty, so both sides filter the
    // same 100,000 rows.
    const std::vector<std::u16string> filterRows = Entries(100000, u"");
    for (int id : {IDC_LIST_NONOST, IDC_LIST_ERRORS}) {
        velmoran::controls::GetDlgItem<ListView>(&window, id)->DeleteAllItems();
    }
    list->DeleteAllItems();
    list->InsertItems(filterRows);
    auto* filter = window.findChild<QLineEdit*>(QStringLiteral("filter"));
    const QString text = QStringLiteral("USER4");
    const double filtered = BestSeconds(5, [&] {
        filter->setText(text);
        Settle(&window);
        filter->clear();
        Settle(&window);
    });
    std::vector<QString> bareRows;
    bareRows.reserve(filterRows.size());
    for (const std::u16string& entry : filterRows)
        bareRows.push_back(QString::fromStdU16String(entry));
    bare.Reset(std::move(bareRows));
    QSortFilterProxyModel bareProxy;
    bareProxy.setFilterCaseSensitivity(Qt::CaseInsensitive);
    bareProxy.setSourceModel(&bare);
    bareView.setModel(&bareProxy);
    Settle(&bareView);
    const double bareFiltered = BestSeconds(5, [&] {
        bareProxy.setFilterFixedString(text);
        Settle(&bareView);
        bareProxy.setFilterFixedString(QString());
        Settle(&bareView);
    });
    std::printf("filter 100k rows: %.4f s through the filter field, %.4f s bare proxy\n", filtered,
                bareFiltered);
    PrintRatio("ui_filter_100k", filtered / bareFiltered, 1.5);
    return 0;
}
