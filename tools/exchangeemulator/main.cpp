// exchange-emulator: serves POX Autodiscover and EWS over HTTPS on 127.0.0.1 from a server
// database, prints "PORT <n>" once it listens, and runs until SIGINT or SIGTERM, then prints
// "REQUESTS <n>" (the requests it was sent).
//
//   exchange-emulator --database FILE --cert PEM --key PEM [--port N] [--service-host NAME]
//     [--keytab FILE] [--passwords FILE] [--auth SCHEMES] [--domain NETBIOS]
//     [--dns-domain D] [--mail-domain D] [--external-url URL | --external-host NAME]
//     [--deny-impersonation] [--busy N] [--busy-backoff MS]
//     [--unavailable N] [--retry-after S] [--delay MS] [--drop N] [--malformed-for X]...
//     [--cut-for X]... [--huge-for X]... [--non-primary-for SMTP]...
//     [--move-in-progress-for SMTP]... [--request-log FILE]
//     [--impersonation-refusal CODE] [--impersonation-refused-for SMTP|DN]...
//     [--challenge VALUE]... [--folder-page-size N] [--vanish-after N]
//     [--search-folder-in-root] [--lower-case-hex-tags] [--busy-for X]...
//     [--slow-for X]... [--slow MS]
//     [--redirect-addr-for NAME ADDRESS]... [--redirect-url-for NAME URL|/PATH]...

#include <signal.h>

#include <charconv>
#include <iostream>
#include <string>

#include "tools/exchangeemulator/ExchangeEmulator.h"
#include "tools/process/Spawn.h"

namespace {

constexpr const char* kUsage =
    "usage: exchange-emulator --database FILE --cert PEM --key PEM [--port N]\n"
    "  [--service-host NAME] [--keytab FILE] [--passwords FILE] [--auth SCHEMES]\n"
    "  [--domain NETBIOS] [--dns-domain D] [--mail-domain D] [--deny-impersonation]\n"
    "  [--external-url https://HOST[:PORT] | --external-host NAME]\n"
    "  [--busy N] [--busy-backoff MS] [--unavailable N] [--retry-after S] [--delay MS]\n"
    "  [--drop N] [--malformed-for X]... [--cut-for X]... [--huge-for X]...\n"
    "  [--non-primary-for SMTP]... [--move-in-progress-for SMTP]... [--request-log FILE]\n"
    "  [--impersonation-refusal ErrorImpersonateUserDenied|ErrorImpersonationDenied|\n"
    "   ErrorImpersonationFailed] [--impersonation-refused-for SMTP|DN]...\n"
    "  [--challenge VALUE]... [--folder-page-size N] [--vanish-after N]\n"
    "  [--search-folder-in-root] [--lower-case-hex-tags] [--busy-for X]...\n"
    "  [--slow-for X]... [--slow MS]\n"
    "  [--redirect-addr-for NAME ADDRESS]... [--redirect-url-for NAME URL|/PATH]...\n"
    "\n"
    "Sign-in, as an on-premises EWS virtual directory offers it:\n"
    "  --auth SCHEMES     the schemes offered and taken, any of negotiate, ntlm and basic\n"
    "                     joined by ',' (e.g. ntlm, negotiate,ntlm, basic,negotiate);\n"
    "                     'both' is negotiate,basic. Default: negotiate,ntlm (Basic off),\n"
    "                     Negotiate then offered even without --keytab (its Kerberos\n"
    "                     tokens refused, as where the HTTP/ principal is missing).\n"
    "  --keytab FILE      Kerberos (inside Negotiate) with the keys of HTTP/<service host>\n"
    "  --passwords FILE   account:password lines, for NTLM (NTLMv2 only) and Basic\n"
    "                     (--basic-passwords is the same)\n"
    "  --domain NETBIOS   the accounts' domain, NetBIOS name (default: the DNS name's first\n"
    "                     label in capitals)\n"
    "  --dns-domain D     its DNS name (default: the mail domain). DOMAIN\\user,\n"
    "                     dns.domain\\user, user@dns.domain and user are taken; any other\n"
    "                     domain is refused.\n"
    "The request log's last field names the scheme of each request (scheme=ntlm, ...).\n"
    "\n"
    "Autodiscover's EwsUrl is below the external URL (default: https://<external host, else\n"
    "the service host>:<the port listened on>), never the Host a request names.\n";

bool Number(const std::string& text, int& out, int max) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > max)
        return false;
    out = value;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    velmoran::exchangeemulator::Options options;
    std::string passwordFile;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        const std::string value = hasValue ? argv[i + 1] : "";
        auto number = [&](int& out, int max) {
            if (!hasValue || !Number(value, out, max)) return false;
            ++i;
            return true;
        };
        bool ok = true;
        if (arg == "--deny-impersonation") {
            options.protocol.impersonationRefusalCode = "ErrorImpersonationDenied";
        } else if (arg == "--search-folder-in-root") {
            options.protocol.searchFolderInRoot = true;
        } else if (arg == "--lower-case-hex-tags") {
            options.protocol.lowerCaseHexTags = true;
        } else if (arg == "--folder-page-size") {
            ok = number(options.protocol.folderPageSize, 1 << 30);
        } else if (arg == "--vanish-after") {
            ok = number(options.vanishAfter, 1 << 30);
        } else if (arg == "--port") {
            ok = number(options.port, 65535);
        } else if (arg == "--busy") {
            ok = number(options.busy, 1 << 30);
        } else if (arg == "--busy-backoff") {
            ok = number(options.busyBackOffMs, 3600 * 1000);
        } else if (arg == "--unavailable") {
            ok = number(options.unavailable, 1 << 30);
        } else if (arg == "--retry-after") {
            ok = number(options.retryAfterSeconds, 3600);
        } else if (arg == "--delay") {
            ok = number(options.delayMs, 3600 * 1000);
        } else if (arg == "--drop") {
            ok = number(options.drop, 1 << 30);
        } else if (arg == "--slow") {
            ok = number(options.slowMs, 3600 * 1000);
        } else if (!hasValue) {
            ok = false;
        } else {
            ++i;
            if (arg == "--database") {
                options.database = value;
            } else if (arg == "--cert") {
                options.certFile = value;
            } else if (arg == "--key") {
                options.keyFile = value;
            } else if (arg == "--service-host") {
                options.serviceHost = value;
            } else if (arg == "--keytab") {
                options.keytab = value;
            } else if (arg == "--basic-passwords" || arg == "--passwords") {
                passwordFile = value;
            } else if (arg == "--auth") {
                velmoran::exchangeemulator::AuthSchemes schemes;
                ok = velmoran::exchangeemulator::ParseAuthSchemes(value, schemes);
                options.auth = schemes;
            } else if (arg == "--external-url") {
                ok = value.starts_with("https://") && !value.ends_with("/");
                options.protocol.externalUrl = value;
            } else if (arg == "--external-host") {
                options.externalHost = value;
            } else if (arg == "--domain") {
                options.domain.netbios = value;
            } else if (arg == "--dns-domain") {
                options.domain.dns = value;
            } else if (arg == "--mail-domain") {
                options.protocol.mailDomain = value;
            } else if (arg == "--malformed-for") {
                options.malformedFor.push_back(value);
            } else if (arg == "--cut-for") {
                options.cutFor.push_back(value);
            } else if (arg == "--huge-for") {
                options.hugeFor.push_back(value);
            } else if (arg == "--busy-for") {
                options.busyFor.push_back(value);
            } else if (arg == "--slow-for") {
                options.slowFor.push_back(value);
            } else if (arg == "--non-primary-for") {
                options.protocol.nonPrimaryFor.push_back(value);
            } else if (arg == "--move-in-progress-for") {
                options.protocol.moveInProgressFor.push_back(value);
            } else if (arg == "--redirect-addr-for" || arg == "--redirect-url-for") {
                // Two values: the name (a LegacyDN holds '=' and blanks), then the target.
                ok = i + 1 < argc && *argv[i + 1] != '\0';
                if (ok) {
                    auto& list = arg == "--redirect-addr-for" ? options.protocol.redirectAddrFor
                                                              : options.protocol.redirectUrlFor;
                    list.emplace_back(value, argv[++i]);
                }
            } else if (arg == "--impersonation-refusal") {
                ok = velmoran::exchangeemulator::IsImpersonationRefusalCode(value);
                options.protocol.impersonationRefusalCode = value;
            } else if (arg == "--impersonation-refused-for") {
                options.protocol.impersonationRefusedFor.push_back(value);
            } else if (arg == "--challenge") {
                options.challengeHeaders.push_back(value);
            } else if (arg == "--request-log") {
                options.requestLog = value;
            } else {
                ok = false;
            }
        }
        if (!ok) {
            std::cerr << "exchange-emulator: bad argument " << arg << "\n" << kUsage;
            return 2;
        }
    }
    if (options.database.empty() || options.certFile.empty() || options.keyFile.empty()) {
        std::cerr << kUsage;
        return 2;
    }

    // The signals are taken synchronously (every thread inherits the mask), so the server is
    // stopped by its destructor; a peer that goes away mid-answer must not end the process.
    velmoran::process::BlockStopSignals();
    signal(SIGPIPE, SIG_IGN);
    try {
        if (!passwordFile.empty())
            options.basicPasswords = velmoran::exchangeemulator::ReadPasswordFile(passwordFile);
        velmoran::exchangeemulator::Emulator emulator(std::move(options));
        std::cout << "PORT " << emulator.Port() << std::endl;
        velmoran::process::WaitForStopSignal();
        // For the benchmarks, which weigh the emulator's CPU against the requests it answered.
        std::cout << "REQUESTS " << emulator.Requests() << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "exchange-emulator: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
