#pragma once
// Free-standing messaging helpers of the temporary profile: the name lookup, the marks that tell
// a newly added message service from those already in a profile, and the profile-section opener.

#include <string>

#include "platform/messaging/Mapi.h"

// Written into the profile section of every service that is already in the profile while a new
// one is added, and compared byte for byte when the new service is looked for.
inline constexpr const char* kExistingProviderMarker = "MFCMAPI Existing Provider Marker";

// S_OK when a profile of that name exists (letter case ignored), S_FALSE when none does,
// E_INVALIDARG without an administration object or a name, else the failure of the table calls.
HRESULT ProfileNameInUse(IProfAdmin* admin, const std::u16string& name);

// Writes the marker into (mark true) or removes it from (mark false) the profile section of
// every service of the profile. Answers the result of the last service's save.
HRESULT SetServiceMarks(IMsgServiceAdmin* admin, bool mark);

// The first service of the table that does not carry the marker, as a row set of one row that
// the caller frees with FreeProws; no row when every service is marked.
HRESULT FindNewService(IMsgServiceAdmin* admin, LPSRowSet* row);

// The service's profile section, opened for writing. MAPI_E_NOT_FOUND when the service
// administration refuses it: this subsystem carries no second way into a section.
HRESULT OpenServiceSection(IMsgServiceAdmin* admin, LPMAPIUID uid, LPPROFSECT* section);
