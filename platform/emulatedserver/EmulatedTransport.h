#pragma once
// The emulated server as a transport of the messaging client: it serves a host when a server
// database exists for it under <data directory>/servers, and only while the environment holds
// VELMORAN_EMULATED_SERVERS=1 (the demo, the tests and the benchmarks set it). A file alone never
// makes a server of a typed host: anyone who can write to the user's data folder could otherwise
// answer for any server with no credential.

namespace velmoran::messaging {

// VELMORAN_EMULATED_SERVERS is "1", read at every call.
bool EmulatedServersEnabled();

// Registers the transport under the name "emulated" (again: replaces it). The program calls it
// at startup, the tests and benchmarks before their first logon.
void RegisterEmulatedTransport();

}  // namespace velmoran::messaging
