#pragma once
// The application's settings for Microsoft 365: microsoft365.conf, the first found of
// $XDG_CONFIG_HOME/velmoran (~/.config when XDG_CONFIG_HOME is unset or empty), each folder of
// $XDG_CONFIG_DIRS followed by /velmoran (/etc/xdg when unset) and /etc/velmoran, so that a
// system service without a home folder finds it too; or the file the command line named. One
// "key = value" per line; blank lines and lines starting with '#' are ignored:
//
//   tenant = <directory (tenant) id or a verified domain, e.g. contoso.onmicrosoft.com>
//   client_id = <application (client) id, a GUID>
//   certificate = <PEM file with the application's certificate>
//   private_key = <PEM file with its private key>
// or, instead of the last two,
//   client_secret_file = <file whose first line is the client secret>
//
// Relative file names are taken from the settings file's folder. A file holding a key or a
// secret must be a regular file owned by the user and neither readable nor writable by group or
// others (root's own 0600 files for a service running as root, never another user's); anything
// else is refused with the reason, before a byte of it is read.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/Secret.h"

namespace velmoran::graph {

struct M365Config {
    std::string tenant;
    std::string clientId;
    std::filesystem::path certificateFile;  // empty when a secret is used
    std::filesystem::path privateKeyFile;
    std::filesystem::path clientSecretFile;  // empty when a certificate is used
};

// Whether `s` is a GUID (8-4-4-4-12 hexadecimal digits), as tenant and application ids are.
bool IsGuid(std::string_view s);

// The places the settings file is looked for, in order.
std::vector<std::filesystem::path> M365ConfigCandidates();

// The settings file to read: the one SetM365ConfigFile named, else the first candidate that
// exists, else the first candidate (whose absence the loading then reports).
std::filesystem::path DefaultM365ConfigPath();

// Names the settings file for the rest of the process (a command line's choice); empty goes
// back to the search. Called before any thread starts.
void SetM365ConfigFile(std::filesystem::path file);

// Reads and checks the settings file. On failure returns nothing and `error` says why (the file
// and line, what is wrong, what is expected).
std::optional<M365Config> LoadM365Config(const std::filesystem::path& file, std::string& error);

// Reads a file holding a key or a secret, after checking (on the opened file) that it is a
// regular file owned by the effective user with no group or other read/write bits. On failure
// returns nothing and `error` says why; the content never appears in `error`.
std::optional<Secret> ReadPrivateFile(const std::filesystem::path& file, std::string& error);

}  // namespace velmoran::graph
