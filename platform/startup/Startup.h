#pragma once
// The one startup of every program of the product (the window, velmoran-scan and the
// screenshot program): the process's secrets protected before any is typed or read (no core
// dump, no other process reading this one, no TLS key log), Velmoran's own Kerberos settings for
// every Kerberos and GSS-API call of the process, then the transports, in the order a logon asks
// them:
//   1. the emulated servers that have a local database, where VELMORAN_EMULATED_SERVERS=1
//      allows them ("emulated");
//   2. a Microsoft 365 tenant typed as the server, over Microsoft Graph ("graph-tenant", asked
//      before EWS, which takes any host name);
//   3. any other server over Exchange Web Services ("ews");
// and a hybrid organisation's cloud mailboxes over Microsoft Graph, whatever server was typed.
// A program adds nothing of its own here, so that all of them reach the same servers.

namespace velmoran::startup {

// Changes the environment (the Kerberos settings): called first in main, before any thread
// starts.
void StartServices();

}  // namespace velmoran::startup
