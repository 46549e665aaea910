/* Preloaded into a child that archives: each rename that moves a file out of the archive's
 * staging folder into the target (a staged file, or an earlier file the undo puts back) is
 * logged to MOVE_LOG. The process kills itself with SIGKILL just before rename number
 * KILL_AT_MOVE, as an out-of-memory kill would land, or the renames whose numbers FAIL_AT_MOVE
 * lists (comma-separated) fail with the error number FAIL_ERRNO, as a full disk, a failing
 * device or a refused permission fails them. Each mkdir waits MKDIR_DELAY_MS milliseconds
 * first, as on a slow network file system. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static const char staging_mark[] = "/.archive-staging";
static int moves;

static int listed(const char *list, int n) {
    for (const char *p = list; p && *p; p = strchr(p, ',') ? strchr(p, ',') + 1 : NULL) {
        if (atoi(p) == n) return 1;
    }
    return 0;
}

int rename(const char *from, const char *to) {
    static int (*real_rename)(const char *, const char *);
    if (!real_rename) real_rename = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
    if (strstr(from, staging_mark) && !strstr(to, staging_mark)) {
        const char *kill_at = getenv("KILL_AT_MOVE");
        const char *log = getenv("MOVE_LOG");
        ++moves;
        if (kill_at && moves == atoi(kill_at)) kill(getpid(), SIGKILL);
        if (listed(getenv("FAIL_AT_MOVE"), moves)) {
            errno = atoi(getenv("FAIL_ERRNO"));
            return -1;
        }
        if (log) {
            FILE *f = fopen(log, "a");
            if (f) {
                fprintf(f, "%s\n", to);
                fclose(f);
            }
        }
    }
    return real_rename(from, to);
}

int mkdir(const char *path, mode_t mode) {
    static int (*real_mkdir)(const char *, mode_t);
    if (!real_mkdir) real_mkdir = (int (*)(const char *, mode_t))dlsym(RTLD_NEXT, "mkdir");
    const char *delay = getenv("MKDIR_DELAY_MS");
    if (delay) {
        const long ms = atol(delay);
        const struct timespec wait = {ms / 1000, (ms % 1000) * 1000000L};
        nanosleep(&wait, NULL);
    }
    return real_mkdir(path, mode);
}
