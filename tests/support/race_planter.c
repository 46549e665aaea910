/* The other user of the race tests. Run as an ordinary user beside a writer, it keeps changing
 * what the writer's path names, as fast as it can, until SIGTERM or SECONDS have passed:
 *
 *   race_planter SECONDS replant TOP UIDS PLANT... [-- TARGET...]
 *       Walks TOP (links never followed) and finds, in every folder it may write, the hidden
 *       names a writer may use: `.<name>.partial` and `.<name>~<uid>.partial` for each name there
 *       and each uid of UIDS (comma-separated), and the name of any hidden `.partial` entry of
 *       someone else's. Then, for as long as the walk took, it plants at each of them again and
 *       again, so that a name a writer frees is taken at once; then it removes what lies there
 *       where this user may (its own plants, anything in a folder that is not sticky), and walks
 *       again, the names free meanwhile. PLANT is `link:<where it leads>`, `fifo` or `file` (a
 *       file of its own), one after another in turn. Each TARGET path that is free gets the
 *       first link of the PLANTs.
 *   race_planter SECONDS exchange FOLDER LINK [FOLDER LINK]...
 *       Swaps each FOLDER with its LINK (renameat2 with RENAME_EXCHANGE) and back, over and over,
 *       the folder in place most of the time.
 *   race_planter SECONDS staging PATH LEADS_TO [PATH LEADS_TO]...
 *       Renames a folder at PATH away (to PATH-moved-<n>) and puts a link to LEADS_TO in its
 *       place; a free PATH gets the link too.
 *
 * At the end it prints what it did: "planted <n> removed <n> exchanged <n> moved <n>". */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

enum {
    kMaxPlants = 16,
    kMaxUids = 8,
    kMaxDepth = 8,
    kMaxNames = 1024,
    kMaxFolders = 256,
    kMaxSpots = 4096,
    kFolderBackNs = 20000,
};
static const char kPartial[] = ".partial";
static const char kPlantersBytes[] = "the planter's own file\n";

enum Kind { LINK, FIFO, OWN_FILE };
struct Plant {
    enum Kind kind;
    const char *leads_to;
};
/* A hidden name in a folder that this user may write. */
struct Spot {
    int folder;
    char name[NAME_MAX + 1];
};

static struct Plant plants[kMaxPlants];
static int n_plants;
static unsigned next_plant;
static long uids[kMaxUids];
static int n_uids;
static struct Spot spots[kMaxSpots];
static int n_spots;
static int folders[kMaxFolders];
static int n_folders;
static long planted, removed, exchanged, moved;
static volatile sig_atomic_t stopping;

static void stop(int signal_number) {
    (void)signal_number;
    stopping = 1;
}

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static int ends_with(const char *text, const char *end) {
    const size_t n = strlen(text), m = strlen(end);
    return n >= m && strcmp(text + n - m, end) == 0;
}

static void plant_at(int folder, const char *name) {
    const struct Plant *p = &plants[next_plant++ % (unsigned)n_plants];
    int made = 0;
    if (p->kind == LINK) {
        made = symlinkat(p->leads_to, folder, name) == 0;
    } else if (p->kind == FIFO) {
        made = mkfifoat(folder, name, 0666) == 0;
    } else {
        const int fd = openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
        if (fd >= 0) {
            made = write(fd, kPlantersBytes, sizeof kPlantersBytes - 1) >= 0;
            close(fd);
        }
    }
    planted += made;
}

static void remove_at(int folder, const char *name) {
    if (unlinkat(folder, name, 0) == 0 || (errno == EISDIR && unlinkat(folder, name, AT_REMOVEDIR) == 0)) ++removed;
}

static void add_spot(int folder, const char *format, const char *name, long uid) {
    if (n_spots == kMaxSpots) return;
    struct Spot *spot = &spots[n_spots];
    if (snprintf(spot->name, sizeof spot->name, format, name, uid) >= (int)sizeof spot->name) return;
    spot->folder = folder;
    ++n_spots;
}

static void add_spots_beside(int folder, const char *name) {
    add_spot(folder, ".%s.partial", name, 0);
    for (int k = 0; k < n_uids; ++k) add_spot(folder, ".%s~%ld.partial", name, uids[k]);
}

/* Collects the spots under `folder`; the folders it opens stay open for the planting. */
static void walk(int folder, int depth) {
    static char names[kMaxDepth][kMaxNames][NAME_MAX + 1];
    int n = 0;
    DIR *listing = fdopendir(dup(folder));
    if (!listing) return;
    rewinddir(listing); /* the copy shares the offset that the last walk left at the end */
    for (struct dirent *e; n < kMaxNames && (e = readdir(listing));) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) strcpy(names[depth][n++], e->d_name);
    }
    closedir(listing);
    /* a folder this user may not write is only passed through, to the folders in it */
    const int writable = faccessat(folder, ".", W_OK, AT_EACCESS) == 0;
    for (int k = 0; k < n && !stopping; ++k) {
        const char *name = names[depth][k];
        struct stat st;
        if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (name[0] == '.' && ends_with(name, kPartial)) {
            if (writable && st.st_uid != getuid()) add_spot(folder, "%s", name, 0); /* a writer's, by any name */
            continue;
        }
        if (writable) add_spots_beside(folder, name);
        if (S_ISDIR(st.st_mode) && depth + 1 < kMaxDepth && n_folders < kMaxFolders) {
            const int inner = openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            if (inner < 0) continue;
            folders[n_folders++] = inner;
            walk(inner, depth + 1);
        }
    }
}

static const char *first_link(void) {
    for (int k = 0; k < n_plants; ++k) {
        if (plants[k].kind == LINK) return plants[k].leads_to;
    }
    return NULL;
}

static void read_uids(const char *list) {
    for (const char *p = list; p && *p && n_uids < kMaxUids; p = strchr(p, ',') ? strchr(p, ',') + 1 : NULL) {
        uids[n_uids++] = atol(p);
    }
}

static int replant(double end, int argc, char **argv) {
    if (argc < 3) return 2;
    const int top = open(argv[0], O_RDONLY | O_DIRECTORY);
    if (top < 0) return perror(argv[0]), 1;
    read_uids(argv[1]);
    int k = 2;
    for (; k < argc && strcmp(argv[k], "--") != 0 && n_plants < kMaxPlants; ++k) {
        if (strncmp(argv[k], "link:", 5) == 0) {
            plants[n_plants++] = (struct Plant){LINK, argv[k] + 5};
        } else {
            plants[n_plants++] = (struct Plant){strcmp(argv[k], "fifo") == 0 ? FIFO : OWN_FILE, NULL};
        }
    }
    if (n_plants == 0) return 2;
    char **targets = argv + k + (k < argc);
    const int n_targets = argc - k - (k < argc);
    const char *link = first_link();
    while (!stopping && now() < end) {
        n_spots = n_folders = 0;
        const double walked = now();
        walk(top, 0);
        const double planting_ends = 2 * now() - walked;
        while (!stopping && now() < planting_ends) {
            for (int s = 0; s < n_spots; ++s) plant_at(spots[s].folder, spots[s].name);
            for (int t = 0; t < n_targets && link; ++t) planted += symlink(link, targets[t]) == 0;
        }
        for (int s = 0; s < n_spots; ++s) remove_at(spots[s].folder, spots[s].name);
        for (int f = 0; f < n_folders; ++f) close(folders[f]);
    }
    close(top);
    return 0;
}

static int swap(const char *a, const char *b) {
    return syscall(SYS_renameat2, AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) == 0;
}

/* The link takes the folder's name for a moment, then the folder is back for a while: a writer
 * mostly checks the folder, and now and then uses the link. */
static int exchange(double end, int argc, char **argv) {
    if (argc < 2 || argc % 2) return 2;
    const struct timespec folder_back = {0, kFolderBackNs};
    while (!stopping && now() < end) {
        for (int k = 0; k < argc; k += 2) {
            if (swap(argv[k], argv[k + 1])) exchanged += 1 + swap(argv[k], argv[k + 1]);
        }
        nanosleep(&folder_back, NULL);
    }
    return 0;
}

static int staging(double end, int argc, char **argv) {
    if (argc < 2 || argc % 2) return 2;
    char aside[PATH_MAX];
    while (!stopping && now() < end) {
        for (int k = 0; k < argc; k += 2) {
            struct stat st;
            if (lstat(argv[k], &st) == 0 && S_ISDIR(st.st_mode)) {
                snprintf(aside, sizeof aside, "%s-moved-%ld", argv[k], moved);
                if (rename(argv[k], aside) != 0) continue;
                ++moved;
            }
            planted += symlink(argv[k + 1], argv[k]) == 0;
        }
    }
    return 0;
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s SECONDS replant|exchange|staging ...\n", argv[0]);
        return 2;
    }
    signal(SIGTERM, stop);
    umask(0);
    const double end = now() + atof(argv[1]);
    const char *mode = argv[2];
    int status = 2;
    if (strcmp(mode, "replant") == 0) status = replant(end, argc - 3, argv + 3);
    if (strcmp(mode, "exchange") == 0) status = exchange(end, argc - 3, argv + 3);
    if (strcmp(mode, "staging") == 0) status = staging(end, argc - 3, argv + 3);
    if (status == 2) fprintf(stderr, "%s: bad arguments for %s\n", argv[0], mode);
    printf("planted %ld removed %ld exchanged %ld moved %ld\n", planted, removed, exchanged, moved);
    return status;
}
