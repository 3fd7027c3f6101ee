#pragma once
// Binding a label class of ours to a static control that a dialog template made: the template
// builder creates plain QLabels, and a class such as a link takes one's place, its look and
// its name, the way a dialog control is subclassed.

class QLabel;
class QWidget;

namespace velmoran {

// Puts `replacement` where the dialog's label named after `id` is (parent, geometry, font,
// text, alignment, wrapping, tooltip, visibility, stacking, object name) and deletes the
// original. False when the dialog has no such label.
bool ReplaceDlgItemLabel(QLabel& replacement, int id, QWidget* dialog);

}  // namespace velmoran
