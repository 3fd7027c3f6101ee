#pragma once
// Velmoran's dialog templates, menus and strings, kept as data in dialog units (DLU) exactly
// as the resource script of a Windows dialog application holds them. The control layer
// (platform/controls/DialogBuilder.h) turns a template into Qt widgets at run time.

#include <string_view>

#include "platform/controls/DialogTemplate.h"
#include "res/Resource.h"

namespace velmoran::res {

// The template of `id`, or nullptr when there is none.
const controls::DlgTemplate* FindDialogTemplate(int id);

// The menu of `id`, or nullptr when there is none.
const controls::MenuTemplate* FindMenuTemplate(int id);

// The string resource `id` in UTF-8; empty when there is none (as LoadString gives nothing).
std::string_view LoadStringResource(int id);

}  // namespace velmoran::res
