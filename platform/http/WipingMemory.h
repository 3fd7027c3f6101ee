#pragma once
// libcurl's memory wiped before it goes back to the heap. libcurl assembles each request (the
// request line, its headers with an Authorization credential, a small body such as a token
// form appended) in buffers of its own and frees them as they are; with these callbacks no
// freed block of libcurl's keeps a credential.

namespace velmoran::http {

// curl_global_init with wiping memory callbacks, once per process; every other libcurl call
// comes after it. False when libcurl refused.
bool InitCurlWithWipingMemory();

}  // namespace velmoran::http
