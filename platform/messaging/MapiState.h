#pragma once
// Process-wide state of the subsystem.

#include <string>

#include "platform/messaging/Mapi.h"

namespace velmoran::messaging {

// Between MAPIInitialize and the matching MAPIUninitialize.
bool IsInitialized();

// Store entry identifiers: provider, the open flags and the two distinguished names.
std::string EncodeStoreEntryId(ULONG openFlags, std::string_view serverDn,
                               std::string_view mailboxDn);
bool DecodeStoreEntryId(const BYTE* bytes, ULONG size, ULONG& openFlags, std::string& serverDn,
                        std::string& mailboxDn);

// "/cn=Configuration/cn=Servers/cn=NAME/cn=Microsoft Private MDB"
std::string ServerDn(std::string_view serverName);
// Whether `dn` is that name for `serverName` (case ignored, ":port" ignored on both sides).
bool ServerDnNames(std::string_view dn, std::string_view serverName);

}  // namespace velmoran::messaging
