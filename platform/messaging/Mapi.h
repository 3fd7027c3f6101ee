#pragma once
// The messaging operations Velmoran's code is written against (Extended MAPI names and shapes),
// served by this project's own subsystem: profiles kept in files under the data directory, and
// an emulated Exchange server behind the "MSEMS" service, one SQLite database per server.
//
// Strings: 8-bit strings are UTF-8 (this platform's ANSI code page); wide strings are UTF-16
// (char16_t). A call takes wide strings only where MAPI_UNICODE is passed.
//
// Objects are reference counted (IUnknown). Every MAPI object may be used from one thread at a
// time; separate objects may be used on separate threads.

#include <cstddef>
#include <cstdint>

#include "platform/com/Com.h"

using BYTE = std::uint8_t;
using LPBYTE = BYTE*;
using SCODE = HRESULT;
using ULONG_PTR = std::uintptr_t;
using LPVOID = void*;
using LPULONG = ULONG*;
using BOOKMARK = ULONG;
using LPCIID = const IID*;

// ---------------------------------------------------------------------------------------------
// Result codes beyond those of Com.h
constexpr HRESULT MAPI_E_BAD_CHARWIDTH = MakeHresult(0x80040103);
constexpr HRESULT MAPI_E_STRING_TOO_LONG = MakeHresult(0x80040105);
constexpr HRESULT MAPI_E_INVALID_OBJECT = MakeHresult(0x80040108);
constexpr HRESULT MAPI_E_OBJECT_DELETED = MakeHresult(0x8004010A);
constexpr HRESULT MAPI_E_VERSION = MakeHresult(0x80040110);
constexpr HRESULT MAPI_E_DISK_ERROR = MakeHresult(0x80040116);
constexpr HRESULT MAPI_E_UNCONFIGURED = MakeHresult(0x8004011C);
constexpr HRESULT MAPI_E_END_OF_SESSION = MakeHresult(0x80040200);
constexpr HRESULT MAPI_E_INVALID_TYPE = MakeHresult(0x80040302);
constexpr HRESULT MAPI_E_TABLE_TOO_BIG = MakeHresult(0x80040403);
constexpr HRESULT MAPI_E_INTERFACE_NOT_SUPPORTED = E_NOINTERFACE;

// ---------------------------------------------------------------------------------------------
// Property tags
constexpr ULONG PT_UNSPECIFIED = 0x0000;
constexpr ULONG PT_NULL = 0x0001;
constexpr ULONG PT_I2 = 0x0002;
constexpr ULONG PT_LONG = 0x0003;
constexpr ULONG PT_ERROR = 0x000A;
constexpr ULONG PT_BOOLEAN = 0x000B;
constexpr ULONG PT_OBJECT = 0x000D;
constexpr ULONG PT_I8 = 0x0014;
constexpr ULONG PT_STRING8 = 0x001E;
constexpr ULONG PT_UNICODE = 0x001F;
constexpr ULONG PT_BINARY = 0x0102;

constexpr ULONG PROP_TAG(ULONG type, ULONG id) {
    return (id << 16) | type;
}
constexpr ULONG PROP_TYPE(ULONG tag) {
    return tag & 0xFFFF;
}
constexpr ULONG PROP_ID(ULONG tag) {
    return tag >> 16;
}
constexpr ULONG CHANGE_PROP_TYPE(ULONG tag, ULONG type) {
    return (tag & 0xFFFF0000) | type;
}

constexpr ULONG PR_BODY_A = 0x1000001E;
constexpr ULONG PR_BODY_W = 0x1000001F;
constexpr ULONG PR_INSTANCE_KEY = 0x0FF60102;
// The entry identifier of a message store's IPM subtree ("Top of Information Store").
constexpr ULONG PR_IPM_SUBTREE_ENTRYID = 0x35E00102;
constexpr ULONG PR_RECORD_KEY = 0x0FF90102;
constexpr ULONG PR_OBJECT_TYPE = 0x0FFE0003;
constexpr ULONG PR_ENTRYID = 0x0FFF0102;
constexpr ULONG PR_DISPLAY_NAME_A = 0x3001001E;
constexpr ULONG PR_DISPLAY_NAME_W = 0x3001001F;
constexpr ULONG PR_DISPLAY_NAME = PR_DISPLAY_NAME_A;
constexpr ULONG PR_DEFAULT_STORE = 0x3400000B;
constexpr ULONG PR_CONTAINER_FLAGS = 0x36000003;
constexpr ULONG PR_SUBFOLDERS = 0x360A000B;
constexpr ULONG PR_DEFAULT_PROFILE = 0x3D04000B;
constexpr ULONG PR_SERVICE_NAME_A = 0x3D09001E;
constexpr ULONG PR_SERVICE_UID = 0x3D0C0102;
constexpr ULONG PR_PROFILE_UNRESOLVED_NAME = 0x6607001E;
constexpr ULONG PR_PROFILE_UNRESOLVED_SERVER = 0x6608001E;
// The offline-store identifier of a folder.
constexpr ULONG PR_OST_IDENTIFIER = 0x7C040102;

// ---------------------------------------------------------------------------------------------
// Flags
constexpr ULONG MAPI_UNICODE = 0x80000000;
constexpr ULONG MAPI_LOGON_UI = 0x00000001;
constexpr ULONG MAPI_NEW_SESSION = 0x00000002;
constexpr ULONG MAPI_ALLOW_OTHERS = 0x00000008;
constexpr ULONG MAPI_EXPLICIT_PROFILE = 0x00000010;
constexpr ULONG MAPI_EXTENDED = 0x00000020;
constexpr ULONG MAPI_FORCE_DOWNLOAD = 0x00001000;
constexpr ULONG MAPI_SERVICE_UI_ALWAYS = 0x00002000;
constexpr ULONG MAPI_NO_MAIL = 0x00008000;
constexpr ULONG MAPI_NT_SERVICE = 0x00010000;
constexpr ULONG MAPI_PASSWORD_UI = 0x00020000;
constexpr ULONG MAPI_USE_DEFAULT = 0x00000040;

constexpr ULONG MAPI_MODIFY = 0x00000001;
constexpr ULONG MAPI_DEFERRED_ERRORS = 0x00000008;
constexpr ULONG MAPI_BEST_ACCESS = 0x00000010;
constexpr ULONG MAPI_FORCE_ACCESS = 0x00080000;
constexpr ULONG KEEP_OPEN_READONLY = 0x00000001;
constexpr ULONG KEEP_OPEN_READWRITE = 0x00000002;
constexpr ULONG FORCE_SAVE = 0x00000004;

constexpr ULONG SERVICE_UI_ALWAYS = 0x00000002;
constexpr ULONG SERVICE_UI_ALLOWED = 0x00000010;
constexpr ULONG MAPI_DIALOG = 0x00000008;

constexpr ULONG MDB_NO_DIALOG = 0x00000001;
constexpr ULONG MDB_WRITE = 0x00000004;
constexpr ULONG MDB_TEMPORARY = 0x00000020;
constexpr ULONG MDB_NO_MAIL = 0x00000080;
constexpr ULONG MDB_ONLINE = 0x00000100;

constexpr ULONG OPENSTORE_USE_ADMIN_PRIVILEGE = 0x00000001;
constexpr ULONG OPENSTORE_PUBLIC = 0x00000002;
constexpr ULONG OPENSTORE_HOME_LOGON = 0x00000004;
constexpr ULONG OPENSTORE_TAKE_OWNERSHIP = 0x00000008;
constexpr ULONG OPENSTORE_OVERRIDE_HOME_MDB = 0x00000010;

constexpr ULONG LOGOFF_NO_WAIT = 0x00000001;
constexpr ULONG LOGOFF_ORDERLY = 0x00000002;
constexpr ULONG LOGOFF_PURGE = 0x00000004;
constexpr ULONG LOGOFF_ABORT = 0x00000008;
constexpr ULONG LOGOFF_QUIET = 0x00000010;

constexpr ULONG CONVENIENT_DEPTH = 0x00000001;
constexpr ULONG SHOW_SOFT_DELETES = 0x00000002;

constexpr ULONG TBL_ASYNC = 0x00000001;
constexpr ULONG TBL_BATCH = 0x00000002;
constexpr ULONG TBL_NOADVANCE = 0x00000001;

constexpr BOOKMARK BOOKMARK_BEGINNING = 0;
constexpr BOOKMARK BOOKMARK_CURRENT = 1;
constexpr BOOKMARK BOOKMARK_END = 2;

constexpr ULONG MAPI_STORE = 0x00000001;
constexpr ULONG MAPI_FOLDER = 0x00000003;
constexpr ULONG MAPI_PROFSECT = 0x00000009;

constexpr ULONG RES_AND = 0;
constexpr ULONG RES_OR = 1;
constexpr ULONG RES_NOT = 2;
constexpr ULONG RES_CONTENT = 3;
constexpr ULONG RES_PROPERTY = 4;
constexpr ULONG RES_COMPAREPROPS = 5;
constexpr ULONG RES_BITMASK = 6;
constexpr ULONG RES_SIZE = 7;
constexpr ULONG RES_EXIST = 8;

constexpr ULONG RELOP_LT = 0;
constexpr ULONG RELOP_LE = 1;
constexpr ULONG RELOP_GT = 2;
constexpr ULONG RELOP_GE = 3;
constexpr ULONG RELOP_EQ = 4;
constexpr ULONG RELOP_NE = 5;

// ---------------------------------------------------------------------------------------------
// Structures. Arrays declared with one element are followed by as many as their count says.
constexpr std::size_t MAPI_DIM = 1;

struct MAPIUID {
    BYTE ab[16];
};
using LPMAPIUID = MAPIUID*;

struct ENTRYID {
    BYTE abFlags[4];
    BYTE ab[MAPI_DIM];
};
using LPENTRYID = ENTRYID*;

struct SBinary {
    ULONG cb;
    LPBYTE lpb;
};
using LPSBinary = SBinary*;

union PV {
    short int i;
    LONG l;
    ULONG ul;
    float flt;
    double dbl;
    unsigned short int b;
    std::int64_t li;
    char* lpszA;
    char16_t* lpszW;
    SBinary bin;
    GUID* lpguid;
    SCODE err;
    LONG x;
};

struct SPropValue {
    ULONG ulPropTag;
    ULONG dwAlignPad;
    PV Value;
};
using LPSPropValue = SPropValue*;

struct SPropTagArray {
    ULONG cValues;
    ULONG aulPropTag[MAPI_DIM];
};
using LPSPropTagArray = SPropTagArray*;

// A tag array of a fixed size, usable where an LPSPropTagArray is expected:
//   SizedSPropTagArray(2, columns) = {2, {PR_DISPLAY_NAME_W, PR_OST_IDENTIFIER}};
//   table->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), TBL_BATCH);
#define SizedSPropTagArray(_ctag, _name) \
    struct _SPropTagArray_##_name {      \
        ULONG cValues;                   \
        ULONG aulPropTag[_ctag];         \
    } _name
constexpr std::size_t CbNewSPropTagArray(std::size_t count) {
    return offsetof(SPropTagArray, aulPropTag) + count * sizeof(ULONG);
}

struct SPropProblem {
    ULONG ulIndex;
    ULONG ulPropTag;
    SCODE scode;
};
struct SPropProblemArray {
    ULONG cProblem;
    SPropProblem aProblem[MAPI_DIM];
};
using LPSPropProblemArray = SPropProblemArray*;

struct SRow {
    ULONG ulAdrEntryPad;
    ULONG cValues;
    LPSPropValue lpProps;
};
using LPSRow = SRow*;

struct SRowSet {
    ULONG cRows;
    SRow aRow[MAPI_DIM];
};
using LPSRowSet = SRowSet*;
constexpr std::size_t CbNewSRowSet(std::size_t count) {
    return offsetof(SRowSet, aRow) + count * sizeof(SRow);
}

struct SSortOrder {
    ULONG ulPropTag;
    ULONG ulOrder;
};
struct SSortOrderSet {
    ULONG cSorts;
    ULONG cCategories;
    ULONG cExpanded;
    SSortOrder aSort[MAPI_DIM];
};
using LPSSortOrderSet = SSortOrderSet*;

struct SRestriction;
using LPSRestriction = SRestriction*;

struct SAndRestriction {
    ULONG cRes;
    LPSRestriction lpRes;
};
struct SOrRestriction {
    ULONG cRes;
    LPSRestriction lpRes;
};
struct SNotRestriction {
    ULONG ulReserved;
    LPSRestriction lpRes;
};
struct SContentRestriction {
    ULONG ulFuzzyLevel;
    ULONG ulPropTag;
    LPSPropValue lpProp;
};
struct SPropertyRestriction {
    ULONG relop;
    ULONG ulPropTag;
    LPSPropValue lpProp;
};
struct SExistRestriction {
    ULONG ulReserved1;
    ULONG ulPropTag;
    ULONG ulReserved2;
};
struct SBitMaskRestriction {
    ULONG relBMR;
    ULONG ulPropTag;
    ULONG ulMask;
};

struct SRestriction {
    ULONG rt;
    union {
        SAndRestriction resAnd;
        SOrRestriction resOr;
        SNotRestriction resNot;
        SContentRestriction resContent;
        SPropertyRestriction resProperty;
        SExistRestriction resExist;
        SBitMaskRestriction resBitMask;
    } res;
};

// ---------------------------------------------------------------------------------------------
// Interface identifiers
constexpr IID MakeOleGuid(std::uint32_t l) {
    return {l, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
}
constexpr IID IID_IMAPISession = MakeOleGuid(0x00020300);
constexpr IID IID_IMAPITable = MakeOleGuid(0x00020301);
constexpr IID IID_IMAPIProp = MakeOleGuid(0x00020303);
constexpr IID IID_IProfSect = MakeOleGuid(0x00020304);
constexpr IID IID_IMsgStore = MakeOleGuid(0x00020306);
constexpr IID IID_IMAPIContainer = MakeOleGuid(0x0002030B);
constexpr IID IID_IMAPIFolder = MakeOleGuid(0x0002030C);

// ---------------------------------------------------------------------------------------------
// Interfaces
struct IMAPITable : IUnknown {
    virtual HRESULT SetColumns(LPSPropTagArray lpPropTagArray, ULONG ulFlags) = 0;
    // The current column set; free with MAPIFreeBuffer.
    virtual HRESULT QueryColumns(ULONG ulFlags, LPSPropTagArray* lpPropTagArray) = 0;
    virtual HRESULT GetRowCount(ULONG ulFlags, ULONG* lpulCount) = 0;
    virtual HRESULT SeekRow(BOOKMARK bkOrigin, LONG lRowCount, LONG* lplRowsSought) = 0;
    virtual HRESULT QueryPosition(ULONG* lpulRow, ULONG* lpulNumerator, ULONG* lpulDenominator) = 0;
    // Only RES_PROPERTY with RELOP_EQ, or none to lift the restriction.
    virtual HRESULT Restrict(LPSRestriction lpRestriction, ULONG ulFlags) = 0;
    // Rows from the current position; an empty row set at the end. Free with FreeProws.
    virtual HRESULT QueryRows(LONG lRowCount, ULONG ulFlags, LPSRowSet* lppRows) = 0;
};
using LPMAPITABLE = IMAPITable*;

struct IMAPIProp : IUnknown {
    virtual HRESULT SaveChanges(ULONG ulFlags) = 0;
    // Values in the order of the asked tags; a missing one is PROP_TAG(PT_ERROR, id) with
    // MAPI_E_NOT_FOUND and the call answers MAPI_W_ERRORS_RETURNED. Free with MAPIFreeBuffer.
    virtual HRESULT GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG* lpcValues,
                             LPSPropValue* lppPropArray) = 0;
    virtual HRESULT SetProps(ULONG cValues, LPSPropValue lpPropArray,
                             LPSPropProblemArray* lppProblems) = 0;
    virtual HRESULT DeleteProps(LPSPropTagArray lpPropTagArray,
                                LPSPropProblemArray* lppProblems) = 0;
};
using LPMAPIPROP = IMAPIProp*;

struct IProfSect : IMAPIProp {};
using LPPROFSECT = IProfSect*;

struct IMAPIContainer : IMAPIProp {
    virtual HRESULT GetHierarchyTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
};
using LPMAPICONTAINER = IMAPIContainer*;

struct IMAPIFolder : IMAPIContainer {};
using LPMAPIFOLDER = IMAPIFolder*;

struct IMsgStore : IMAPIProp {
    // With no entry identifier (cbEntryID 0) the store's root folder.
    virtual HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface,
                              ULONG ulFlags, ULONG* lpulObjType, IUnknown** lppUnk) = 0;
    virtual HRESULT StoreLogoff(ULONG* lpulFlags) = 0;
};
using LPMDB = IMsgStore*;

struct IExchangeManageStore : IUnknown {
    // The entry identifier of a mailbox on a server; free with MAPIFreeBuffer.
    virtual HRESULT CreateStoreEntryID(const char* lpszMsgStoreDN, const char* lpszMailboxDN,
                                       ULONG ulFlags, ULONG* lpcbEntryID,
                                       LPENTRYID* lppEntryID) = 0;
};
using LPEXCHANGEMANAGESTORE = IExchangeManageStore*;

struct IMAPISession : IUnknown {
    virtual HRESULT GetMsgStoresTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
    virtual HRESULT OpenMsgStore(ULONG_PTR ulUIParam, ULONG cbEntryID, LPENTRYID lpEntryID,
                                 LPCIID lpInterface, ULONG ulFlags, LPMDB* lppMDB) = 0;
    virtual HRESULT Logoff(ULONG_PTR ulUIParam, ULONG ulFlags, ULONG ulReserved) = 0;
};
using LPMAPISESSION = IMAPISession*;

// Service types: "MSEMS" (the Exchange server named by PR_PROFILE_UNRESOLVED_SERVER, the account
// by PR_PROFILE_UNRESOLVED_NAME), "VMLOCAL" (local folders, no server) and "VMSEALED" (local
// folders whose profile section cannot be opened: OpenProfileSection answers MAPI_E_NO_ACCESS).
// There is no second, private way into a section.
struct IMsgServiceAdmin : IUnknown {
    virtual HRESULT GetMsgServiceTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
    virtual HRESULT CreateMsgService(const char* lpszService, const char* lpszDisplayName,
                                     ULONG_PTR ulUIParam, ULONG ulFlags) = 0;
    virtual HRESULT DeleteMsgService(LPMAPIUID lpUID) = 0;
    virtual HRESULT ConfigureMsgService(LPMAPIUID lpUID, ULONG_PTR ulUIParam, ULONG ulFlags,
                                        ULONG cValues, LPSPropValue lpProps) = 0;
    virtual HRESULT OpenProfileSection(LPMAPIUID lpUID, LPCIID lpInterface, ULONG ulFlags,
                                       LPPROFSECT* lppProfSect) = 0;
};
using LPSERVICEADMIN = IMsgServiceAdmin*;

struct IProfAdmin : IUnknown {
    virtual HRESULT GetProfileTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
    virtual HRESULT CreateProfile(const char* lpszProfileName, const char* lpszPassword,
                                  ULONG_PTR ulUIParam, ULONG ulFlags) = 0;
    virtual HRESULT DeleteProfile(const char* lpszProfileName, ULONG ulFlags) = 0;
    virtual HRESULT AdminServices(const char* lpszProfileName, const char* lpszPassword,
                                  ULONG_PTR ulUIParam, ULONG ulFlags,
                                  LPSERVICEADMIN* lppServiceAdmin) = 0;
};
using LPPROFADMIN = IProfAdmin*;

// ---------------------------------------------------------------------------------------------
// Functions
HRESULT MAPIInitialize(LPVOID lpMapiInit);
// Accepted also when no MAPIInitialize preceded it.
void MAPIUninitialize();
HRESULT MAPIAdminProfiles(ULONG ulFlags, LPPROFADMIN* lppProfAdmin);

// The profile name is wide when MAPI_UNICODE is passed, 8-bit otherwise; the overload taken must
// agree with the flag (else MAPI_E_BAD_CHARWIDTH). Profiles never take a password.
HRESULT MAPILogonEx(ULONG_PTR ulUIParam, const char16_t* lpszProfileName,
                    const char16_t* lpszPassword, ULONG ulFlags, LPMAPISESSION* lppSession);
HRESULT MAPILogonEx(ULONG_PTR ulUIParam, const char* lpszProfileName, const char* lpszPassword,
                    ULONG ulFlags, LPMAPISESSION* lppSession);

SCODE MAPIAllocateBuffer(ULONG cbSize, LPVOID* lppBuffer);
// Memory that lives and dies with lpObject (a MAPIAllocateBuffer buffer or a buffer linked to one).
SCODE MAPIAllocateMore(ULONG cbSize, LPVOID lpObject, LPVOID* lppBuffer);
// Frees a MAPIAllocateBuffer buffer with everything linked to it. Null is accepted.
ULONG MAPIFreeBuffer(LPVOID lpBuffer);
// Frees every row's values, then the row set. Null is accepted.
void FreeProws(LPSRowSet lpRows);

// With a PT_UNSPECIFIED tag the first value of that property id, whatever its type.
LPSPropValue PpropFindProp(LPSPropValue lpPropArray, ULONG cValues, ULONG ulPropTag);

// Every row of the table; lpRestriction only RES_PROPERTY/RELOP_EQ (else MAPI_E_NO_SUPPORT),
// no sort order, crowsMax 0 for no limit (more rows than that: MAPI_E_TABLE_TOO_BIG).
HRESULT HrQueryAllRows(LPMAPITABLE lpTable, LPSPropTagArray lpPropTags,
                       LPSRestriction lpRestriction, LPSSortOrderSet lpSortOrderSet, LONG crowsMax,
                       LPSRowSet* lppRows);

// Writes the profile store to disk (fsync of the store file and its directory): the step that
// follows a profile deletion.
HRESULT FlushProfileStore();
