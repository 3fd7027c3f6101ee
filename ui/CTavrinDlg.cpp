#include "ui/CTavrinDlg.h"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTabBar>
#include <QTimer>
#include <QToolButton>
#include <system_error>

#include "platform/controls/DialogBuilder.h"
#include "platform/controls/DialogKeys.h"
#include "platform/controls/ListView.h"
#include "platform/controls/TabControl.h"
#include "report/ListReport.h"
#include "report/ReportSave.h"
#include "res/DialogTemplates.h"
#include "res/images/Images.h"
#include "scan/ScanProgress.h"
#include "scan/StopFlag.h"
#include "ui/Accessibility.h"
#include "ui/CredentialCheckThread.h"
#include "ui/InputHold.h"
#include "ui/StatusLine.h"
#include "ui/SystemMenu.h"
#include "ui/UiThread.h"
#include "ui/WindowManagerClose.h"
#include "ui/WorkerThread.h"

using velmoran::controls::GetDlgItem;
using velmoran::controls::ListView;

namespace {

// The tabs' strip above the lists, in pixels; a constant, not measured from the tab control.
constexpr int kTabStripHeight = 20;
// Header texts are read into a buffer of 256 characters.
constexpr qsizetype kMaxHeaderText = 255;

// Clipboard text ends its lines as the platform does.
const QString kLineEnd = QStringLiteral("\n");

QString StepName(int step) {
    switch (static_cast<ScanStep>(step)) {
        case ScanStep::NotStarted:
            return QStringLiteral("before it began");
        case ScanStep::DirectorySearch:
            return QStringLiteral("in the directory search");
        case ScanStep::Logon:
            return QStringLiteral("at the logon");
        case ScanStep::Mailboxes:
            return QStringLiteral("examining mailboxes");
        case ScanStep::Finished:
            break;
    }
    return {};
}

// The banner's picture as made, continued to `width`: its right end (ground and waves, right of
// the text) again and again, every other copy mirrored, so that the waves and the gradient run on
// without a seam. Drawing the last column on would turn the waves into straight stripes.
QPixmap WidenedBanner(const QPixmap& art, int width) {
    const int height = art.height();
    const int stripWidth = std::max(1, std::min(140, art.width() / 4));
    const QImage strip = art.copy(art.width() - stripWidth, 0, stripWidth, height).toImage();
    const QImage mirrored = strip.mirrored(true, false);
    QPixmap wide(width, height);
    wide.fill(Qt::transparent);
    QPainter painter(&wide);
    painter.drawPixmap(0, 0, art);
    bool flip = true;
    for (int x = art.width(); x < width; x += stripWidth, flip = !flip) {
        painter.drawImage(x, 0, flip ? mirrored : strip);
    }
    painter.end();
    return wide;
}

// The box that holds up a close request, put in front of the user who asked to close.
void BringModalForward() {
    if (QWidget* modal = QApplication::activeModalWidget()) {
        modal->raise();
        modal->activateWindow();
    }
}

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
    velmoran::ui::InstallAccessibleRoles();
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
        connect(list, &ListView::CopyKeyPressed, this,
                [this, list] { CopySelectionToClipboard(list); });
        connect(list, &ListView::DeleteKeyPressed, this,
                [this, list] { RemoveSelectedItems(list); });
        connect(list, &ListView::MenuKeyPressed, this, [this, list](const QPoint& globalPos) {
            if (list->GetNextItem(-1, velmoran::controls::LVNI_SELECTED) >= 0) {
                TrackListMenu(list, globalPos);
            }
        });
        // A filter change may remove rows in thousands of runs; the line is redrawn once.
        connect(list, &ListView::ShownRowsChanged, this, [this] {
            if (!m_bStatusPending) {
                m_bStatusPending = true;
                QTimer::singleShot(0, this, [this] { UpdateStatus(); });
            }
        });
        // The one column spans the list, so an error's reason at the end of its row shows.
        list->SetFillSingleColumn(true);
    }
    const std::pair<QKeySequence, int> tabKeys[] = {
        {QKeySequence(Qt::CTRL | Qt::Key_Tab), 1},
        {QKeySequence(Qt::CTRL | Qt::Key_PageDown), 1},
        // One sequence for both forms of the key: X11 offers Ctrl+Shift+Tab among its readings of
        // the key (the other, Ctrl+Backtab, is left unbound, or the two would be ambiguous), and
        // Qt tries a Shift+Backtab that matches nothing again as Shift+Tab.
        {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Tab), -1},
        {QKeySequence(Qt::CTRL | Qt::Key_PageUp), -1},
    };
    for (const auto& [keys, step] : tabKeys) {
        auto* shortcut = new QShortcut(keys, this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, [this, step = step] { SwitchTab(step); });
    }
    // The window exists from construction here, so it is initialised at once.
    OnInitDialog();
    CreateFilterAndStatus();
    NameControls();
    RecordLayout();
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
    m_closeFilter = std::make_unique<velmoran::ui::WindowManagerCloseFilter>(this);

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

    m_menuList.LoadMenu(velmoran::res::FindMenuTemplate(IDR_LSTMENU));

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

void CTavrinDlg::CreateFilterAndStatus() {
    const velmoran::controls::DialogUnitMapper mapper;
    // The filter sits left of "Clear" in the row between the credentials and the tabs; the
    // status line under the tabs, left of "Save".
    auto* label = new QLabel(QStringLiteral("&Filter:"), this);
    label->setObjectName(QStringLiteral("labelFilter"));
    label->setGeometry(mapper.MapRect(18, 163, 24, 8));
    m_filter = new QLineEdit(this);
    m_filter->setObjectName(QStringLiteral("filter"));
    m_filter->setClearButtonEnabled(true);
    m_filter->setPlaceholderText(QStringLiteral("Show only rows containing this text"));
    m_filter->setGeometry(mapper.MapRect(44, 161, 174, 14));
    label->setBuddy(m_filter);
    TintFilterPlaceholder();
    connect(m_filter, &QLineEdit::textChanged, this,
            [this](const QString& text) { OnFilterChanged(text); });
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("status"));
    velmoran::ui::MarkAsStatusLine(m_status);
    m_status->setTextFormat(Qt::PlainText);
    // Two lines, each in a wording that fits (UpdateStatus), so nothing wraps.
    m_status->setWordWrap(false);
    m_status->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_status->setGeometry(mapper.MapRect(18, 342, 204, 22));
    label->show();
    m_filter->show();
    m_status->show();

    // Tab order follows the layout: left to right within a row, rows from the top. The tab bar
    // takes the focus too, so the keyboard alone can change the list.
    QTabBar* tabBar = m_tabLists->TabBar();
    tabBar->setFocusPolicy(Qt::StrongFocus);
    QWidget* order[] = {GetDlgItem(this, IDC_EDIT_SERVER),
                        GetDlgItem(this, IDC_EDIT_USER),
                        GetDlgItem(this, IDC_EDIT_PASSWORD),
                        GetDlgItem(this, IDC_VERIFY),
                        m_filter,
                        GetDlgItem(this, IDC_CLEAR),
                        GetDlgItem(this, IDC_GENERATE),
                        tabBar,
                        m_listOst,
                        m_listNonOst,
                        m_listErrors,
                        GetDlgItem(this, IDC_SAVE),
                        GetDlgItem(this, IDCANCEL)};
    for (std::size_t i = 1; i < std::size(order); ++i) {
        QWidget::setTabOrder(order[i - 1], order[i]);
    }
    UpdateStatus();
}

void CTavrinDlg::TintFilterPlaceholder() {
    // Halfway between the text and the field's ground: a palette that leaves the placeholder's
    // colour to Qt (a dark one, say) would otherwise draw it dark on dark.
    QPalette colours = m_filter->palette();
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        const QColor text = colours.color(group, QPalette::Text);
        const QColor base = colours.color(group, QPalette::Base);
        colours.setColor(group, QPalette::PlaceholderText,
                         QColor((text.red() + base.red()) / 2, (text.green() + base.green()) / 2,
                                (text.blue() + base.blue()) / 2));
    }
    m_filter->setPalette(colours);
}

void CTavrinDlg::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() == QEvent::PaletteChange && m_filter != nullptr) TintFilterPlaceholder();
}

void CTavrinDlg::NameControls() {
    // Each field is named by the label in front of it, as a screen reader announces it; the
    // hint under the user name describes that field.
    const std::pair<const char*, int> buddies[] = {{"labelServer", IDC_EDIT_SERVER},
                                                   {"labelUser", IDC_EDIT_USER},
                                                   {"labelPassword", IDC_EDIT_PASSWORD}};
    for (const auto& [labelName, editId] : buddies) {
        if (auto* label = findChild<QLabel*>(QLatin1String(labelName))) {
            label->setBuddy(GetDlgItem(this, editId));
        }
    }
    if (auto* hint = findChild<QLabel*>(QStringLiteral("labelUserHint"))) {
        GetDlgItem(this, IDC_EDIT_USER)->setAccessibleDescription(hint->text());
    }
    // The lists by their tabs.
    ListView* lists[] = {m_listOst, m_listNonOst, m_listErrors};
    for (int tab = 0; tab < 3; ++tab) {
        lists[tab]->setAccessibleName(m_tabLists->GetItemText(tab) + QStringLiteral(" list"));
    }
    m_tabLists->setAccessibleName(QStringLiteral("Lists"));
    if (QWidget* banner = GetDlgItem(this, IDC_BANNER)) {
        banner->setAccessibleName(windowTitle());
    }
    for (QToolButton* button : m_filter->findChildren<QToolButton*>()) {
        button->setAccessibleName(QStringLiteral("Clear the filter"));
    }
}

void CTavrinDlg::RecordLayout() {
    // The window opens at the template's size and may then grow; it shrinks below it only
    // where the screen is lower (FitToScreen).
    m_layoutSize = size();
    setMinimumSize(m_layoutSize);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    setSizeGripEnabled(false);
    setWindowFlag(Qt::WindowMaximizeButtonHint, true);
    if (auto* banner = GetDlgItem<QLabel>(this, IDC_BANNER)) {
        m_bannerArt = banner->pixmap();
    }
    m_layout.clear();
    for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        // The progress dialog and message boxes are windows of their own, placed on the screen.
        if (child->isWindow()) continue;
        m_layout.push_back({child, child->geometry(), AnchorOf(child)});
    }
}

CTavrinDlg::Anchor CTavrinDlg::AnchorOf(const QWidget* child) const {
    if (child == m_tabLists || child == m_listOst || child == m_listNonOst ||
        child == m_listErrors) {
        return Anchor::Grow;
    }
    if (child == GetDlgItem(this, IDC_BANNER) || child == m_filter) {
        return Anchor::GrowWidth;
    }
    if (child == GetDlgItem(this, IDC_CLEAR) || child == GetDlgItem(this, IDC_GENERATE)) {
        return Anchor::Right;
    }
    if (child == m_status) {
        return Anchor::BottomGrowWidth;
    }
    if (child == GetDlgItem(this, IDC_SAVE) || child == GetDlgItem(this, IDCANCEL)) {
        return Anchor::BottomRight;
    }
    // Anything else under the lists keeps its distance from the bottom edge; the credentials
    // group and its fields keep their place.
    return child->geometry().top() > m_tabLists->geometry().bottom() ? Anchor::Bottom
                                                                     : Anchor::Fixed;
}

void CTavrinDlg::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    if (m_layoutSize.isEmpty()) {
        return;
    }
    const int dx = std::max(0, width() - m_layoutSize.width());
    // Lower than the template on a low screen: the lists give up the height.
    const int dy = height() - m_layoutSize.height();
    for (const Placed& placed : m_layout) {
        if (placed.widget == nullptr) {
            continue;
        }
        QRect rect = placed.rect;
        switch (placed.anchor) {
            case Anchor::Fixed:
                break;
            case Anchor::Grow:
                rect.adjust(0, 0, dx, dy);
                break;
            case Anchor::GrowWidth:
                rect.adjust(0, 0, dx, 0);
                break;
            case Anchor::Right:
                rect.translate(dx, 0);
                break;
            case Anchor::Bottom:
                rect.translate(0, dy);
                break;
            case Anchor::BottomGrowWidth:
                rect.translate(0, dy);
                rect.adjust(0, 0, dx, 0);
                break;
            case Anchor::BottomRight:
                rect.translate(dx, dy);
                break;
        }
        placed.widget->setGeometry(rect);
    }
    LayOutBanner();
    // A wider line may take a fuller wording.
    UpdateStatus();
}

void CTavrinDlg::FitToScreen() {
    const QScreen* shownOn = screen();
    if (shownOn == nullptr || m_layoutSize.isEmpty()) return;
    // The window manager's frame, once the window has one, counts against the screen too.
    const int frame = isVisible() ? std::max(0, frameGeometry().height() - height()) : 0;
    const int room = shownOn->availableGeometry().height() - frame;
    // The lists keep at least half their height: below that the window is of no use.
    int lowest = m_layoutSize.height();
    for (const Placed& placed : m_layout) {
        if (placed.widget == m_listOst) {
            lowest = m_layoutSize.height() - placed.rect.height() / 2;
        }
    }
    const int minimumHeight = std::clamp(room, lowest, m_layoutSize.height());
    if (minimumHeight == minimumSize().height()) return;
    setMinimumSize(m_layoutSize.width(), minimumHeight);
    if (height() > std::max(room, minimumHeight) && !isMaximized() && !isFullScreen()) {
        resize(width(), std::max(room, minimumHeight));
    }
}

void CTavrinDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    FitToScreen();
}

void CTavrinDlg::moveEvent(QMoveEvent* event) {
    QDialog::moveEvent(event);
    // A frame the window manager has just put round the window, or another screen.
    FitToScreen();
}

void CTavrinDlg::LayOutBanner() {
    auto* banner = GetDlgItem<QLabel>(this, IDC_BANNER);
    if (banner == nullptr || m_bannerArt.isNull()) {
        return;
    }
    const int width = banner->width();
    if (width <= m_bannerArt.width()) {
        if (banner->pixmap().cacheKey() != m_bannerArt.cacheKey()) banner->setPixmap(m_bannerArt);
        return;
    }
    banner->setPixmap(WidenedBanner(m_bannerArt, width));
}

void CTavrinDlg::SwitchTab(int step) {
    const int count = m_tabLists->GetItemCount();
    if (count == 0) {
        return;
    }
    const int next = ((m_tabLists->GetCurSel() + step) % count + count) % count;
    // Through the tab bar, so the change notifies as a click does.
    m_tabLists->TabBar()->setCurrentIndex(next);
}

void CTavrinDlg::OnFilterChanged(const QString& text) {
    for (ListView* list : {m_listOst, m_listNonOst, m_listErrors}) {
        list->SetFilterText(text);
    }
    UpdateStatus();
}

velmoran::ui::StatusFacts CTavrinDlg::CurrentStatus() const {
    velmoran::ui::StatusFacts facts;
    const ListView* lists[] = {m_listOst, m_listNonOst, m_listErrors};
    for (int i = 0; i < 3; ++i) {
        facts.lists[i].shown = lists[i]->GetItemCount();
        facts.lists[i].total = lists[i]->TotalItemCount();
    }
    facts.scanning = m_bScanRunning;
    facts.outcome = m_lastOutcome;
    facts.failedStep = StepName(m_lastFailedStep);
    facts.endedAt = m_lastScanEnded;
    facts.listedAt = m_listedAt;
    facts.edited = m_bListsEdited;
    facts.loginFailureCause = m_loginFailureCause;
    return facts;
}

QString CTavrinDlg::StatusText() const {
    const velmoran::ui::StatusFacts facts = CurrentStatus();
    return velmoran::ui::CountWordings(facts).constFirst() + QLatin1Char('\n') +
           velmoran::ui::StateWordings(facts).constFirst();
}

void CTavrinDlg::UpdateStatus() {
    m_bStatusPending = false;
    if (m_status == nullptr) {
        return;
    }
    const velmoran::ui::FittedStatus fitted = velmoran::ui::FitStatus(
        CurrentStatus(), m_status->fontMetrics(), m_status->contentsRect().width());
    if (m_status->text() == fitted.text && m_status->toolTip() == fitted.toolTip) {
        return;
    }
    m_status->setText(fitted.text);
    m_status->setToolTip(fitted.toolTip);
    velmoran::ui::AnnounceStatusLine(m_status);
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

bool CTavrinDlg::CheckCredentials() {
    // A check waiting on a silent server can still be left: "Close" takes its clicks, and
    // ends the check as the window manager's close does.
    const velmoran::ui::InputHold hold(this, GetDlgItem(this, IDCANCEL));
    return m_collaborators.verifyCredentials(*this);
}

void CTavrinDlg::OnBnClickedVerify() {
    const bool passed = CheckCredentials();
    if (FinishPendingClose()) {
        return;
    }
    if (passed) {
        AfxMessageBox(u"Credentials verified.", MB_ICONINFORMATION);
    }
}

void CTavrinDlg::OnBnClickedGenerate() {
    const bool passed = CheckCredentials();
    // A close that came during the check ends the window, and no scan starts.
    if (FinishPendingClose() || !passed) {
        return;
    }
    if (m_pScanThread != nullptr) {
        // The previous worker may still be releasing its scan after closing the dialog.
        CWaitCursor wait;
        WaitForWorker();
    }
    ScanProgressReset();
    m_dlgProgress.BeginScan(++m_scanNumber);
    try {
        m_pScanThread = std::make_unique<velmoran::ui::WorkerThread>(
            [this] { m_collaborators.scanThreadProc(this); });
    } catch (const std::system_error&) {
        // Without a worker nothing would ever close the progress dialog.
        AfxMessageBox(u"The scan could not be started.", MB_ICONERROR);
        return;
    }
    m_bScanRunning = true;
    UpdateStatus();
    m_dlgProgress.DoModal();
    m_bScanRunning = false;

    // The worker lists its results before its close request, and lists nothing when stopped.
    const ScanProgressFigures figures = ScanProgressRead();
    m_lastScanEnded = QDateTime::currentDateTime();
    if (m_listedByScan != m_scanNumber.load()) {
        m_lastOutcome = ScanOutcome::Stopped;
    } else if (figures.step == ScanStep::Finished) {
        m_lastOutcome = ScanOutcome::Completed;
    } else {
        m_lastOutcome = ScanOutcome::Failed;
        m_lastFailedStep = static_cast<int>(figures.step);
    }
    UpdateStatus();
    FinishPendingClose();
}

void CTavrinDlg::OnBnClickedClear() {
    if (ListView* list = SelectedTabList()) {
        m_bListsEdited = m_bListsEdited || list->TotalItemCount() > 0;
        list->DeleteAllItems();
        UpdateStatus();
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
    TrackListMenu(list, globalPos);
}

void CTavrinDlg::TrackListMenu(ListView* list, const QPoint& globalPos) {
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
            text += kLineEnd;
        }
        AppendItemLine(list, rows[i], text);
        text += kLineEnd;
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
    const std::vector<int> rows = GetSelectedItems(list);
    m_bListsEdited = m_bListsEdited || !rows.empty();
    list->DeleteItems(rows);
    UpdateStatus();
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
    if (m_bScanRunning) {
        // A close request while the progress dialog is up: stop the scan as "Stop" does; the
        // window closes when Generate has seen the scan end.
        m_bClosePending = true;
        const bool boxUp = m_pScanThread != nullptr && m_pScanThread->BlockedOnUiThread();
        if (boxUp || !m_dlgProgress.StopScan()) {
            // The worker's box or dialog is up, and the worker waits for its answer (or the
            // progress dialog has already made way for it): the worker sees the stop once the
            // box has been answered, and ends the dialog as it ends.
            RequestStop();
            BringModalForward();
        }
        return;
    }
    // A credential check waiting on a silent server gives up rather than keep the window; one
    // whose box is up ends once the box is answered, and the window closes then.
    if (!velmoran::ui::AbandonCredentialCheck()) {
        m_bClosePending = true;
        BringModalForward();
        return;
    }
    // The worker's scan deletes its temporary profile when it ends; the program waits for it.
    if (!WaitForWorker()) {
        m_bClosePending = true;
        BringModalForward();
        return;
    }
    m_bClosePending = false;
    done(IDCANCEL);
}

bool CTavrinDlg::FinishPendingClose() {
    if (!m_bClosePending) {
        return false;
    }
    reject();
    return true;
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
            m_listedByScan = m_scanNumber.load();
            m_listedAt = QDateTime::currentDateTime();
            m_bListsEdited = false;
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

void CTavrinDlg::InsertItemsWithCauses(int listId, const std::vector<std::u16string>& entries,
                                       const std::vector<std::u16string>& causes) {
    velmoran::ui::RunOnUiThread([&] {
        if (ListView* list = ListById(listId)) {
            list->InsertItems(entries, causes, 0);
        }
    });
}

void CTavrinDlg::ShowLoginFailureCause(const std::u16string& cause) {
    velmoran::ui::RunOnUiThread([&] { m_loginFailureCause = QString::fromStdU16String(cause); });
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
    // Inside the worker's own box the wait could not end; the worker then lowers the request
    // itself when it ends.
    if (WaitForWorker()) {
        g_nStop.store(0);
    }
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

bool CTavrinDlg::WaitForWorker() {
    if (m_pScanThread == nullptr) {
        return true;
    }
    if (!m_pScanThread->Wait()) {
        return false;
    }
    m_pScanThread.reset();
    return true;
}
