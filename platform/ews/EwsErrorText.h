#pragma once
// The words a failure of the transport is shown with: where the request went, then why, the
// server's own words made safe to show.

#include <chrono>
#include <string>
#include <string_view>

#include "platform/ews/EwsXml.h"
#include "platform/messaging/Mapi.h"

namespace velmoran::ews {

// "30 s": a time limit rounded up to whole seconds.
std::string SecondsText(std::chrono::milliseconds ms);

// An answer's response code and message text: "ErrorAccessDenied (Access is denied.)".
std::string CodeText(const FolderAnswer& answer);

// "<url>: <reason>", the password (and any echoed Authorization credential) hidden.
std::string FailureText(std::string_view url, std::string_view reason, std::string_view password);

// Makes FailureText the calling thread's last transport error; returns `hr`.
HRESULT Fail(HRESULT hr, std::string_view url, std::string_view reason, std::string_view password);

}  // namespace velmoran::ews
