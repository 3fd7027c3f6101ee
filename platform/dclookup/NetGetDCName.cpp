#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/com/HelperThreads.h"
#include "platform/dclookup/NetApi.h"
#include "platform/dclookup/ServiceRecords.h"

namespace {

// One resolver state per call: the lookup may run on any thread, and the configuration is
// read afresh each time, as a changed resolv.conf would be.
class ResolverState {
public:
    ResolverState() {
        std::memset(&m_state, 0, sizeof m_state);
        m_ready = res_ninit(&m_state) == 0;
    }
    ~ResolverState() {
        if (m_ready) res_nclose(&m_state);
    }
    ResolverState(const ResolverState&) = delete;
    ResolverState& operator=(const ResolverState&) = delete;

    bool Ready() const { return m_ready; }
    res_state Get() { return &m_state; }

    std::vector<std::string> SearchList() const {
        std::vector<std::string> list;
        for (int i = 0; i < MAXDNSRCH && m_state.dnsrch[i] != nullptr; ++i) {
            list.emplace_back(m_state.dnsrch[i]);
        }
        return list;
    }

private:
    struct __res_state m_state;
    bool m_ready = false;
};

}  // namespace

namespace velmoran::dclookup {

namespace {

thread_local AbandonCheck t_check;

// After a query that gave no answer: TRY_AGAIN is the resolver's word for a name server that
// did not answer (or failed), HOST_NOT_FOUND and NO_DATA for one that said there is nothing.
void NoteUnanswered(ResolverState& resolver, const std::string& name,
                    DomainControllerFound& found) {
    if (resolver.Get()->res_h_errno == TRY_AGAIN && found.unansweredName.empty())
        found.unansweredName = name;
}

// The resolver's part of the lookup, for a valid domain text; may run on any thread.
DomainControllerFound Query(const DomainText& domain, bool acceptGuesses) {
    DomainControllerFound found;
    ResolverState resolver;
    if (!resolver.Ready()) return found;

    std::vector<unsigned char> answer(NS_MAXMSG);
    for (const ServiceCandidate& candidate : ServiceCandidatesFor(domain, resolver.SearchList())) {
        if (candidate.needsNetBiosConfirmation && !acceptGuesses) break;
        const int length = res_nquery(resolver.Get(), candidate.name.c_str(), ns_c_in, ns_t_srv,
                                      answer.data(), static_cast<int>(answer.size()));
        if (length <= 0) {
            NoteUnanswered(resolver, candidate.name, found);
            continue;
        }
        // A reply longer than the buffer arrives cut short; it is parsed as what it then is.
        const std::size_t kept = std::min(static_cast<std::size_t>(length), answer.size());
        const auto choice = ChooseServiceTarget(answer.data(), kept);
        if (choice.status != AnswerStatus::Found) continue;
        found.status = NERR_Success;
        found.name = DomainControllerName(choice.target);
        found.needsNetBiosConfirmation = candidate.needsNetBiosConfirmation;
        found.dnsDomain = candidate.name.substr(kDcServicePrefix.size());
        return found;
    }
    return found;
}

// `query` on a helper thread when the calling thread has an abandon check: the resolver waits
// seconds per silent name server and cannot be interrupted, so a stop leaves the thread behind
// to end with the resolver's time-out (com::RunOnHelperThread).
DomainControllerFound RunAbandonable(const std::function<DomainControllerFound()>& query) {
    const AbandonCheck check = t_check;
    if (!check) return query();
    auto result = std::make_shared<DomainControllerFound>();
    switch (com::RunOnHelperThread([result, query] { *result = query(); }, {check})) {
        case com::HelperEnd::Finished:
            return std::move(*result);
        case com::HelperEnd::NotStarted:
            // Without a thread of its own the lookup runs here, as without a stop check.
            return query();
        case com::HelperEnd::Stopped:
        case com::HelperEnd::TimedOut:
            break;
    }
    DomainControllerFound found;
    found.status = ERROR_CANCELLED;
    return found;
}

DomainControllerFound Lookup(std::u16string_view text, bool acceptGuesses) {
    DomainControllerFound found;
    const auto domain = ParseDomainText(text);
    if (domain.status == DomainTextStatus::Empty) return found;
    if (domain.status == DomainTextStatus::Invalid) {
        found.status = ERROR_INVALID_DOMAINNAME;
        return found;
    }
    return RunAbandonable([domain, acceptGuesses] { return Query(domain, acceptGuesses); });
}

// The global catalog's record of `forest` alone: no search list, no guess.
DomainControllerFound QueryGlobalCatalog(const std::string& forest) {
    DomainControllerFound found;
    ResolverState resolver;
    if (!resolver.Ready()) return found;
    std::vector<unsigned char> answer(NS_MAXMSG);
    const std::string name = std::string(kGcServicePrefix) + forest;
    const int length = res_nquery(resolver.Get(), name.c_str(), ns_c_in, ns_t_srv, answer.data(),
                                  static_cast<int>(answer.size()));
    if (length <= 0) {
        NoteUnanswered(resolver, name, found);
        return found;
    }
    const std::size_t kept = std::min(static_cast<std::size_t>(length), answer.size());
    const auto choice = ChooseServiceTarget(answer.data(), kept);
    if (choice.status != AnswerStatus::Found) return found;
    found.status = NERR_Success;
    found.name = DomainControllerName(choice.target);
    found.dnsDomain = forest;
    return found;
}

}  // namespace

AbandonCheck SetAbandonCheck(AbandonCheck check) {
    return std::exchange(t_check, std::move(check));
}

DomainControllerFound FindDomainController(std::u16string_view domain) {
    return Lookup(domain, true);
}

DomainControllerFound FindGlobalCatalog(std::u16string_view forest) {
    DomainControllerFound found;
    const auto name = ParseDomainText(forest);
    if (name.status == DomainTextStatus::Empty) return found;
    if (name.status == DomainTextStatus::Invalid) {
        found.status = ERROR_INVALID_DOMAINNAME;
        return found;
    }
    return RunAbandonable([forest = name.name] { return QueryGlobalCatalog(forest); });
}

}  // namespace velmoran::dclookup

NET_API_STATUS NetGetDCName(const char16_t* serverName, const char16_t* domainName,
                            std::uint8_t** buffer) {
    if (buffer == nullptr) return ERROR_INVALID_PARAMETER;
    *buffer = nullptr;
    if (serverName != nullptr && *serverName != u'\0') return ERROR_NOT_SUPPORTED;

    const auto found =
        velmoran::dclookup::Lookup(domainName ? std::u16string_view(domainName) : u"", false);
    if (found.status != NERR_Success) return found.status;
    const std::size_t bytes = (found.name.size() + 1) * sizeof(char16_t);
    auto* copy = static_cast<char16_t*>(std::malloc(bytes));
    if (copy == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    std::memcpy(copy, found.name.c_str(), bytes);
    *buffer = reinterpret_cast<std::uint8_t*>(copy);
    return NERR_Success;
}

NET_API_STATUS NetApiBufferFree(void* buffer) {
    std::free(buffer);
    return NERR_Success;
}
