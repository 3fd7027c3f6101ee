#pragma once
// The About box: the product's name, version and rights over a tiled picture, with links to
// the web site and to the support and sales mail addresses.
//
// On Linux the dialog's window exists from construction, so the template's controls are built
// and bound, and OnInitDialog has run, by the time the constructor returns.

#include <QBrush>
#include <QDialog>
#include <QPixmap>
#include <string_view>

#include "ui/HyperLink.h"
#include "ui/TransparentStatic.h"

class CAboutDlg : public QDialog {
    Q_OBJECT

public:
    static constexpr int IDD = 100;
    static constexpr std::u16string_view kWebAddress = u"https://velmoran.example/";
    static constexpr std::u16string_view kSupportAddress = u"support@velmoran.example";
    static constexpr std::u16string_view kSalesAddress = u"sales@velmoran.example";

    explicit CAboutDlg(QWidget* parent = nullptr);
    ~CAboutDlg() override;

    // Shows the box modally; IDOK or IDCANCEL.
    int DoModal();

    // The brush the dialog's background is painted with: the picture, repeated.
    const QBrush& BackgroundBrush() const { return m_brushBack; }

protected:
    virtual void DoDataExchange();
    virtual bool OnInitDialog();
    void paintEvent(QPaintEvent* event) override;

private:
    QBrush m_brushBack;
    QPixmap m_bmpBack;
    CHyperLink m_linkWeb;
    CHyperLink m_linkSupport;
    CHyperLink m_linkSales;
    CTransparentStatic m_textAbout;
};
