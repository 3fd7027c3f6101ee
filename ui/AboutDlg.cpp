#include "ui/AboutDlg.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPushButton>
#include <string>

#include "platform/controls/DialogBuilder.h"
#include "platform/services/Services.h"
#include "res/DialogTemplates.h"
#include "res/Resource.h"
#include "res/images/Images.h"
#include "ui/Accessibility.h"

namespace {

std::u16string Mailto(std::u16string_view address) {
    return u"mailto:" + std::u16string(address);
}

// Each link shows exactly the address it opens (a mail link without its scheme), whatever
// placeholder the template carries, and fits itself to it.
void ShowAndTarget(CHyperLink& link, std::u16string_view shown, const std::u16string& target) {
    link.setText(QString::fromStdU16String(std::u16string(shown)));
    link.SetTarget(target);
    link.SetUnderlineMode(1);
}

}  // namespace

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
    velmoran::ui::InstallAccessibleRoles();  // the links read as links
    m_bmpBack = velmoran::LoadBitmapResource(IDB_ABOUTBACK);
    // A texture brush repeats the picture over whatever area it fills.
    if (!m_bmpBack.isNull()) m_brushBack = QBrush(m_bmpBack);

    if (const auto* dialogTemplate = velmoran::res::FindDialogTemplate(IDD)) {
        velmoran::controls::BuildDialog(*dialogTemplate, this);
    }
    if (auto* ok = velmoran::controls::GetDlgItem<QPushButton>(this, IDOK)) {
        connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    }
    // A plain dialog as far as keys go: Enter presses OK, its default button, and Escape
    // closes the box.
    OnInitDialog();
}

CAboutDlg::~CAboutDlg() = default;

int CAboutDlg::DoModal() {
    return exec() == QDialog::Accepted ? IDOK : IDCANCEL;
}

void CAboutDlg::DoDataExchange() {
    m_linkSupport.SubclassDlgItem(IDC_LINK_SUPPORT, this);
    m_linkWeb.SubclassDlgItem(IDC_LINK_WEB, this);
    m_linkSales.SubclassDlgItem(IDC_LINK_SALES, this);
    m_textAbout.SubclassDlgItem(IDC_ABOUT_TEXT, this);

    // The template's 25 units hold three lines of the dialog font, and the block has four;
    // it grows downwards to show them all, which still ends above the first link.
    const QRect block = m_textAbout.geometry();
    const int needed =
        QFontMetrics(m_textAbout.font())
            .boundingRect(QRect(0, 0, block.width(), 1 << 16),
                          int(m_textAbout.alignment()) | Qt::TextWordWrap, m_textAbout.text())
            .height();
    if (needed > block.height()) m_textAbout.resize(block.width(), needed);
}

bool CAboutDlg::OnInitDialog() {
    DoDataExchange();
    ShowAndTarget(m_linkWeb, kWebAddress, std::u16string(kWebAddress));
    ShowAndTarget(m_linkSupport, kSupportAddress, Mailto(kSupportAddress));
    ShowAndTarget(m_linkSales, kSalesAddress, Mailto(kSalesAddress));
    return true;
}

void CAboutDlg::paintEvent(QPaintEvent* event) {
    if (m_brushBack.style() == Qt::NoBrush) {
        QDialog::paintEvent(event);
        return;
    }
    QPainter painter(this);
    painter.fillRect(rect(), m_brushBack);
}
