#include "platform/messaging/ProfileOwner.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/messaging/ProfileStore.h"

namespace velmoran::messaging {

namespace {

std::string BootId() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id;
}

// The process's state and start time (clock ticks after boot) from /proc/<pid>/stat; false
// when it has no entry (it has ended).
bool ReadStat(long pid, char& state, std::string& start) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) return false;
    // The name, in parentheses, may hold blanks and parentheses of its own: the fields go on
    // after the last ')'.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    fields >> state;
    // Field 3 is the state; the start time is field 22.
    for (int i = 4; i <= 22; ++i) fields >> field;
    if (!fields) return false;
    start = field;
    return true;
}

std::string OwnerOf(long pid) {
    char state = 0;
    std::string start;
    if (!ReadStat(pid, state, start)) return {};
    return BootId() + " " + std::to_string(pid) + " " + start;
}

bool Runs(std::string_view owner) {
    std::istringstream in{std::string(owner)};
    std::string boot;
    long pid = 0;
    std::string start;
    if (!(in >> boot >> pid >> start) || pid <= 0) return false;
    if (boot != BootId()) return false;
    char state = 0;
    std::string now;
    if (!ReadStat(pid, state, now)) return false;
    // A process killed but not yet collected by its parent runs no more.
    return now == start && state != 'Z' && state != 'X';
}

}  // namespace

HRESULT RecordProfileOwner(std::string_view name) {
    const std::string owner = OwnerOf(::getpid());
    if (owner.empty()) return MAPI_E_CALL_FAILED;
    return ModifyProfiles([&](ProfileData& data) -> HRESULT {
        StoredProfile* profile = data.Find(name);
        if (!profile) return MAPI_E_NOT_FOUND;
        profile->owner = owner;
        return S_OK;
    });
}

HRESULT DeleteAbandonedProfiles(std::vector<std::string>& deleted) {
    deleted.clear();
    ProfileData data;
    // Read first, so that a store with nothing to delete is not written.
    HRESULT hr = ReadProfiles(data);
    if (FAILED(hr)) return hr;
    bool any = false;
    for (const StoredProfile& p : data.profiles) any = any || (!p.owner.empty() && !Runs(p.owner));
    if (!any) return S_OK;
    std::vector<std::string> gone;
    hr = ModifyProfiles([&](ProfileData& current) -> HRESULT {
        gone.clear();
        std::erase_if(current.profiles, [&](const StoredProfile& p) {
            if (p.owner.empty() || Runs(p.owner)) return false;
            gone.push_back(p.name);
            return true;
        });
        return S_OK;
    });
    if (SUCCEEDED(hr)) deleted = std::move(gone);
    return hr;
}

std::string testing::OwnerOfThisProcess() {
    return OwnerOf(::getpid());
}

bool testing::OwnerRuns(std::string_view owner) {
    return Runs(owner);
}

}  // namespace velmoran::messaging
