// Retry-After as a server writes it, and BackOffMilliseconds in an Exchange server's busy
// answer: never a wait longer than the caller allows, never negative.
#include <chrono>
#include <string>

#include "platform/ews/EwsXml.h"
#include "platform/http/Retry.h"
#include "tests/fuzz/FuzzInput.h"

using velmoran::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view header = velmoran::fuzz::AsText(data, size);
    const std::chrono::milliseconds most{300000};
    const auto wait =
        velmoran::http::RetryAfterDelay(header, std::chrono::milliseconds{1000}, most);
    Require(wait.count() >= 0 && wait <= most, "a Retry-After outside the allowed wait");

    // The same text as the number of an ErrorServerBusy answer.
    const std::string busy =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
        "<s:Body><s:Fault><faultcode>a:ErrorServerBusy</faultcode><faultstring>busy</faultstring>"
        "<detail><ResponseCode "
        "xmlns=\"http://schemas.microsoft.com/exchange/services/2006/errors\">"
        "ErrorServerBusy</ResponseCode><MessageXml xmlns=\"http://schemas.microsoft.com/exchange/"
        "services/2006/types\"><Value Name=\"BackOffMilliseconds\">" +
        std::string(header) + "</Value></MessageXml></detail></s:Fault></s:Body></s:Envelope>";
    const auto answer =
        velmoran::ews::ParseFolderAnswer(busy, velmoran::ews::Operation::FindFolder);
    if (answer.backOffMilliseconds) {
        Require(*answer.backOffMilliseconds >= 0 &&
                    *answer.backOffMilliseconds <= velmoran::ews::kLongestBackOffMs,
                "a BackOffMilliseconds outside the longest wait");
    }
    return 0;
}
