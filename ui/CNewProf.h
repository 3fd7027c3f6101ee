#pragma once
// The "New Profile" dialog: asks for another name for the temporary mail profile when the
// default one is taken. The name is exchanged with edit 1020; nothing is validated, so an
// empty name is accepted.

#include <QDialog>
#include <string>

class QLineEdit;

class CNewProf : public QDialog {
    Q_OBJECT
public:
    explicit CNewProf(QWidget* parent = nullptr);

    // Shows the dialog modally with the edit preset to m_strName; IDOK (m_strName then holds the
    // edit's text) or IDCANCEL.
    int DoModal();

    std::u16string m_strName;

protected:
    // saveAndValidate: controls to members; otherwise members to controls.
    void DoDataExchange(bool saveAndValidate);
    void OnOK();
    void OnCancel();
    // The window's close box cancels, as on Windows.
    void reject() override;

private:
    QLineEdit* m_editName;
};
