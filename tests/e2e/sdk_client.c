/* A C client of libvexsdk built from its header alone: creates an engine, sets a few things, reads
 * the backup settings back and destroys the engine, checking each call's code. Standard output
 * stays empty; failures and the process id go to standard error.
 *   sdk_client <working dir> <update dir> <dist folder, where libqv_service.so must come from>
 *   sdk_client --create-fails <working dir> <update dir>   (expects the creation to give 4)
 *   sdk_client --inproc <working dir> <update dir> <code>   (cloud and real-time off; expects
 *       VEX_InitializeInprocMode to give the code)
 *   sdk_client --inproc-cloud <working dir> <update dir> <code>   (the same with the cloud on)
 *   sdk_client --scan <working dir> <update dir> <demo dir> <report file>   (scans every sample of
 *       <demo dir>/cases.tsv with its envelope, synchronously and asynchronously, with nothing that
 *       asks DNS; one report line per scan)
 *   sdk_client --scan-cloud <working dir> <update dir> <demo dir> <report file>   (the same with the
 *       cloud and IP reputation on; then expects 203.0.113.66 to be reported as spam)
 *   sdk_client --update <working dir> <update dir> <start-up source> <second source> <date>
 *       (cloud and real-time off; the start-up source holds the installed bases, the second a later
 *       update released at the date, in seconds since 1970) */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <link.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "vexsdk.h"

static int failures = 0;

static void Expect(int32_t got, int32_t wanted, const char* call) {
    if (got == wanted) return;
    fprintf(stderr, "sdk_client: %s gave %d, expected %d\n", call, (int)got, (int)wanted);
    ++failures;
}

static void OnEvent(VexEngineHandle engine, VexEventHandle event, void* userData) {
    (void)engine;
    (void)event;
    (void)userData;
}

struct Found {
    char path[4096];
};

static int FindServices(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    const char* name = info->dlpi_name;
    const char* slash = strrchr(name, '/');
    struct Found* found = data;
    if (slash && strcmp(slash + 1, "libqv_service.so") == 0 && !realpath(name, found->path)) found->path[0] = '\0';
    return 0;
}

enum { kMaxCases = 64, kLineSize = 8192 };

struct Verdict {
    int status;
    VexScanId id;
    char line[kLineSize];
};

/* "status=<s> rating=<r> method=<m> headers=<h1>|<h2>..." of a result handle. */
static void Describe(VexScanStatus status, VexCheckResultHandle result, char* line, size_t size) {
    const char* method = VEX_GetResultMethod(result);
    int used = snprintf(line, size, "status=%d rating=%d error=%d method=%s headers=", (int)status,
                        (int)VEX_GetResultRating(result), (int)VEX_GetResultError(result), method ? method : "(null)");
    uint64_t count = 0;
    const char* const* headers = VEX_GetResultServiceHeaders(result, &count);
    for (uint64_t i = 0; i < count && used >= 0 && (size_t)used < size; ++i) {
        used += snprintf(line + used, size - (size_t)used, "%s%s", i ? "|" : "", headers[i]);
    }
}

static void OnScanned(VexScanId scanId, VexScanStatus status, VexCheckResultHandle result, void* userData) {
    (void)scanId;
    struct Verdict* verdict = userData;
    verdict->id = scanId;
    verdict->status = status;
    Describe(status, result, verdict->line, sizeof verdict->line);
}

static int ScanSamples(const char* working_dir, const char* update_dir, const char* demo, const char* report_path,
                       int cloud) {
    VexEngineHandle engine = 0;
    Expect(VEX_CreateEngine(&engine, 1, working_dir, update_dir), VEX_S_OK, "VEX_CreateEngine");
    const VexOption off[] = {VEX_OPTION_CLOUD, VEX_OPTION_OLMT, VEX_OPTION_PROVIDE_STATISTICS, VEX_OPTION_DMARC,
                             VEX_OPTION_DNS_HEURISTIC, VEX_OPTION_LISTS};
    for (size_t i = cloud ? 1 : 0; i < sizeof off / sizeof off[0]; ++i)
        Expect(VEX_DisableOption(engine, off[i]), VEX_S_OK, "VEX_DisableOption");
    Expect(VEX_InitializeInprocMode(engine), VEX_S_OK, "VEX_InitializeInprocMode");

    char path[4096];
    snprintf(path, sizeof path, "%s/cases.tsv", demo);
    FILE* cases = fopen(path, "r");
    FILE* report = fopen(report_path, "w");
    if (!cases || !report) {
        fprintf(stderr, "sdk_client: cannot open %s or %s\n", path, report_path);
        return 1;
    }
    static char names[kMaxCases][256];
    static struct Verdict sync_verdicts[kMaxCases];
    static struct Verdict async_verdicts[kMaxCases];
    VexMessageHandle messages[kMaxCases];
    int count = 0;
    char row[1024];
    while (count < kMaxCases && fgets(row, sizeof row, cases)) {
        if (row[0] == '#' || row[0] == '\n') continue;
        char address[64];
        char sender[256];
        if (sscanf(row, "%255[^\t]\t%63[^\t]\t%255[^\t]", names[count], address, sender) != 3) continue;
        snprintf(path, sizeof path, "%s/%s", demo, names[count]);
        unsigned char bytes[4];
        Expect(inet_pton(AF_INET, address, bytes), 1, "inet_pton");
        Expect(VEX_PrepareFile(&messages[count], path, NULL), VEX_S_OK, "VEX_PrepareFile");
        /* The process's first messages. */
        if (count < 2) Expect((int32_t)messages[count], count + 1, "message handle");
        Expect(VEX_MessageSetIp4Address(messages[count], bytes), VEX_S_OK, "VEX_MessageSetIp4Address");
        Expect(VEX_MessageSetMailFrom(messages[count], sender), VEX_S_OK, "VEX_MessageSetMailFrom");
        VexCheckResultHandle result = 0;
        const VexScanStatus status = VEX_ScanMessage(engine, messages[count], &result);
        Describe(status, result, sync_verdicts[count].line, sizeof sync_verdicts[count].line);
        Expect(VEX_DestroyCheckResult(result), VEX_S_OK, "VEX_DestroyCheckResult");
        async_verdicts[count].status = -1;
        ++count;
    }
    VexScanId first_id = 0;
    for (int i = 0; i < count; ++i) {
        Expect(VEX_ScanMessageAsync(engine, messages[i], OnScanned, i == 0 ? &first_id : NULL, &async_verdicts[i]),
               VEX_S_OK, "VEX_ScanMessageAsync");
    }
    Expect(VEX_WaitAllAsyncScans(engine), VEX_S_OK, "VEX_WaitAllAsyncScans");
    Expect((int32_t)first_id, 1, "the first scan id");
    if (count > 0) Expect((int32_t)async_verdicts[0].id, 1, "the first callback's scan id");
    for (int i = 0; i < count; ++i) {
        fprintf(report, "%s\tsync\t%s\n", names[i], sync_verdicts[i].line);
        fprintf(report, "%s\tasync\t%s\n", names[i], async_verdicts[i].status < 0 ? "no callback" : async_verdicts[i].line);
        Expect(VEX_DestroyMessage(messages[i]), VEX_S_OK, "VEX_DestroyMessage");
    }
    fclose(report);
    fclose(cases);
    if (cloud) Expect(VEX_CheckIpReputation(engine, "203.0.113.66", NULL), VEX_STATUS_SPAM, "VEX_CheckIpReputation");
    Expect(VEX_DestroyEngine(engine), VEX_S_OK, "VEX_DestroyEngine");
    return failures == 0 ? 0 : 1;
}

static int Loaded(const char* name) {
    void* handle = dlopen(name, RTLD_NOW | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != NULL;
}

int main(int argc, char** argv) {
    fprintf(stderr, "pid=%d\n", (int)getpid());
    VexEngineHandle engine = 0;
    if (argc == 4 && strcmp(argv[1], "--create-fails") == 0) {
        Expect(VEX_CreateEngine(&engine, 1, argv[2], argv[3]), VEX_E_FAILED, "VEX_CreateEngine");
        Expect(engine == 0, 1, "the handle left untouched");
        return failures == 0 ? 0 : 1;
    }
    if (argc == 6 && strcmp(argv[1], "--scan") == 0) return ScanSamples(argv[2], argv[3], argv[4], argv[5], 0);
    if (argc == 6 && strcmp(argv[1], "--scan-cloud") == 0) return ScanSamples(argv[2], argv[3], argv[4], argv[5], 1);
    if (argc == 5 && (strcmp(argv[1], "--inproc") == 0 || strcmp(argv[1], "--inproc-cloud") == 0)) {
        Expect(VEX_CreateEngine(&engine, 1, argv[2], argv[3]), VEX_S_OK, "VEX_CreateEngine");
        if (strcmp(argv[1], "--inproc") == 0)
            Expect(VEX_DisableOption(engine, VEX_OPTION_CLOUD), VEX_S_OK, "VEX_DisableOption(CLOUD)");
        Expect(VEX_DisableOption(engine, VEX_OPTION_OLMT), VEX_S_OK, "VEX_DisableOption(OLMT)");
        Expect(VEX_InitializeInprocMode(engine), atoi(argv[4]), "VEX_InitializeInprocMode");
        if (strcmp(argv[1], "--inproc") == 0)
            Expect(Loaded("libnetweave.so"), 0, "no network module without the cloud");
        Expect(VEX_DestroyEngine(engine), VEX_S_OK, "VEX_DestroyEngine");
        /* The engine's end closes what its start opened. */
        Expect(Loaded("libvex-loader-5-7-0.x.so"), 0, "the loader unloaded");
        Expect(Loaded("libbundleio.so"), 0, "libbundleio.so unloaded");
        Expect(Loaded("libnetweave.so"), 0, "libnetweave.so unloaded");
        return failures == 0 ? 0 : 1;
    }
    if (argc == 7 && strcmp(argv[1], "--update") == 0) {
        Expect(VEX_CreateEngine(&engine, 1, argv[2], argv[3]), VEX_S_OK, "VEX_CreateEngine");
        Expect(VEX_DisableOption(engine, VEX_OPTION_CLOUD), VEX_S_OK, "VEX_DisableOption(CLOUD)");
        Expect(VEX_DisableOption(engine, VEX_OPTION_OLMT), VEX_S_OK, "VEX_DisableOption(OLMT)");
        Expect(VEX_InitializeInprocMode(engine), VEX_S_OK, "VEX_InitializeInprocMode");
        Expect(VEX_Update(engine, argv[4], 0), VEX_S_NOTHING_TO_UPDATE, "VEX_Update(start-up source)");
        Expect(VEX_Update(engine, argv[5], 0), VEX_S_OK, "VEX_Update(second source)");
        int64_t date = 0;
        Expect(VEX_GetDatabaseDate(engine, &date), VEX_S_OK, "VEX_GetDatabaseDate");
        Expect(date == atoll(argv[6]), 1, "the second update's release date");
        Expect(VEX_DestroyEngine(engine), VEX_S_OK, "VEX_DestroyEngine");
        return failures == 0 ? 0 : 1;
    }
    if (argc != 4) {
        fprintf(stderr, "usage: sdk_client <working dir> <update dir> <dist dir>\n");
        return 2;
    }
    Expect(VEX_CreateEngine(&engine, 1, argv[1], argv[2]), VEX_S_OK, "VEX_CreateEngine");
    Expect(engine == 1, 1, "handle 1");

    struct Found found = {""};
    dl_iterate_phdr(FindServices, &found);
    char dist_file[4096];
    char wanted[4096];
    snprintf(dist_file, sizeof dist_file, "%s/libqv_service.so", argv[3]);
    if (!realpath(dist_file, wanted)) wanted[0] = '\0';
    if (!wanted[0] || strcmp(found.path, wanted) != 0) {
        fprintf(stderr, "sdk_client: libqv_service.so loaded as '%s', not '%s'\n", found.path, wanted);
        ++failures;
    }

    Expect(VEX_SetTimeout(engine, 2000), VEX_S_OK, "VEX_SetTimeout");
    Expect(VEX_EnableOption(engine, VEX_OPTION_EASTERN_LANGUAGES_FILTRATION), VEX_S_OK, "VEX_EnableOption");
    Expect(VEX_AddToList(engine, VEX_LIST_WHITE_IP, "10.0.0.1"), VEX_S_OK, "VEX_AddToList");
    Expect(VEX_SetProxySettings(engine, "proxy", 3128, "u", "s3cr3tPw", VEX_PROXY_AUTH_BASIC), VEX_S_OK,
           "VEX_SetProxySettings");
    Expect(VEX_SetEventCallback(engine, OnEvent, NULL), VEX_S_OK, "VEX_SetEventCallback");

    uint16_t enable = 7;
    const char* folder = NULL;
    Expect(VEX_GetDatabasesBackupSettings(engine, &enable, &folder), VEX_S_OK, "VEX_GetDatabasesBackupSettings");
    char expected_folder[4096];
    snprintf(expected_folder, sizeof expected_folder, "%s/updater/vexsdk6/backup", argv[2]);
    Expect(enable, 1, "backup switch");
    if (!folder || strcmp(folder, expected_folder) != 0) {
        fprintf(stderr, "sdk_client: backup folder '%s'\n", folder ? folder : "(null)");
        ++failures;
    }
    Expect(VEX_DestroyEngine(engine), VEX_S_OK, "VEX_DestroyEngine");
    return failures == 0 ? 0 : 1;
}
