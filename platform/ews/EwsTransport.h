#pragma once
// Exchange Web Services as a transport of the messaging client: a server reached over HTTPS
// (FindFolder on each mailbox's root, by the address the caller's list gives or else the one
// POX Autodiscover gives), registered as "ews". It serves any host the one host rule accepts,
// with an optional :port; the program registers it after the emulated transport, so a local
// emulated database for a host wins.
//
// The server's address is https://<host as typed>, or the environment's
// VELMORAN_EXCHANGE_URL (an https:// address) when set. VELMORAN_EWS_IN_FLIGHT (1..64, 8 when
// unset; anything else fails the logon with the reason) bounds the requests kept in flight for
// a work-ahead list; SSL_CERT_FILE names the
// certificate authorities to trust instead of the system's (its store is then not read at
// all); TLS 1.2 at least; https_proxy and no_proxy are honoured.

#include <chrono>

namespace velmoran::ews {

// Registers the transport under the name "ews" (again: replaces it).
void RegisterEwsTransport();

namespace testing {
// The time limit of one request for connections made from now on (30 seconds unless set).
void SetRequestTimeout(std::chrono::milliseconds limit);
// The longest wait the server's BackOffMilliseconds or Retry-After is waited for (5 minutes
// unless set), and how many such waits one mailbox is given (8 unless set).
void SetServerWaits(std::chrono::milliseconds longest, int perMailbox);
}  // namespace testing

}  // namespace velmoran::ews
