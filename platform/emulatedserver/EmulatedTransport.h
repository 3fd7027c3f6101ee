#pragma once
// The emulated server as a transport of the messaging client: it serves a host when a server
// database exists for it under <data directory>/servers.

namespace velmoran::messaging {

// Registers the transport under the name "emulated" (again: replaces it). The program calls it
// at startup, the tests and benchmarks before their first logon.
void RegisterEmulatedTransport();

}  // namespace velmoran::messaging
