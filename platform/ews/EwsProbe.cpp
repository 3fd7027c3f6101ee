#include "platform/ews/EwsProbe.h"

#include <algorithm>
#include <optional>

#include "platform/ews/EwsErrorText.h"

namespace velmoran::ews {

using messaging::MailboxName;

namespace {

// The most redirectUrl answers followed for one mailbox, as the Autodiscover documents advise.
constexpr std::size_t kMaxAutodiscoverRedirects = 10;

HRESULT OpenFailureFor(const std::string& code) {
    if (code == "ErrorNonExistentMailbox") return MAPI_E_NOT_FOUND;
    if (code == "ErrorAccessDenied" || AccessChoice::RefusesImpersonation(code))
        return MAPI_E_NO_ACCESS;
    return MAPI_E_CALL_FAILED;
}

// The server answers that the mailbox is not where it was asked: its address is to be asked
// from Autodiscover.
bool LivesElsewhere(const std::string& code) {
    return code == "ErrorNonPrimarySmtpAddress" || code == "ErrorMailboxMoveInProgress";
}

// An address the caller gave (a directory's `mail`) is a hint: the mailbox is the one its
// legacyExchangeDN names, so an address that finds no mailbox, or finds it elsewhere, is
// checked with Autodiscover before the mailbox is filed by it.
bool AskAutodiscover(const std::string& code) {
    return LivesElsewhere(code) || code == "ErrorNonExistentMailbox";
}

// One mailbox's probe: its outcome filled in step by step, each step one request or a few.
class Probe {
public:
    Probe(EwsConnection& connection, const MailboxName& name, const AbandonCheck& abandon)
        : m_c(connection), m_abandon(abandon) {
        m_out.legacyDn = name.legacyDn;
        m_out.smtp = name.smtpAddress;
        m_out.displayName = name.smtpAddress;
    }

    // By the address the caller gave, whatever the mailbox's place in the list; Autodiscover
    // only without one.
    MailboxOutcome Run() { return m_out.smtp.empty() ? Discover() : FindRoot(); }

private:
    MailboxOutcome End() { return std::move(m_out); }

    void MarkStopped() {
        m_out.open = MAPI_E_USER_CANCEL;
        m_out.error = "stopped";
    }
    MailboxOutcome Stopped() {
        MarkStopped();
        return End();
    }

    void MarkGone() {
        const EwsConnection::Cause cause = m_c.GoneCause();
        m_out.error = cause.reason;
        m_out.url = cause.url;
        m_out.serverGone = true;
        m_out.open = MAPI_E_END_OF_SESSION;
    }

    // A request that got no usable answer: this mailbox's failure, or the end of the server
    // for it and every one after.
    void MarkNoAnswer(const Reply& r, const std::string& step) {
        m_out.error = step + ": " + r.reason;
        m_out.url = r.url;
        if (!r.serverGone) return;
        const std::optional<bool> alive = m_c.ServerAnswers(m_abandon);
        if (!alive) {
            MarkStopped();
        } else if (!*alive) {
            m_c.MarkGone(r.reason, r.url);
            m_out.serverGone = true;
            m_out.open = MAPI_E_END_OF_SESSION;
        }
    }

    // FindFolder on the root, with the access the connection goes by first and then the ones
    // the server's refusals leave; Autodiscover once when the address is not the mailbox's.
    MailboxOutcome FindRoot() {
        std::optional<AccessChoice::Trial> trial = m_c.AccessFor().Begin(m_abandon);
        if (!trial) return Stopped();
        for (Access access = trial->access();;) {
            if (m_c.IsGone()) {
                MarkGone();
                return End();
            }
            if (!FindFolderRequest({}, access, m_out.smtp)) {
                m_out.error = "the mailbox address cannot be put into a request";
                return End();
            }
            const std::optional<Reply> r =
                m_c.FindChildren({}, access, m_out.smtp, m_abandon, m_waits);
            if (!r) return Stopped();
            if (r->kind != Reply::Kind::Answer) {
                MarkNoAnswer(*r, "FindFolder");
                return End();
            }
            const FolderAnswer& a = r->folder;
            trial->Answered(a);
            m_out.access = access;
            if (a.kind == FolderAnswer::Kind::Success) {
                m_out.open = S_OK;
                m_out.folders = a.folders;
                return End();
            }
            if (const std::optional<Access> next = AccessChoice::After(access, a.responseCode)) {
                access = *next;
                continue;
            }
            if (AskAutodiscover(a.responseCode) && !m_out.discovered) {
                trial.reset();
                return Discover();
            }
            return FiledBy(a, r->url);
        }
    }

    // A root's FindFolder answered with an error: what the mailbox is filed by.
    MailboxOutcome FiledBy(const FolderAnswer& a, const std::string& url) {
        m_out.url = url;
        m_out.error = "FindFolder: " + CodeText(a);
        if (a.kind == FolderAnswer::Kind::Fault ||
            OpenFailureFor(a.responseCode) != MAPI_E_CALL_FAILED ||
            LivesElsewhere(a.responseCode)) {
            m_out.open = OpenFailureFor(a.responseCode);
        } else if (a.responseCode == "ErrorFolderNotFound") {
            m_out.open = S_OK;
            m_out.root = MAPI_E_NOT_FOUND;
        } else {
            m_out.open = S_OK;
            m_out.subfolders = MAPI_E_CALL_FAILED;
        }
        return End();
    }

    // POX Autodiscover by the legacyExchangeDN: the mailbox's address (and the server's EWS
    // address, the first time one is named), then FindFolder on its root.
    MailboxOutcome Discover() {
        m_out.discovered = true;
        const std::optional<AutodiscoverAnswer> settings = Autodiscover();
        if (!settings) return End();
        m_c.Endpoints().Settle(settings->ewsUrl);
        m_out.smtp = settings->smtpAddress;
        m_out.displayName =
            settings->displayName.empty() ? settings->smtpAddress : settings->displayName;
        return FindRoot();
    }

    // The settings Autodiscover gives, redirects to this same server followed; nullopt with
    // the outcome filled in when it gives none.
    std::optional<AutodiscoverAnswer> Autodiscover() {
        const std::optional<std::string> body = AutodiscoverRequest(m_out.legacyDn);
        std::string url = m_c.Endpoints().AutodiscoverUrl();
        for (;;) {
            m_out.autodiscoverUrls.push_back(url);
            if (m_c.IsGone()) {
                MarkGone();
                return std::nullopt;
            }
            if (!body) {
                m_out.error = "the mailbox name cannot be put into a request";
                return std::nullopt;
            }
            const std::optional<Reply> r = m_c.Call(
                Service::Autodiscover, url, Operation::GetFolder, *body, {}, m_abandon, m_waits);
            if (!r) {
                MarkStopped();
                return std::nullopt;
            }
            if (r->kind != Reply::Kind::Answer) {
                MarkNoAnswer(*r, "Autodiscover");
                return std::nullopt;
            }
            const AutodiscoverAnswer& a = r->autodiscover;
            switch (a.kind) {
                case AutodiscoverAnswer::Kind::RedirectAddr:
                case AutodiscoverAnswer::Kind::RedirectUrl:
                    if (!FollowsRedirect(a, r->url)) return std::nullopt;
                    url = a.redirect;
                    continue;
                case AutodiscoverAnswer::Kind::Error:
                    m_out.open = MAPI_E_NOT_FOUND;
                    m_out.url = r->url;
                    m_out.error = "Autodiscover: " + a.message + " (error " + a.errorCode + ")";
                    return std::nullopt;
                default:
                    return a;
            }
        }
    }

    // An Autodiscover redirect. To an address in Exchange Online: the mailbox is opened there.
    // To another address: not followed, since that is another organisation's Autodiscover and
    // the credentials go only to the typed server. To another Autodiscover address of this
    // same server (https): asked there, unless it was asked for this mailbox before (a loop) or
    // the redirects are too many. False with the outcome filled in when not followed.
    bool FollowsRedirect(const AutodiscoverAnswer& a, const std::string& url) {
        const std::string refusal = RedirectRefusal(a);
        if (a.kind == AutodiscoverAnswer::Kind::RedirectUrl && refusal.empty()) return true;
        m_out.url = url;
        if (refusal.empty()) {
            m_out.open = messaging::kMailboxInExchangeOnline;
            m_out.cloudAddress = a.redirect;
            m_out.error = "Autodiscover: the mailbox is in Exchange Online as " + a.redirect;
        } else {
            m_out.open = MAPI_E_CALL_FAILED;
            m_out.error = "Autodiscover redirects the mailbox to " + a.redirect + ", " + refusal;
        }
        return false;
    }

    // Why the redirect `a` is not taken; empty when it is.
    std::string RedirectRefusal(const AutodiscoverAnswer& a) const {
        if (a.kind == AutodiscoverAnswer::Kind::RedirectAddr) {
            return messaging::IsExchangeOnlineAddress(a.redirect)
                       ? std::string()
                       : "an address outside Exchange Online, whose Autodiscover is not this "
                         "server's (not followed)";
        }
        const std::vector<std::string>& asked = m_out.autodiscoverUrls;
        const std::string origin = Origin(a.redirect);
        if (origin.empty()) return "which is not an https:// address (not followed)";
        if (origin != Origin(m_c.Endpoints().AutodiscoverUrl()))
            return "another server than the typed one (not followed)";
        if (std::find(asked.begin(), asked.end(), a.redirect) != asked.end())
            return "which was asked before: the redirects go round in a loop";
        if (asked.size() > kMaxAutodiscoverRedirects)
            return "after " + std::to_string(kMaxAutodiscoverRedirects) +
                   " redirects already (no more are followed)";
        return {};
    }

    EwsConnection& m_c;
    const AbandonCheck& m_abandon;
    WaitBudget m_waits;  // the server's waits, for the whole of this mailbox
    MailboxOutcome m_out;
};

}  // namespace

MailboxOutcome ProbeMailbox(EwsConnection& connection, const MailboxName& name,
                            const AbandonCheck& abandon) {
    return Probe(connection, name, abandon).Run();
}

}  // namespace velmoran::ews
