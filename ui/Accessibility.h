#pragma once
// What a screen reader is told about the controls whose stock Qt interface says too little:
// a link label reads as a plain label, and the status line under the lists as plain text that
// nobody is told has changed. The program's own accessible interfaces give them their roles:
//
//     CHyperLink           link, with a press action that opens it as a click does
//     a status line        status bar; its text is its name, the fullest wording (the
//                          tooltip, when a shorter one is shown) its description, and each
//                          new text is announced as a change of both
//
// Install once, on the user-interface thread, before the first window is shown (the windows'
// constructors do it); installing again does nothing.

class QLabel;

namespace velmoran::ui {

void InstallAccessibleRoles();

// Marks `label` as its window's status line (see above).
void MarkAsStatusLine(QLabel* label);

// Tells the screen reader that the status line's text changed (after setText and setToolTip).
void AnnounceStatusLine(QLabel* label);

}  // namespace velmoran::ui
