#pragma once
// The tests' view of a link's pointer tracking, which the program itself does not expose.

#include <QTimer>

#include "ui/HyperLink.h"

struct HyperLinkProbe {
    static bool IsHovering(const CHyperLink& link) { return link.IsHovering(); }
    static bool IsBound(const CHyperLink& link) { return link.IsBound(); }
    static bool HasHandCursor(const CHyperLink& link) { return link.HasHandCursor(); }
    static const QTimer& HoverTimer(const CHyperLink& link) { return link.HoverTimer(); }
    // One step of the hover timer, as its timeout runs it.
    static void TimerStep(CHyperLink& link) { link.OnTimer(link.HoverTimerId()); }
};
