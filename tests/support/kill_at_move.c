/* Preloaded into a child that archives: each rename (renameat, between folders held open) that
 * moves a file out of the archive's
 * staging folder into the target (a staged file, or an earlier file the undo puts back) is
 * logged to MOVE_LOG; with COUNT_WRITES, so is each file written whole straight into the target
 * (a hidden ".<name>...partial" file renamed onto its name outside the staging folder). The
 * process kills itself with SIGKILL just before rename number KILL_AT_MOVE, as an out-of-memory
 * kill would land, sends itself SIGINT just before rename number INT_AT_MOVE, as Ctrl-C would
 * land, stops itself (SIGSTOP, until SIGCONT) just before rename number STOP_AT_MOVE, as a writer
 * the system does not run for a while would pause there, or the renames whose numbers FAIL_AT_MOVE
 * lists (comma-separated) fail with the error number FAIL_ERRNO, as a full disk, a failing
 * device or a refused permission fails them. Each mkdir waits MKDIR_DELAY_MS milliseconds
 * first, as on a slow network file system; with SIGNAL_AT_MKDIR set to "<pid>:<n>:<signal>,...",
 * each process <pid> is sent its signal just before mkdir number <n>, as another process ends or
 * starts at that moment. With NO_FCHMODAT2 set, the fchmodat2 system call is missing (ENOSYS), as on
 * kernels before 6.6. With SWAP_AT_REMOVAL set, the first file removed below
 * the staging folder finds that folder exchanged, just before, with a link to SWAP_AT_REMOVAL, as a
 * colleague who may rename entries in a team folder exchanges it. Just before rename number
 * REPLACE_AT_MOVE, each folder beside the one the file moves into is replaced by a new folder,
 * the old one renamed aside, as such a colleague would do. With EXCHANGE_AT_READLINK set to
 * a link's path, the first reading of that link finds it exchanged, just before, with the folder
 * <path>.folder, or with the entry EXCHANGE_WITH names where that is set (both stay). With
 * LINK_AT_OPEN set to a name, every opening of a folder of that name that follows no link fails as
 * a link there fails it, while the entry stays a folder, as a colleague who exchanges that folder
 * with a link each time it is looked at would have it; openat2 then fails as on a kernel without
 * it, so that every walk goes part by part. With EXCHANGE_STAGING set to a folder's path, the
 * staging folder (a hidden ".partial" folder: the archive's, or a folder copy's) is exchanged with
 * that folder (renameat2 with RENAME_EXCHANGE), as a colleague who may write its folder and
 * watches it would: with EXCHANGE_AT=made, just after the mkdir that makes it; with
 * EXCHANGE_AT=look<n>, just before the n-th look at it by its name (a status read that follows no
 * link) once a first entry was moved out of it; with EXCHANGE_AT=opened, just after the first open
 * of an entry at such a name that follows no link, which may be another user's entry standing there.
 * With EXCHANGE_AT=aside, the first entry a move sets aside into the staging folder (a file it
 * replaces) is that folder instead, exchanged just before, and where the move renames it aside, a
 * new file takes the name at once; a move that exchanges it for the staged entry (renameat2 with
 * RENAME_EXCHANGE) counts as a rename, and the entry it replaces is that folder the same way.
 * With PLANT_AT_MARK set to a path, that entry is renamed to the unfinished mark's name just
 * before the first rename onto that name, as a colleague who renames a file there while a write
 * begins would. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static const char staging_mark[] = "/.archive-staging";
static int moves;
static int moved_out, staging_looks, staging_exchanged;

static int listed(const char *list, int n) {
    for (const char *p = list; p && *p; p = strchr(p, ',') ? strchr(p, ',') + 1 : NULL) {
        if (atoi(p) == n) return 1;
    }
    return 0;
}

/* The path of `name` in the folder `fd` holds, as /proc shows it. */
static void path_at(int fd, const char *name, char *out, size_t size) {
    char link[64], folder[4096];
    ssize_t n = -1;
    if (fd != AT_FDCWD) {
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        n = readlink(link, folder, sizeof folder - 1);
    }
    if (n >= 0 && name[0] == 0) {  /* the descriptor's own file (readlinkat(fd, "")) */
        folder[n] = 0;
        snprintf(out, size, "%s", folder);
        return;
    }
    if (name[0] == '/' || n < 0) {
        snprintf(out, size, "%s", name);
        return;
    }
    folder[n] = 0;
    snprintf(out, size, "%s/%s", folder, name);
}

/* True for a written file's hidden name, which its writer renames onto the file's name. */
static int hidden_partial(const char *path) {
    const char *name = strrchr(path, '/') ? strrchr(path, '/') + 1 : path;
    const size_t size = strlen(name), suffix = strlen(".partial");
    return name[0] == '.' && size > suffix && strcmp(name + size - suffix, ".partial") == 0;
}

/* Puts a new folder in the place of each folder beside the one that `path` lies in, the old one
 * renamed aside (to <name>.replaced), as a colleague who may rename entries there would. */
static void replace_folders_beside(const char *path) {
    char folder[8192], grand[8192], entry[8400], aside[8500];
    snprintf(folder, sizeof folder, "%s", path);
    char *cut = strrchr(folder, '/');
    if (!cut) return;
    *cut = 0;
    snprintf(grand, sizeof grand, "%s", folder);
    cut = strrchr(grand, '/');
    if (!cut) return;
    *cut = 0;
    DIR *d = opendir(grand);
    if (!d) return;
    for (struct dirent *e; (e = readdir(d));) {
        if (e->d_name[0] == '.' || e->d_type != DT_DIR) continue;
        snprintf(entry, sizeof entry, "%s/%s", grand, e->d_name);
        if (strcmp(entry, folder) == 0) continue;
        snprintf(aside, sizeof aside, "%s.replaced", entry);
        if (rename(entry, aside) == 0) mkdir(entry, 0700);
    }
    closedir(d);
}

/* Logs, kills, interrupts or fails a move out of the staging folder; 0 to go on. */
static int before_move(const char *from, const char *to) {
    const int written = getenv("COUNT_WRITES") && hidden_partial(from);
    if ((strstr(from, staging_mark) || written) && !strstr(to, staging_mark)) {
        const char *kill_at = getenv("KILL_AT_MOVE");
        const char *int_at = getenv("INT_AT_MOVE");
        const char *log = getenv("MOVE_LOG");
        ++moves;
        if (kill_at && moves == atoi(kill_at)) kill(getpid(), SIGKILL);
        if (int_at && moves == atoi(int_at)) kill(getpid(), SIGINT);
        const char *stop_at = getenv("STOP_AT_MOVE");
        if (stop_at && moves == atoi(stop_at)) kill(getpid(), SIGSTOP);
        const char *replace_at = getenv("REPLACE_AT_MOVE");
        if (replace_at && moves == atoi(replace_at)) replace_folders_beside(to);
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
    return 0;
}

/* The C library's own renameat2, which the shim's own exchanges call too. */
static int real_renameat2(int from_fd, const char *from, int to_fd, const char *to, unsigned int flags) {
    static int (*real)(int, const char *, int, const char *, unsigned int);
    if (!real) real = (int (*)(int, const char *, int, const char *, unsigned int))dlsym(RTLD_NEXT, "renameat2");
    return real(from_fd, from, to_fd, to, flags);
}

/* A rename's two paths (each PATH_SIZE), the move logged, killed, interrupted or failed; 0 to go on. */
#define PATH_SIZE 8192
static void plant_at_mark(const char *to_path) {
    static int planted;
    const char *plant = getenv("PLANT_AT_MARK"), *mark = "/.archive-unfinished";
    const size_t n = strlen(to_path), m = strlen(mark);
    if (!plant || planted || n < m || strcmp(to_path + n - m, mark) != 0) return;
    planted = 1;
    rename(plant, to_path);
}

static int renaming(int from_fd, const char *from, int to_fd, const char *to, char *from_path, char *to_path) {
    path_at(from_fd, from, from_path, PATH_SIZE);
    path_at(to_fd, to, to_path, PATH_SIZE);
    plant_at_mark(to_path);
    if (before_move(from_path, to_path) != 0) return -1;
    if (strstr(from_path, ".partial/") && !strstr(to_path, ".partial/")) moved_out = 1;
    return 0;
}

/* With EXCHANGE_AT=aside, true once: for the first entry a move sets aside, `entry`, which is
 * exchanged with EXCHANGE_STAGING just before. */
static int exchanged_aside(const char *entry) {
    const char *at = getenv("EXCHANGE_AT"), *with = getenv("EXCHANGE_STAGING");
    if (!at || !with || strcmp(at, "aside") != 0 || staging_exchanged) return 0;
    staging_exchanged = 1;
    real_renameat2(AT_FDCWD, entry, AT_FDCWD, with, RENAME_EXCHANGE);
    return 1;
}

int renameat(int from_fd, const char *from, int to_fd, const char *to) {
    static int (*real_renameat)(int, const char *, int, const char *);
    if (!real_renameat) real_renameat = (int (*)(int, const char *, int, const char *))dlsym(RTLD_NEXT, "renameat");
    char from_path[PATH_SIZE], to_path[PATH_SIZE];
    if (renaming(from_fd, from, to_fd, to, from_path, to_path) != 0) return -1;
    const int aside = !strstr(from_path, ".partial/") && strstr(to_path, ".partial/") && exchanged_aside(from_path);
    const int done = real_renameat(from_fd, from, to_fd, to);
    if (aside && done == 0) close(open(from_path, O_WRONLY | O_CREAT | O_EXCL, 0644));
    return done;
}

/* An exchange (RENAME_EXCHANGE) moves a staged entry into place as a rename does, the entry it
 * replaces going the other way: it is logged, killed, interrupted or failed as such a rename is, and
 * with EXCHANGE_AT=aside the entry it replaces is EXCHANGE_STAGING instead, exchanged just before. */
int renameat2(int from_fd, const char *from, int to_fd, const char *to, unsigned int flags) {
    char from_path[PATH_SIZE], to_path[PATH_SIZE];
    if (renaming(from_fd, from, to_fd, to, from_path, to_path) != 0) return -1;
    if ((flags & RENAME_EXCHANGE) && strstr(from_path, ".partial/") && !strstr(to_path, ".partial/")) {
        exchanged_aside(to_path);
    }
    return real_renameat2(from_fd, from, to_fd, to, flags);
}

/* Exchanges the entry `name` of the folder `fd` holds with EXCHANGE_STAGING, once, where that
 * entry's name is a hidden ".partial" one. */
static void exchange_staging_at(int fd, const char *name) {
    const char *with = getenv("EXCHANGE_STAGING");
    char path[8192];
    if (!with || staging_exchanged) return;
    path_at(fd, name, path, sizeof path);
    if (!hidden_partial(path)) return;
    staging_exchanged = 1;
    real_renameat2(AT_FDCWD, path, AT_FDCWD, with, RENAME_EXCHANGE);
}

int mkdirat(int fd, const char *path, mode_t mode) {
    static int (*real_mkdirat)(int, const char *, mode_t);
    if (!real_mkdirat) real_mkdirat = (int (*)(int, const char *, mode_t))dlsym(RTLD_NEXT, "mkdirat");
    static int mkdirs;
    ++mkdirs;
    for (const char *p = getenv("SIGNAL_AT_MKDIR"); p && *p; p = strchr(p, ',') ? strchr(p, ',') + 1 : NULL) {
        long pid, at, sig;
        if (sscanf(p, "%ld:%ld:%ld", &pid, &at, &sig) == 3 && at == mkdirs) kill((pid_t)pid, (int)sig);
    }
    const char *delay = getenv("MKDIR_DELAY_MS");
    if (delay) {
        const long ms = atol(delay);
        const struct timespec wait = {ms / 1000, (ms % 1000) * 1000000L};
        nanosleep(&wait, NULL);
    }
    const int made = real_mkdirat(fd, path, mode);
    const char *at = getenv("EXCHANGE_AT");
    if (made == 0 && at && strcmp(at, "made") == 0) exchange_staging_at(fd, path);
    return made;
}

/* Renames the staging folder that `path` lies in aside and puts a link to `to` in its place. */
static void exchange_staging(const char *path, const char *to) {
    char staging[8192], aside[8300];
    const char *mark = strstr(path, staging_mark);
    const char *end = mark ? strchr(mark + 1, '/') : NULL;
    if (!end) return;
    snprintf(staging, sizeof staging, "%.*s", (int)(end - path), path);
    snprintf(aside, sizeof aside, "%s.moved", staging);
    if (rename(staging, aside) == 0) symlink(to, staging);
}

int unlinkat(int fd, const char *name, int flags) {
    static int (*real_unlinkat)(int, const char *, int);
    static int swapped;
    if (!real_unlinkat) real_unlinkat = (int (*)(int, const char *, int))dlsym(RTLD_NEXT, "unlinkat");
    const char *to = getenv("SWAP_AT_REMOVAL");
    if (to && !swapped && flags == 0) {
        char path[8192];
        path_at(fd, name, path, sizeof path);
        if (strstr(path, staging_mark)) {
            swapped = 1;
            exchange_staging(path, to);
        }
    }
    return real_unlinkat(fd, name, flags);
}

ssize_t readlinkat(int fd, const char *name, char *buffer, size_t size) {
    static ssize_t (*real_readlinkat)(int, const char *, char *, size_t);
    static int exchanged;
    if (!real_readlinkat) real_readlinkat = (ssize_t (*)(int, const char *, char *, size_t))dlsym(RTLD_NEXT, "readlinkat");
    const char *link = getenv("EXCHANGE_AT_READLINK");
    if (link && !exchanged) {
        char path[8192], folder[8300];
        path_at(fd, name, path, sizeof path);
        if (strcmp(path, link) == 0) {
            exchanged = 1;
            const char *with = getenv("EXCHANGE_WITH");
            snprintf(folder, sizeof folder, "%s.folder", link);
            if (with) {
                real_renameat2(AT_FDCWD, link, AT_FDCWD, with, RENAME_EXCHANGE);
            } else if (unlink(link) == 0) {
                rename(folder, link);
            }
        }
    }
    return real_readlinkat(fd, name, buffer, size);
}

int openat(int fd, const char *name, int flags, ...) {
    static int (*real_openat)(int, const char *, int, ...);
    if (!real_openat) real_openat = (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, "openat");
    mode_t mode = 0;
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    const char *swapped = getenv("LINK_AT_OPEN");
    if (swapped && (flags & O_DIRECTORY) && (flags & O_NOFOLLOW) && strcmp(name, swapped) == 0) {
        errno = ELOOP;
        return -1;
    }
    const int opened = real_openat(fd, name, flags, mode);
    const char *at = getenv("EXCHANGE_AT");
    if (opened >= 0 && (flags & O_NOFOLLOW) && at && strcmp(at, "opened") == 0) exchange_staging_at(fd, name);
    return opened;
}

long syscall(long number, ...) {
    static long (*real_syscall)(long, ...);
    if (!real_syscall) real_syscall = (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall");
    va_list args;
    va_start(args, number);
    long a[6];  /* as the C library's own syscall reads them: six words, whatever the call takes */
    for (int k = 0; k < 6; ++k) a[k] = va_arg(args, long);
    va_end(args);
    /* 452: fchmodat2, its number the same on every architecture */
    if ((number == SYS_openat2 && getenv("LINK_AT_OPEN")) || (number == 452 && getenv("NO_FCHMODAT2"))) {
        errno = ENOSYS;
        return -1;
    }
    return real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

/* With FAST_CLOCK set to a factor, the monotonic clock runs that many times faster than the
 * system's, from its first reading on: a wait of a minute passes in well under a second. */
int clock_gettime(clockid_t id, struct timespec *now) {
    static int (*real_clock_gettime)(clockid_t, struct timespec *);
    static long long first = -1;
    if (!real_clock_gettime) {
        real_clock_gettime = (int (*)(clockid_t, struct timespec *))dlsym(RTLD_NEXT, "clock_gettime");
    }
    const int done = real_clock_gettime(id, now);
    const char *fast = getenv("FAST_CLOCK");
    if (done != 0 || !fast || id != CLOCK_MONOTONIC) return done;
    const long long ns = now->tv_sec * 1000000000LL + now->tv_nsec;
    if (first < 0) first = ns;
    const long long scaled = first + (ns - first) * atoll(fast);
    now->tv_sec = scaled / 1000000000LL;
    now->tv_nsec = scaled % 1000000000LL;
    return done;
}

/* A look at a hidden ".partial" folder by its name, once a first entry was moved out of it: the
 * look numbered EXCHANGE_AT=look<n> finds it exchanged just before. */
static int (*real_fstatat)(int, const char *, struct stat *, int);

static void before_look(int fd, const char *name, int flags) {
    const char *at = getenv("EXCHANGE_AT");
    struct stat st;
    if (!at || strncmp(at, "look", 4) != 0 || !moved_out || staging_exchanged || !(flags & AT_SYMLINK_NOFOLLOW)) {
        return;
    }
    if (!real_fstatat) real_fstatat = (int (*)(int, const char *, struct stat *, int))dlsym(RTLD_NEXT, "fstatat");
    const char *last = strrchr(name, '/') ? strrchr(name, '/') + 1 : name;
    if (!hidden_partial(last) || real_fstatat(fd, name, &st, flags) != 0 || !S_ISDIR(st.st_mode)) return;
    if (++staging_looks == atoi(at + 4)) exchange_staging_at(fd, name);
}

int fstatat(int fd, const char *name, struct stat *st, int flags) {
    before_look(fd, name, flags);
    if (!real_fstatat) real_fstatat = (int (*)(int, const char *, struct stat *, int))dlsym(RTLD_NEXT, "fstatat");
    return real_fstatat(fd, name, st, flags);
}

int fstatat64(int fd, const char *name, struct stat64 *st, int flags) {
    static int (*real_fstatat64)(int, const char *, struct stat64 *, int);
    if (!real_fstatat64) {
        real_fstatat64 = (int (*)(int, const char *, struct stat64 *, int))dlsym(RTLD_NEXT, "fstatat64");
    }
    before_look(fd, name, flags);
    return real_fstatat64(fd, name, st, flags);
}
