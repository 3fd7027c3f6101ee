#pragma once
// The application object: shows the main window modally and ends the program when it closes.

#include <QWidget>

#include "platform/com/Com.h"

class CTavrinApp {
public:
    CTavrinApp() = default;
    virtual ~CTavrinApp() = default;
    CTavrinApp(const CTavrinApp&) = delete;
    CTavrinApp& operator=(const CTavrinApp&) = delete;

    // Runs the program's one window; returns FALSE, so the program ends when it closes. Needs
    // the QApplication to exist.
    virtual BOOL InitInstance();

    // The window the scan's dialogs are owned by, while it is up.
    QWidget* m_pMainWnd = nullptr;
};

extern CTavrinApp theApp;

// The program's entry: the application and its services, then InitInstance. The command line
// is not read, so arguments change nothing (Qt does not see them either).
int VelmoranMain(int argc, char** argv);
