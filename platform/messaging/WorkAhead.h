#pragma once
// Telling the server side which mailboxes a caller is about to open, so that a transport on a
// slow network can start on them ahead of the calls (ServerConnection::WorkAhead).

#include <string>
#include <vector>

#include "platform/messaging/Transport.h"

struct IMAPISession;

namespace velmoran::messaging {

// Hands `mailboxes` (in the order the caller will open them with the admin right) to the
// connection behind `session`. The first call for a session counts, later ones are ignored; a
// session of another kind, or none, is left alone. The answers of later calls do not change.
void AnnounceMailboxes(IMAPISession* session, const std::vector<MailboxName>& mailboxes);

}  // namespace velmoran::messaging
