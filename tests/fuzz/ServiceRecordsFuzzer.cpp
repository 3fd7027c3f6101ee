// DNS answers for the domain controllers' service records, as any network may send them.
#include <string>

#include "platform/com/HostName.h"
#include "platform/dclookup/ServiceRecords.h"
#include "tests/fuzz/FuzzInput.h"

using velmoran::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto choice = velmoran::dclookup::ChooseServiceTarget(data, size);
    if (choice.status == velmoran::dclookup::AnswerStatus::Found) {
        Require(velmoran::IsHostName(choice.target.host), "a chosen target is not a host name");
        (void)velmoran::dclookup::DomainControllerName(choice.target);
    }
    // The same bytes as a typed domain text.
    const auto domain = velmoran::dclookup::ParseDomainText(
        std::u16string_view(reinterpret_cast<const char16_t*>(data), size / 2));
    for (const auto& name : velmoran::dclookup::ServiceNamesFor(domain, {"corp.example.test"})) {
        Require(name.size() <= 253, "a service name too long for DNS is asked");
    }
    return 0;
}
