#pragma once
// Enter and Escape never end one of Velmoran's dialogs or press one of its buttons: the keys
// still reach the focused control as ordinary key presses (an edit sees them), but neither the
// dialog's default-button and Escape handling nor a focused default button acts on them.

class QDialog;

namespace velmoran::controls {

// Call once the dialog's controls exist (after BuildDialog).
void IgnoreEnterAndEscape(QDialog* dialog);

// Whether `key` is one that IgnoreEnterAndEscape keeps from the dialog.
bool IsDialogKey(int key);

}  // namespace velmoran::controls
