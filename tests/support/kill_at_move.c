/* Preloaded into a child that archives: each rename that moves a staged file out of the
 * archive's staging folder into the target is logged to MOVE_LOG. The process kills itself
 * with SIGKILL just before rename number KILL_AT_MOVE, as an out-of-memory kill would land, or
 * rename number FAIL_AT_MOVE fails with the error number FAIL_ERRNO, as a full disk, a failing
 * device or a refused permission fails it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char staging_mark[] = "/.archive-staging";
static int moves;

int rename(const char *from, const char *to) {
    static int (*real_rename)(const char *, const char *);
    if (!real_rename) real_rename = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
    if (strstr(from, staging_mark) && !strstr(to, staging_mark)) {
        const char *kill_at = getenv("KILL_AT_MOVE");
        const char *fail_at = getenv("FAIL_AT_MOVE");
        const char *log = getenv("MOVE_LOG");
        ++moves;
        if (kill_at && moves == atoi(kill_at)) kill(getpid(), SIGKILL);
        if (fail_at && moves == atoi(fail_at)) {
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
