#include "platform/ews/EwsErrorText.h"

#include "platform/com/Secret.h"
#include "platform/messaging/Transport.h"

namespace velmoran::ews {

std::string SecondsText(std::chrono::milliseconds ms) {
    return std::to_string((ms.count() + 999) / 1000) + " s";
}

std::string CodeText(const FolderAnswer& answer) {
    std::string text = answer.responseCode.empty() ? std::string("an error") : answer.responseCode;
    if (!answer.message.empty()) text += " (" + answer.message + ")";
    return text;
}

std::string FailureText(std::string_view url, std::string_view reason, std::string_view password) {
    // The reason may quote the server's own words.
    return std::string(url) + ": " + HideSecrets(reason, {password});
}

HRESULT Fail(HRESULT hr, std::string_view url, std::string_view reason, std::string_view password) {
    messaging::SetLastTransportError(FailureText(url, reason, password));
    return hr;
}

}  // namespace velmoran::ews
