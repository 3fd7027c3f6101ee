#pragma once
// An organisation that lives in Microsoft 365 alone, as a transport of the messaging client
// ("graph-tenant"): it serves the hosts that name a tenant (IsTenantName) and logs on with the
// typed application id and client secret, or the certificate of microsoft365.conf
// (TenantSettings). Its mailboxes are named by their primary SMTP address, and each is opened
// over Microsoft Graph by GraphRemoteMailboxes with those settings.
//
// An application has no mailbox of its own: the store list holds one store, the application's
// entry, as the default store (the one the others are opened through with the admin right);
// it has no folders. Registered before the transports that serve any host name.

namespace velmoran::graph {

// Registers the transport under the name "graph-tenant" (again: replaces it).
void RegisterTenantTransport();

}  // namespace velmoran::graph
