#pragma once
// The check that the typed account belongs to the named domain: a domain-controller lookup
// for the domain part of the user text and one directory bind with the account and password.
// The main window's "Verify" and "Generate" run it on a thread of its own while the window waits
// for it; a stop request (g_nStop) gives its network waits up, and it then returns false
// without a message.

#include "scan/WindowFields.h"

// Reads edit fields 1001 (server, not used), 1002 (DOMAIN\account) and 1003 (password) of
// `window`. Shows its own failure message ("Invalid credentials." or "Invalid domain name.",
// error icon) and returns false; true when the bind succeeded. The wait cursor is shown from
// the lookup on until the check returns. An empty password is refused without a bind, since
// an unauthenticated bind proves nothing about the account, unless the program has the bind
// use the caller's own Kerberos credentials (velmoran::directory::SetCallerKerberosCredentials).
bool VerifyCredentials(CEditFieldReader& window);
