/* A small C host of the installed library: Initialize, one local backup of
 * <work>/src into <work>/backup and its restore into <work>/out, then
 * Uninitialize. Exits 0 when every step succeeded.
 *
 *   host WORK USER UID */
#include <Backup.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Drives the library through its C interface and checks one backup and its restore. The main
   thread builds three JSON texts, starts each job and then polls a flag, while the status
   callbacks store the job's final text and raise that flag. The lock guards the flags and texts
   that both sides share. Each step runs only if the ones before it succeeded, but Uninitialize is
   called in either case. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int backupEnded, restoreEnded;
static char backupEnd[4096], restoreEnd[4096];

/* ASCII to UTF-16; the paths of this host are ASCII. */
static char16_t* Wide(const char* text) {
    size_t n = strlen(text);
    char16_t* out = malloc((n + 1) * sizeof *out);
    if (!out) exit(2);
    /* The loop runs to n inclusive, so the terminating zero is copied too. */
    for (size_t i = 0; i <= n; ++i) out[i] = (unsigned char)text[i];
    return out;
}

/* Writes at most size - 1 characters and then a zero, so size must be at least 1: "abcdef" into 4
   bytes gives "abc". A null text gives an empty string, and units from 128 up become question
   marks. */
static void Narrow(const char16_t* text, char* out, size_t size) {
    size_t i = 0;
    for (; text && text[i] && i + 1 < size; ++i) out[i] = text[i] < 128 ? (char)text[i] : '?';
    out[i] = 0;
}

static void OnLog(void* context, const char16_t* message, int level) {
    (void)context;
    if (level == eLogCallbackError) {
        char line[1024];
        Narrow(message, line, sizeof line);
        fprintf(stderr, "log: %s\n", line);
    }
}

static int OnBackup(void* context, int type, const char16_t* id, const char16_t* json) {
    (void)context;
    (void)id;
    if (type == eBackupStatusNotificationEnded) {
        pthread_mutex_lock(&lock);
        /* The text is stored before the flag is raised, under one lock, so whoever sees the flag
           set finds the text complete. */
        Narrow(json, backupEnd, sizeof backupEnd);
        backupEnded = 1;
        pthread_mutex_unlock(&lock);
    }
    return eStatusCallbackContinue;
}

static int OnRestore(void* context, int type, const char16_t* id, const char16_t* json) {
    (void)context;
    (void)id;
    if (type == eRestoreStatusNotificationEnded) {
        pthread_mutex_lock(&lock);
        Narrow(json, restoreEnd, sizeof restoreEnd);
        restoreEnded = 1;
        pthread_mutex_unlock(&lock);
    }
    return eStatusCallbackContinue;
}

/* Waits up to 60 s for the flag; the Ended text must say no error. */
static int WaitEnded(int* flag, const char* text, const char* what) {
    /* 6000 rounds with a pause of 10 ms each make up the 60 s, not counting the time spent outside
       the pause. */
    for (int i = 0; i < 6000; ++i) {
        pthread_mutex_lock(&lock);
        int ended = *flag;
        pthread_mutex_unlock(&lock);
        if (ended) {
            /* The comma belongs to the search, so the value must be exactly 0. Both members have
               to be found: a text lacking either counts as a failure. */
            if (strstr(text, "\"iLastError\":0,") && strstr(text, "\"iFilesErrors\":0,")) return 1;
            fprintf(stderr, "%s ended with an error: %s\n", what, text);
            return 0;
        }
        struct timespec pause = {0, 10000000};
        nanosleep(&pause, NULL);
    }
    fprintf(stderr, "%s did not end\n", what);
    return 0;
}

static int Call(int result, const char* what) {
    if (result != eSdkOk) fprintf(stderr, "%s answered %d\n", what, result);
    return result == eSdkOk;
}

/* Exit code 2 stands for a wrong argument count or failed allocation, 1 for a step that failed. */
int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: host WORK USER UID\n");
        return 2;
    }
    const char* work = argv[1];
    char text[4096];
    snprintf(text, sizeof text, "{\"UserName\":\"%s\"}", argv[2]);
    char16_t* configuration = Wide(text);
    snprintf(text, sizeof text,
             "{\"id\":\"hostcheck\",\"name\":\"Host check\",\"usersid\":\"S-1-22-1-%s\","
             "\"source\":{\"item\":[{\"path\":\"%s/src\"}]},"
             "\"destination\":{\"media\":3,\"local\":\"%s/backup\"},\"settings\":{\"compressed\":true}}",
             argv[3], work, work);
    char16_t* profile = Wide(text);
    snprintf(text, sizeof text,
             "{\"id\":\"hostrestore\",\"usersid\":\"S-1-22-1-%s\","
             "\"source\":{\"media\":3,\"location\":\"%s/backup\",\"item\":[\"/hostcheck\"]},"
             "\"destination\":{\"location\":\"%s/out\"}}",
             argv[3], work, work);
    char16_t* restore = Wide(text);

    int ok = Call(Initialize(configuration, OnLog, OnBackup, OnRestore, NULL), "Initialize");
    /* Once ok is 0 the && skips the remaining calls, so no wait starts for a job that was never
       started. */
    ok = ok && Call(CreateBackupProfile(u"hostcheck", profile), "CreateBackupProfile");
    ok = ok && Call(StartBackupProfile(u"hostcheck"), "StartBackupProfile");
    ok = ok && WaitEnded(&backupEnded, backupEnd, "the backup");
    /* There is no separate start call as for the backup: the wait follows the creation directly. */
    ok = ok && Call(CreateRestoreProfile(u"hostrestore", restore), "CreateRestoreProfile");
    ok = ok && WaitEnded(&restoreEnded, restoreEnd, "the restore");
    Uninitialize();
    /* The texts are freed only after Uninitialize, so they stay valid for as long as the library
       is running. */
    free(configuration);
    free(profile);
    free(restore);
    return ok ? 0 : 1;
}
