#pragma once
// The profile store: one file in the data directory, replaced whole on every change (new file,
// fsync, rename, fsync of the directory) while an flock on a lock file is held, so that
// processes that change profiles at the same time never lose each other's changes.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/messaging/Mapi.h"
#include "platform/messaging/Properties.h"

namespace velmoran::messaging {

// $VELMORAN_MAPI_HOME, else $XDG_DATA_HOME/velmoran-mapi, else ~/.local/share/velmoran-mapi
// (the home folder from the user database when HOME is unset, as for a system service).
std::filesystem::path DataDirectory();

struct StoredService {
    MAPIUID uid{};
    std::string type;     // "MSEMS", ...
    std::string display;  // display name given at creation
    PropertyList props;   // the service's profile section
};

struct StoredProfile {
    std::string name;
    std::vector<StoredService> services;
    // The process a temporary profile of this program belongs to (ProfileOwner.h), empty for
    // any other profile. Kept beside the profile, not among its properties.
    std::string owner;

    StoredService* FindService(const MAPIUID& uid);
};

struct ProfileData {
    std::vector<StoredProfile> profiles;

    // Profile names compare without case.
    StoredProfile* Find(std::string_view name);
};

bool ProfileNamesEqual(std::string_view a, std::string_view b);

// Reads the store. No store yet reads as no profiles; a damaged one is
// MAPI_E_CORRUPT_DATA.
HRESULT ReadProfiles(ProfileData& out);

// Reads the store under the exclusive lock, lets `change` modify it and, when `change` answers
// S_OK, writes it back before the lock is dropped. Answers `change`'s failure, or the failure
// to read or write the store.
HRESULT ModifyProfiles(const std::function<HRESULT(ProfileData&)>& change);

// The store file's text and its parser, for tests and tools.
std::string FormatProfiles(const ProfileData& data);
HRESULT ParseProfiles(const std::string& text, ProfileData& out);

MAPIUID NewUid();

}  // namespace velmoran::messaging
