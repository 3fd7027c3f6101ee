#include "ui/CNewProf.h"

#include <QLineEdit>
#include <QPushButton>

#include "platform/controls/DialogBuilder.h"
#include "platform/controls/DialogKeys.h"
#include "res/DialogTemplates.h"

using velmoran::controls::GetDlgItem;

CNewProf::CNewProf(QWidget* parent) : QDialog(parent) {
    velmoran::controls::BuildDialog(*velmoran::res::FindDialogTemplate(IDD_NEWPROF), this);
    velmoran::controls::IgnoreEnterAndEscape(this);
    setModal(true);
    m_editName = GetDlgItem<QLineEdit>(this, IDC_PROFILE_NAME);
    connect(GetDlgItem<QPushButton>(this, IDOK), &QPushButton::clicked, this, [this] { OnOK(); });
    connect(GetDlgItem<QPushButton>(this, IDCANCEL), &QPushButton::clicked, this,
            [this] { OnCancel(); });
}

int CNewProf::DoModal() {
    DoDataExchange(false);
    m_editName->setFocus();
    return exec();
}

void CNewProf::DoDataExchange(bool saveAndValidate) {
    if (saveAndValidate) {
        m_strName = m_editName->text().toStdU16String();
    } else {
        m_editName->setText(QString::fromStdU16String(m_strName));
    }
}

void CNewProf::OnOK() {
    DoDataExchange(true);
    done(IDOK);
}

void CNewProf::OnCancel() {
    done(IDCANCEL);
}

void CNewProf::reject() {
    OnCancel();
}
