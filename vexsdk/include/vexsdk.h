#ifndef VEXSDK_H
#define VEXSDK_H

/*
 * The C interface of libvexsdk: an engine over a working and a bases folder, its settings and
 * lists, base updates, messages, synchronous and asynchronous scans, check results, events and
 * the IP reputation check.
 *
 * Every function returns a VexResultCode unless its comment says otherwise, and never lets an
 * exception escape. Handles are unsigned 64-bit values; 0 is never a handle, and a destroyed
 * handle is invalid (VEX_E_BAD_PARAMETER). Texts are NUL-terminated UTF-8. Texts and arrays the
 * library hands out belong to it; the caller never frees them.
 */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. 0 to 3 report success (1 and 2 answer yes/no questions); 4 and above are
 * failures. 12 to 15 are reserved and never returned. */
typedef int32_t VexResultCode;
enum {
    VEX_S_OK = 0,
    VEX_S_TRUE = 1,
    VEX_S_FALSE = 2,
    VEX_S_NOTHING_TO_UPDATE = 3,
    VEX_E_FAILED = 4,
    VEX_E_NOT_SUPPORTED = 5,
    VEX_E_BAD_PARAMETER = 6,
    VEX_E_NOT_INITIALIZED = 7,
    VEX_E_NO_MEMORY = 8,
    VEX_E_IO = 9,
    VEX_E_BASES_CORRUPTED = 10,
    VEX_E_CANCELED = 11,
    VEX_E_TIMEOUT = 16,
    VEX_E_ALREADY_INITIALIZED = 17,
    VEX_E_FILE_NOT_FOUND = 18,
    VEX_E_ACCESS_DENIED = 19,
    VEX_E_SCANNING_QUEUE_FULL = 20,
    VEX_E_SERVICE_DISABLED = 21,
    VEX_E_ALREADY_STARTED = 22,
    VEX_E_BASES_INVALID_SIGNATURE = 23,
    VEX_E_UPDATE_FAILED = 24
};

/* The status of a scan or of an IP reputation check. */
typedef int32_t VexScanStatus;
enum {
    VEX_STATUS_NOT_SPAM = 0,
    VEX_STATUS_ERROR = 1,
    VEX_STATUS_SPAM = 2,
    VEX_STATUS_PROBABLE = 3,
    VEX_STATUS_AUTO_RESPONDER = 4,
    VEX_STATUS_BLACKLISTED = 5,
    VEX_STATUS_TRUSTED_SOURCE = 6,
    VEX_STATUS_MASS_MAIL = 7,
    VEX_STATUS_QUARANTINED = 8
};

/* Event codes, and the severity derived from them: INFO for 1 and 3, ERROR for 2, 8 and 9,
 * INVALID for 0 and any other code. */
typedef int32_t VexEventCode;
enum {
    VEX_EVENT_INVALID = 0,
    VEX_EVENT_DATABASES_UPDATED = 1,
    VEX_EVENT_DATABASES_UPDATE_FAILED = 2,
    VEX_EVENT_NOTHING_TO_UPDATE = 3,
    VEX_EVENT_PROXY_CONNECTION_FAILED = 8,
    VEX_EVENT_PROXY_AUTHORIZATION_FAILED = 9
};

typedef int32_t VexEventSeverity;
enum {
    VEX_EVENT_SEVERITY_INVALID = 0,
    VEX_EVENT_SEVERITY_INFO = 1,
    VEX_EVENT_SEVERITY_ERROR = 2
};

/* Engine options. The traces name them without the VEX_OPTION_ prefix (13 as
 * VEX_PROVIDE_STATISTICS). A new engine has every option on except 12 and 15. While ANTI_SPAM is
 * off only options 5, 6, 13 and 14 may be queried or changed (others: VEX_E_SERVICE_DISABLED). */
typedef uint32_t VexOption;
enum {
    VEX_OPTION_HEURISTIC = 0,
    VEX_OPTION_DMARC = 1,
    VEX_OPTION_DNS_HEURISTIC = 2,
    VEX_OPTION_LISTS = 3,
    VEX_OPTION_ANTI_PHISHING = 4,
    VEX_OPTION_IP_REPUTATION = 5,
    VEX_OPTION_CLOUD = 6,
    VEX_OPTION_OLMT = 7,
    VEX_OPTION_REPUTATION_FILTERING = 8,
    VEX_OPTION_GRAPHICAL_ANALYSIS = 9,
    VEX_OPTION_ATTACHMENT_ANALYSIS = 10,
    VEX_OPTION_OBSCENE_FILTRATION = 11,
    VEX_OPTION_EASTERN_LANGUAGES_FILTRATION = 12,
    VEX_OPTION_PROVIDE_STATISTICS = 13,
    VEX_OPTION_ANTI_SPAM = 14,
    VEX_OPTION_CYRILLIC_FILTRATION = 15
};

/* The engine's lists, one list of texts per type. The IP lists take IPv4 dotted quads, the e-mail
 * lists texts of the form "^.+@.+$". */
typedef uint32_t VexListType;
enum {
    VEX_LIST_WHITE_PHRASE = 0,
    VEX_LIST_BLACK_PHRASE = 1,
    VEX_LIST_WHITE_IP = 2,
    VEX_LIST_BLACK_IP = 3,
    VEX_LIST_WHITE_EMAIL = 4,
    VEX_LIST_BLACK_EMAIL = 5,
    VEX_LIST_BLACK_SUR = 6,
    VEX_LIST_BLACK_DNS = 7
};

typedef int32_t VexProxyAuthType;
enum {
    VEX_PROXY_AUTH_AUTO = 0,
    VEX_PROXY_AUTH_BASIC = 1,
    VEX_PROXY_AUTH_NTLM = 2
};

/* An engine handle is the 1-based slot of the engine; only one engine exists at a time. Message,
 * check-result and event handles come from counters starting at 1. */
typedef uint64_t VexEngineHandle;
typedef uint64_t VexMessageHandle;
typedef uint64_t VexCheckResultHandle;
typedef uint64_t VexEventHandle;
/* The id of an asynchronous scan. */
typedef uint64_t VexScanId;

/* Called on a thread of the library for every event of the engine, with the user data given to
 * VEX_SetEventCallback. The event handle is valid only during the call. */
typedef void (*VexEventCallback)(VexEngineHandle engine, VexEventHandle event, void* userData);

/* Called on a scan thread when an asynchronous scan ends (and once more for a message held back
 * by reputation filtering, first with VEX_STATUS_QUARANTINED). The result handle is valid only
 * during the call and must not be destroyed. */
typedef void (*VexScanCompletionCallback)(VexScanId scanId, VexScanStatus status,
                                          VexCheckResultHandle result, void* userData);

/* ---- Engine lifecycle ---- */

/* apiVersion must be 1; both folders must be given. VEX_E_ALREADY_INITIALIZED while another
 * engine exists. The engine reads vexlog.conf beside the running program when it is created. */
VexResultCode VEX_CreateEngine(VexEngineHandle* outEngine, int32_t apiVersion, const char* workingDir,
                               const char* updateDir);
/* Waits for the calls in flight on the engine, then frees its slot. */
VexResultCode VEX_DestroyEngine(VexEngineHandle engine);
/* Loads the modules and the anti-spam engine with the bases of the update folder. Options,
 * time-out, thread count, cache size, reputation filtering, lists and the event callback must be
 * set before: afterwards they give VEX_E_ALREADY_INITIALIZED. */
VexResultCode VEX_InitializeInprocMode(VexEngineHandle engine);
/* The release date of the loaded bases, in seconds since 1970-01-01. */
VexResultCode VEX_GetDatabaseDate(VexEngineHandle engine, int64_t* databaseDate);

/* ---- Settings and lists ---- */

/* VEX_S_TRUE when the option is on, VEX_S_FALSE when it is off. */
VexResultCode VEX_IsOptionEnabled(VexEngineHandle engine, VexOption option);
/* VEX_S_OK when the option changed, VEX_S_FALSE when it already had that state. */
VexResultCode VEX_EnableOption(VexEngineHandle engine, VexOption option);
VexResultCode VEX_DisableOption(VexEngineHandle engine, VexOption option);
/* The scan time-out in milliseconds: 0 (no limit) or at least 2000; 1 to 1999 give
 * VEX_E_BAD_PARAMETER. The default is 6000. */
VexResultCode VEX_SetTimeout(VexEngineHandle engine, uint32_t timeoutMs);
/* The asynchronous scan threads; 0 selects the default, 16. */
VexResultCode VEX_SetMaxAsyncCheckThreads(VexEngineHandle engine, int32_t threadCount);
/* The cloud cache in KiB, at most 4194303; 0 means no cache. */
VexResultCode VEX_SetCloudCacheSize(VexEngineHandle engine, uint32_t cacheSizeKb);
/* 0 selects the defaults, 40 minutes and 100 MiB. */
VexResultCode VEX_ConfigureReputationFiltering(VexEngineHandle engine, uint32_t messageTtlMinutes,
                                               uint32_t storageSizeMb);
/* VEX_S_FALSE when the list already holds the same item. */
VexResultCode VEX_AddToList(VexEngineHandle engine, VexListType listType, const char* item);
/* The backup switch (0 or 1) and the engine's backup folder, valid until that folder changes or
 * the engine is destroyed. */
VexResultCode VEX_GetDatabasesBackupSettings(VexEngineHandle engine, uint16_t* enable,
                                             const char** backupFolder);
/* enable is 0 or 1. */
VexResultCode VEX_SetDatabasesBackupSettings(VexEngineHandle engine, uint16_t enable,
                                             const char* backupFolder);
/* Allowed before and after VEX_InitializeInprocMode. A null login or password means none; the
 * password never reaches a trace. Host, login and password are widened byte by byte (no UTF-8
 * decoding), so only ASCII converts faithfully. An authType other than 0, 1 and 2 gives
 * VEX_E_FAILED after host, port, login and password were already replaced. */
VexResultCode VEX_SetProxySettings(VexEngineHandle engine, const char* host, uint16_t port,
                                   const char* login, const char* password, VexProxyAuthType authType);

/* ---- Base updates ---- */

/* A null or empty source needs a non-zero useMakerServers. Runs one update and returns when it
 * has ended: VEX_S_OK when the bases changed, VEX_S_NOTHING_TO_UPDATE, or a failure
 * (VEX_E_UPDATE_FAILED for any failure without a code of its own). */
VexResultCode VEX_Update(VexEngineHandle engine, const char* updateSource, uint8_t useMakerServers);
/* Starts periodic updates every intervalSeconds (0: every 60 seconds), replacing those already
 * running. A source matching "^(http|ftp|https):.*$" is a URL; any other must be an existing
 * folder. Each update's outcome arrives as an event. Needs VEX_InitializeInprocMode. */
VexResultCode VEX_AutoUpdate(VexEngineHandle engine, uint32_t intervalSeconds, const char* updateSource,
                             uint8_t useMakerServers);

/* ---- Messages ---- */

/* Copies length bytes of a whole message (a length of 0 makes an empty message). Needs no
 * engine. */
VexResultCode VEX_PrepareMessage(VexMessageHandle* outMessage, const char* data, size_t length);
/* A message read from messagePath when it is scanned, with an optional SMTP transcript. Both must
 * name regular files (or links to them). */
VexResultCode VEX_PrepareFile(VexMessageHandle* outMessage, const char* messagePath, const char* smtpDataPath);
/* The message lives on while a scan still holds it. */
VexResultCode VEX_DestroyMessage(VexMessageHandle message);
/* The envelope setters give VEX_E_ALREADY_STARTED for a message scheduled for an asynchronous
 * scan; null or empty texts give VEX_E_BAD_PARAMETER. Each recipient call adds one recipient. */
VexResultCode VEX_MessageAddRecipient(VexMessageHandle message, const char* recipient);
VexResultCode VEX_MessageSetMailFrom(VexMessageHandle message, const char* mailFrom);
VexResultCode VEX_MessageSetHeloName(VexMessageHandle message, const char* heloName);
VexResultCode VEX_MessageSetClientName(VexMessageHandle message, const char* clientName);
/* 4 bytes of an IPv4 address in network byte order, as inet_pton writes them. */
VexResultCode VEX_MessageSetIp4Address(VexMessageHandle message, const void* addr);
/* 16 bytes of an IPv6 address in network byte order. */
VexResultCode VEX_MessageSetIp6Address(VexMessageHandle message, const void* addr);

/* ---- Scans ---- */

/* Scans synchronously within the engine's time-out and returns the scan status (not a result
 * code): VEX_STATUS_ERROR on every failure. With outResult, a result handle is always handed out,
 * carrying the failure's code; the caller destroys it with VEX_DestroyCheckResult. Scans of one
 * engine may run in parallel from any number of threads. */
VexScanStatus VEX_ScanMessage(VexEngineHandle engine, VexMessageHandle message, VexCheckResultHandle* outResult);
/* Queues the scan and returns at once; callback is required. */
VexResultCode VEX_ScanMessageAsync(VexEngineHandle engine, VexMessageHandle message,
                                   VexScanCompletionCallback callback, VexScanId* outScanId, void* userData);
/* Queued scans never call back; running ones do. */
VexResultCode VEX_CancelAllAsyncScans(VexEngineHandle engine);
VexResultCode VEX_WaitAllAsyncScans(VexEngineHandle engine);
VexResultCode VEX_CancelAsyncScan(VexScanId scanId);
VexResultCode VEX_WaitAsyncScan(VexScanId scanId);
/* Checks the address text against the IP reputation service and returns the status, as
 * VEX_ScanMessage does. Needs the options IP_REPUTATION and CLOUD. */
VexScanStatus VEX_CheckIpReputation(VexEngineHandle engine, const char* address, VexCheckResultHandle* outResult);

/* ---- Check results ---- */

/* The detection method; null when the result carries an error or the handle is invalid. Valid
 * until the result is destroyed. */
const char* VEX_GetResultMethod(VexCheckResultHandle result);
/* The rating, 0 to 65535; -1 when the result carries an error or the handle is invalid. */
int32_t VEX_GetResultRating(VexCheckResultHandle result);
/* The error the result carries, 0 when none; VEX_E_BAD_PARAMETER for an invalid handle. */
VexResultCode VEX_GetResultError(VexCheckResultHandle result);
/* The service header lines and their number in *count; null (count 0) when the result carries an
 * error or the handle is invalid, and null with *count untouched when count is null. */
const char* const* VEX_GetResultServiceHeaders(VexCheckResultHandle result, uint64_t* count);
/* The URLs found in the message. The error the result carries when it has one. */
VexResultCode VEX_GetMessageUrls(VexCheckResultHandle result, const char* const** urls, int32_t* count);
/* VEX_E_NOT_SUPPORTED for the result of an asynchronous scan. */
VexResultCode VEX_DestroyCheckResult(VexCheckResultHandle result);

/* ---- Events ---- */

/* A null callback is allowed: events are then only traced. */
VexResultCode VEX_SetEventCallback(VexEngineHandle engine, VexEventCallback callback, void* userData);
/* 0 for an invalid handle. */
VexEventCode VEX_GetEventCode(VexEventHandle event);
/* 0 for an invalid handle. */
VexEventSeverity VEX_GetEventSeverity(VexEventHandle event);
/* Valid until the callback returns; null for an invalid handle. */
const char* VEX_GetEventMessage(VexEventHandle event);

#ifdef __cplusplus
}
#endif

#endif /* VEXSDK_H */
