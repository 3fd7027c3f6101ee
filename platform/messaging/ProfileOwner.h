#pragma once
// Which process a temporary profile of this program belongs to: recorded in the profile store
// beside the profile (none of its properties, services or table rows change), so that the
// profile a killed run left behind can be told from the profile of a run that still goes on.
// A process is named by the boot, its id and its start time, so that an id the system gave to
// another process since is not taken for the owner.

#include <string>
#include <string_view>
#include <vector>

#include "platform/messaging/Mapi.h"

namespace velmoran::messaging {

// Records the calling process as the owner of the profile `name`: a temporary profile of this
// program from now on. MAPI_E_NOT_FOUND when no profile has that name.
HRESULT RecordProfileOwner(std::string_view name);

// Deletes every profile whose recorded owner no longer runs, their names into `deleted`. A
// profile without an owner, or whose owner runs, is left as it is.
HRESULT DeleteAbandonedProfiles(std::vector<std::string>& deleted);

namespace testing {
// The owner record of the calling process, and whether the process such a record names runs.
std::string OwnerOfThisProcess();
bool OwnerRuns(std::string_view owner);
}  // namespace testing

}  // namespace velmoran::messaging
