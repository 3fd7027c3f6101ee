#include "platform/dclookup/ServiceRecords.h"

#include <arpa/nameser.h>
#include <resolv.h>

#include <algorithm>

#include "platform/com/HostName.h"
#include "platform/com/WideString.h"

namespace velmoran::dclookup {

namespace {

// A DNS name in text form (without the trailing dot) fits 255 bytes on the wire when it is at
// most 253 characters long.
constexpr std::size_t kMaxNameLength = 253;
constexpr std::size_t kMaxLabelLength = 63;

bool IsControl(char16_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Splits at dots; false when a label is empty or too long.
bool LabelsFit(std::string_view name) {
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = name.find('.', start);
        const std::size_t end = dot == std::string_view::npos ? name.size() : dot;
        const std::size_t length = end - start;
        if (length == 0 || length > kMaxLabelLength) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

}  // namespace

DomainText ParseDomainText(std::u16string_view text) {
    DomainText result;
    if (text.empty()) {
        result.status = DomainTextStatus::Empty;
        return result;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (IsControl(c) || c == u'\\') return result;
        if (IsHighSurrogate(c)) {
            if (i + 1 >= text.size() || !IsLowSurrogate(text[i + 1])) return result;
            ++i;
        } else if (IsLowSurrogate(c)) {
            return result;
        }
    }
    std::string name = WideToAnsi(text);
    if (name.back() == '.') {
        result.absolute = true;
        name.pop_back();
    }
    if (name.empty() || !LabelsFit(name) ||
        kDcServicePrefix.size() + name.size() > kMaxNameLength) {
        return result;
    }
    result.status = DomainTextStatus::Valid;
    result.name = std::move(name);
    return result;
}

std::vector<std::string> ServiceNamesFor(const DomainText& domain,
                                         const std::vector<std::string>& searchList) {
    std::vector<std::string> names;
    if (domain.status != DomainTextStatus::Valid) return names;
    const std::string base = std::string(kDcServicePrefix) + domain.name;
    if (!domain.absolute && domain.name.find('.') == std::string::npos) {
        for (std::string suffix : searchList) {
            while (!suffix.empty() && suffix.back() == '.') suffix.pop_back();
            if (suffix.empty()) continue;
            std::string name = base + "." + suffix;
            if (name.size() <= kMaxNameLength) names.push_back(std::move(name));
        }
    }
    names.push_back(base);
    return names;
}

std::vector<ServiceCandidate> ServiceCandidatesFor(const DomainText& domain,
                                                   const std::vector<std::string>& searchList) {
    std::vector<ServiceCandidate> candidates;
    for (std::string& name : ServiceNamesFor(domain, searchList)) {
        candidates.push_back({std::move(name), false});
    }
    if (candidates.empty() || domain.absolute || domain.name.find('.') != std::string::npos) {
        return candidates;
    }
    for (std::string suffix : searchList) {
        while (!suffix.empty() && suffix.back() == '.') suffix.pop_back();
        if (suffix.empty()) continue;
        std::string name = std::string(kDcServicePrefix) + suffix;
        if (name.size() > kMaxNameLength) continue;
        const bool known =
            std::any_of(candidates.begin(), candidates.end(),
                        [&name](const ServiceCandidate& c) { return c.name == name; });
        if (!known) candidates.push_back({std::move(name), true});
    }
    return candidates;
}

AnswerChoice ChooseServiceTarget(const unsigned char* answer, std::size_t length) {
    AnswerChoice malformed{AnswerStatus::Malformed, {}};
    if (answer == nullptr || length == 0 || length > NS_MAXMSG) return malformed;

    ns_msg message;
    if (ns_initparse(answer, static_cast<int>(length), &message) != 0) return malformed;
    if (ns_msg_getflag(message, ns_f_qr) != 1) return malformed;
    if (ns_msg_getflag(message, ns_f_rcode) != ns_r_noerror) return {AnswerStatus::NoRecord, {}};

    AnswerChoice best{AnswerStatus::NoRecord, {}};
    const int count = ns_msg_count(message, ns_s_an);
    for (int i = 0; i < count; ++i) {
        ns_rr record;
        if (ns_parserr(&message, ns_s_an, i, &record) != 0) return malformed;
        if (ns_rr_type(record) != ns_t_srv || ns_rr_class(record) != ns_c_in) continue;

        // Priority, weight and port (two bytes each), then the target, which may point back
        // into the message through compression but must itself end inside the record.
        const unsigned char* data = ns_rr_rdata(record);
        const std::size_t dataLength = ns_rr_rdlen(record);
        if (dataLength < 7) return malformed;
        char target[NS_MAXDNAME];
        const int used = ns_name_uncompress(ns_msg_base(message), ns_msg_end(message), data + 6,
                                            target, sizeof target);
        if (used < 0 || static_cast<std::size_t>(used) != dataLength - 6) return malformed;

        std::string host = target;
        if (host.empty() || host == ".") continue;  // the domain offers no such service
        if (host.back() == '.') host.pop_back();
        const HostForm form = FormOfHost(host);
        if (form != HostForm::Name && form != HostForm::Ipv4) return malformed;

        const auto field = [data](int at) {
            return static_cast<std::uint16_t>(ns_get16(data + at));
        };
        ServiceTarget candidate{std::move(host), field(4), field(0), field(2)};
        const bool better =
            best.status != AnswerStatus::Found || candidate.priority < best.target.priority ||
            (candidate.priority == best.target.priority && candidate.weight > best.target.weight);
        if (better) best = {AnswerStatus::Found, std::move(candidate)};
    }
    return best;
}

std::u16string DomainControllerName(const ServiceTarget& target) {
    std::string name = "\\\\";
    name += target.host;
    if (target.port != 389) {
        name += ':';
        name += std::to_string(target.port);
    }
    return AnsiToWide(name);
}

}  // namespace velmoran::dclookup
