#include "ui/CTavrinDlg.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <system_error>

#include "platform/controls/DialogBuilder.h"
#include "platform/controls/DialogKeys.h"
#include "platform/controls/ListView.h"
#include "platform/controls/TabControl.h"
#include "report/ListReport.h"
#include "report/ReportSave.h"
#include "res/DialogTemplates.h"
#include "res/images/Images.h"
#include "scan/StopFlag.h"
#include "ui/CredentialCheckThread.h"
#include "ui/SystemMenu.h"
#include "ui/UiThread.h"
#include "ui/WorkerThread.h"

using velmoran::controls::GetDlgItem;
using velmoran::controls::ListView;

namespace {

// The tabs' strip above the lists, in pixels; a constant, not measured from the tab control.
constexpr int kTabStripHeight = 20;
// Header texts are read into a buffer of 256 characters.
constexpr qsizetype kMaxHeaderText = 255;

const QString kCrLf = QStringLiteral("\r\n");

// A list view read by the report writer.
class ListViewSource : public ListSource {
public:
    explicit ListViewSource(const ListView* list) : m_list(list) {}
    int ColumnCount() const override { return m_list->GetHeaderItemCount(); }
    std::optional<std::u16string> ColumnHeading(int column) const override {
        if (column < 0 || column >= m_list->GetHeaderItemCount()) {
            return std::nullopt;
        }
        return m_list->GetHeaderItemText(column).toStdU16String();
    }
    int ItemCount() const override { return m_list->GetItemCount(); }
    std::u16string_view ItemText(int item, int column) const override {
        return m_list->GetItemTextView(item, column);
    }

private:
    const ListView* m_list;
};

}  // namespace

CTavrinDlg::CTavrinDlg(Collaborators collaborators, QWidget* parent)
    : QDialog(parent), m_collaborators(std::move(collaborators)), m_dlgProgress(this, this) {
    velmoran::ui::PrepareUiThreadCalls();
    velmoran::controls::BuildDialog(*velmoran::res::FindDialogTemplate(IDD_TAVRIN_DIALOG), this);
    velmoran::controls::IgnoreEnterAndEscape(this);
    m_hIcon = velmoran::LoadAppIcon();
    m_tabLists = GetDlgItem<velmoran::controls::TabControl>(this, IDC_TAB_LISTS);
    m_listOst = GetDlgItem<ListView>(this, IDC_LIST_OST);
    m_listNonOst = GetDlgItem<ListView>(this, IDC_LIST_NONOST);
    m_listErrors = GetDlgItem<ListView>(this, IDC_LIST_ERRORS);

    connect(GetDlgItem<QPushButton>(this, IDC_GENERATE), &QPushButton::clicked, this,
            [this] { OnBnClickedGenerate(); });
    connect(m_tabLists, &velmoran::controls::TabControl::SelChange, this,
            [this] { OnTcnSelchangeTabLists(); });
    connect(GetDlgItem<QPushButton>(this, IDC_VERIFY), &QPushButton::clicked, this,
            [this] { OnBnClickedVerify(); });
    connect(GetDlgItem<QPushButton>(this, IDC_CLEAR), &QPushButton::clicked, this,
            [this] { OnBnClickedClear(); });
    connect(GetDlgItem<QPushButton>(this, IDC_SAVE), &QPushButton::clicked, this,
            [this] { OnSave(); });
    connect(GetDlgItem<QPushButton>(this, IDCANCEL), &QPushButton::clicked, this,
            [this] { reject(); });
    for (ListView* list : {m_listOst, m_listNonOst, m_listErrors}) {
        connect(list, &ListView::RightClicked, this,
                [this, list](const QPoint& globalPos) { OnNMRclickList(list, globalPos); });
    }
    // The window exists from construction here, so it is initialised at once.
    OnInitDialog();
}

CTavrinDlg::~CTavrinDlg() {
    WaitForWorker();
    velmoran::ui::CancelPostedCalls(this);
    // The lists are children, destroyed by the base class after m_imageList is gone; hiding
    // them on the way may lay them out again, which must not reach for the images.
    for (ListView* list : {m_listOst, m_listNonOst, m_listErrors}) {
        list->SetImageList(nullptr, velmoran::controls::LVSIL_SMALL);
    }
}

int CTavrinDlg::DoModal() {
    return exec();
}

bool CTavrinDlg::OnInitDialog() {
    // The window menu, with the About item of string IDS_ABOUTBOX (left out when that string is
    // empty); it opens with Alt+Space and with a right click on the banner.
    m_menuSystem =
        new velmoran::CSystemMenu(this, [this](unsigned int id) { OnSysCommand(id, 0); });
    m_menuSystem->OpenOnRightClick(GetDlgItem(this, IDC_BANNER));

    setWindowIcon(m_hIcon);

    m_tabLists->InsertItem(0, QStringLiteral("OST Users"));
    m_tabLists->InsertItem(1, QStringLiteral("Non-OST Users"));
    m_tabLists->InsertItem(2, QStringLiteral("Errors"));

    const QRect tab = m_tabLists->geometry();
    for (ListView* list : {m_listOst, m_listNonOst, m_listErrors}) {
        list->setGeometry(tab.left(), tab.top() + kTabStripHeight, tab.width(),
                          tab.height() - kTabStripHeight);
    }
    m_listOst->show();

    m_menuList.LoadMenu(IDR_LSTMENU);

    m_imageList.Create(velmoran::LoadBitmapResource(IDB_LISTIMAGE), 16, 1, Qt::white);
    for (ListView* list : {m_listOst, m_listNonOst, m_listErrors}) {
        list->SetImageList(&m_imageList, velmoran::controls::LVSIL_SMALL);
    }

    for (int id : {IDC_EDIT_SERVER, IDC_EDIT_USER, IDC_EDIT_PASSWORD}) {
        GetDlgItem<QLineEdit>(this, id)->clear();
    }
    GetDlgItem<QLineEdit>(this, IDC_EDIT_SERVER)->setFocus();
    return true;
}

void CTavrinDlg::OnSysCommand(unsigned int id, long /*lParam*/) {
    if (velmoran::HandleAboutCommand(id, this)) {
        return;
    }
    if (id == SC_CLOSE) {
        close();
    }
}

void CTavrinDlg::OnTcnSelchangeTabLists() {
    ListView* shown = nullptr;
    switch (m_tabLists->GetCurSel()) {
        case 0:
            shown = m_listOst;
            break;
        case 1:
            shown = m_listNonOst;
            break;
        case 2:
            shown = m_listErrors;
            break;
        default:
            return;
    }
    for (ListView* list : {m_listOst, m_listNonOst, m_listErrors}) {
        if (list != shown) {
            list->hide();
        }
    }
    shown->show();
    shown->viewport()->update();
}

void CTavrinDlg::OnBnClickedVerify() {
    if (m_collaborators.verifyCredentials(*this)) {
        AfxMessageBox(u"Credentials verified.", MB_ICONINFORMATION);
    }
}

void CTavrinDlg::OnBnClickedGenerate() {
    if (!m_collaborators.verifyCredentials(*this)) {
        return;
    }
    if (m_pScanThread != nullptr) {
        // The previous worker may still be releasing its scan after closing the dialog.
        CWaitCursor wait;
        WaitForWorker();
    }
    m_dlgProgress.BeginScan(++m_scanNumber);
    try {
        m_pScanThread = std::make_unique<velmoran::ui::WorkerThread>(
            [this] { m_collaborators.scanThreadProc(this); });
    } catch (const std::system_error&) {
        // Without a worker nothing would ever close the progress dialog.
        AfxMessageBox(u"The scan could not be started.", MB_ICONERROR);
        return;
    }
    m_dlgProgress.DoModal();
}

void CTavrinDlg::OnBnClickedClear() {
    if (ListView* list = SelectedTabList()) {
        list->DeleteAllItems();
    }
}

void CTavrinDlg::OnSave() {
    ListView* list = SelectedTabList();
    if (list == nullptr) {
        return;
    }
    const ListViewSource source(list);
    m_saveReport.Run(source, m_tabLists->GetItemText(m_tabLists->GetCurSel()).toStdU16String());
}

void CTavrinDlg::OnNMRclickList(ListView* list, const QPoint& globalPos) {
    if (list->HitTest(list->viewport()->mapFromGlobal(globalPos)) < 0) {
        return;
    }
    switch (m_menuList.TrackPopupMenu(0, globalPos, list)) {
        case ID_LSTMENU_COPY:
            CopySelectionToClipboard(list);
            break;
        case ID_LSTMENU_REMOVE:
            RemoveSelectedItems(list);
            break;
        default:
            break;
    }
}

void CTavrinDlg::CopySelectionToClipboard(ListView* list) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr) {
        return;
    }
    // The block of the previous copy, while the clipboard still holds it, is reused: a fresh
    // block of many megabytes costs more in first-touch page faults than filling it does.
    QString text;
    if (m_copiedData != nullptr && clipboard->mimeData() == m_copiedData) {
        text = m_copiedData->text();
    }
    clipboard->clear();  // drops the old data, so the block is this function's alone
    m_copiedData = nullptr;
    const std::vector<int> rows = GetSelectedItems(list);
    if (rows.empty()) {
        return;
    }
    text.resize(0);  // keeps the capacity
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i == 0) {
            text += GetHeaderLine(list);
            text += kCrLf;
        }
        AppendItemLine(list, rows[i], text);
        text += kCrLf;
    }
    // QString is UTF-16 text; the clipboard offers it to other programs in their encoding.
    auto* mime = new QMimeData;
    mime->setText(text);
    clipboard->setMimeData(mime);
    m_copiedData = mime;
}

void CTavrinDlg::RemoveSelectedItems(ListView* list) {
    // Every selected row goes and the others keep their order, as removing the first selected
    // row until none is left would do, in one pass.
    list->DeleteItems(GetSelectedItems(list));
}

std::vector<int> CTavrinDlg::GetSelectedItems(const ListView* list) const {
    // The selected rows in ascending order, as walking them with LVNI_SELECTED gives them, in
    // one pass over the selection.
    return list->GetSelectedRows();
}

QString CTavrinDlg::GetHeaderLine(const ListView* list) const {
    QString line;
    const int columns = list->GetHeaderItemCount();
    for (int column = 0; column < columns; ++column) {
        line += list->GetHeaderItemText(column).left(kMaxHeaderText);
        if (column + 1 < columns) {
            line += QString(10, QLatin1Char(' '));
        }
    }
    return line;
}

QString CTavrinDlg::GetItemLine(const ListView* list, int row) const {
    QString line;
    AppendItemLine(list, row, line);
    return line;
}

void CTavrinDlg::AppendItemLine(const ListView* list, int row, QString& line) const {
    static const QString kCellGap(5, QLatin1Char(' '));
    const int columns = list->GetHeaderItemCount();
    for (int column = 0; column < columns; ++column) {
        const std::u16string_view cell = list->GetItemTextView(row, column);
        line.append(reinterpret_cast<const QChar*>(cell.data()),
                    static_cast<qsizetype>(cell.size()));
        if (column + 1 < columns) {
            line += kCellGap;
        }
    }
}

void CTavrinDlg::reject() {
    // A credential check waiting on a silent server gives up rather than keep the window.
    velmoran::ui::AbandonCredentialCheck();
    // The worker's scan deletes its temporary profile when it ends; the program waits for it.
    WaitForWorker();
    done(IDCANCEL);
}

std::u16string CTavrinDlg::GetDlgItemText(int id) {
    std::u16string text;
    velmoran::ui::RunOnUiThread([&] {
        if (auto* edit = GetDlgItem<QLineEdit>(this, id)) {
            text = edit->text().toStdU16String();
        }
    });
    return text;
}

bool CTavrinDlg::ColumnsAdded() const {
    return m_bColumnsAdded.load();
}

void CTavrinDlg::SetColumnsAdded() {
    m_bColumnsAdded.store(true);
}

void CTavrinDlg::InsertColumn(int listId, const std::u16string& heading, int widthPixels) {
    velmoran::ui::RunOnUiThread([&] {
        if (ListView* list = ListById(listId)) {
            list->InsertColumn(0, QString::fromStdU16String(heading),
                               velmoran::controls::LVCFMT_LEFT, widthPixels);
        }
    });
}

void CTavrinDlg::DeleteAllItems(int listId) {
    velmoran::ui::RunOnUiThread([&] {
        if (ListView* list = ListById(listId)) {
            list->DeleteAllItems();
        }
    });
}

void CTavrinDlg::InsertItems(int listId, const std::vector<std::u16string>& entries) {
    velmoran::ui::RunOnUiThread([&] {
        if (ListView* list = ListById(listId)) {
            list->InsertItems(entries, 0);
        }
    });
}

void CTavrinDlg::PostCloseToProgress() {
    // Only the current scan's worker runs, so the current number is this worker's.
    const unsigned int scan = m_scanNumber.load();
    velmoran::ui::PostToUiThread(this, [this, scan] { m_dlgProgress.RequestClose(scan); });
}

void CTavrinDlg::OnScanPause() {
    RequestPause();
}

void CTavrinDlg::OnScanResume() {
    RequestResume();
}

void CTavrinDlg::OnScanStop() {
    RequestStop();
    WaitForWorker();
    g_nStop.store(0);
}

ListView* CTavrinDlg::ListById(int listId) const {
    switch (listId) {
        case IDC_LIST_OST:
            return m_listOst;
        case IDC_LIST_NONOST:
            return m_listNonOst;
        case IDC_LIST_ERRORS:
            return m_listErrors;
        default:
            return nullptr;
    }
}

ListView* CTavrinDlg::SelectedTabList() const {
    switch (m_tabLists->GetCurSel()) {
        case 0:
            return m_listOst;
        case 1:
            return m_listNonOst;
        case 2:
            return m_listErrors;
        default:
            return nullptr;
    }
}

void CTavrinDlg::WaitForWorker() {
    if (m_pScanThread != nullptr) {
        m_pScanThread->Wait();
        m_pScanThread.reset();
    }
}
