#pragma once
// The credential check and the mailbox list when the server field names a Microsoft 365
// tenant (velmoran::graph::IsTenantName): the user name is the application (client) id, the
// password the client secret, or empty for the certificate microsoft365.conf names. Both
// answer as their directory counterparts do, with the same messages; a stop request gives
// their network waits up, and they then return false without a message.

#include <string>

class CMailboxScan;

// Signs the application in and reads one user, so that a missing permission shows here and
// not in the middle of a scan. "Invalid domain name." for a tenant the identity platform does
// not know, "Invalid credentials." with the cause for everything else that fails.
bool VerifyTenantCredentials(const std::u16string& tenant, const std::u16string& clientId,
                             std::u16string_view secret);

// Step 1 of the scan for a tenant: appends the primary SMTP address of every user with a
// mailbox to m_arrMailboxes (and m_arrMailAddresses), in the order Graph lists them. A listing
// cut short after some pages goes on with what it has, as a cut-short directory search does.
bool EnumerateTenantMailboxes(CMailboxScan& scan);
