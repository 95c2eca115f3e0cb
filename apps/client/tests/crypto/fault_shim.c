/* Preloaded into the vault probe: makes chosen file system calls on files of a chosen name fail with
   a chosen errno, so the store's real code path meets EMFILE, EIO, ENOSPC or a refused rename; or kills
   the process right after a chosen call, as a crash there would. The probe arms and clears the faults
   through the functions below. It also follows every name a call creates (a folder, a file, a link or
   a rename's target) until the folder holding it is flushed, so a test can tell what a power cut could
   still take. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#define MAX_FAULTS 4
/* The `error` of a fault that kills the process after the real call instead of failing it. */
#define FAULT_KILL (-1)

struct fault {
    char op[16]; /* a call, or "any" */
    char name[128]; /* a file name; one ending in '*' is a prefix */
    int error;
    int remaining; /* -1: until cleared */
    int skip; /* matching calls let through first */
};

static struct fault faults[MAX_FAULTS];
static atomic_int armed;

void velmor_fault_arm_after(const char* op, const char* name, int error, int count, int skip) {
    int n = atomic_load(&armed);
    if (n >= MAX_FAULTS) return;
    snprintf(faults[n].op, sizeof faults[n].op, "%s", op);
    snprintf(faults[n].name, sizeof faults[n].name, "%s", name);
    faults[n].error = error;
    faults[n].remaining = count;
    faults[n].skip = skip;
    atomic_store(&armed, n + 1);
}

void velmor_fault_arm(const char* op, const char* name, int error, int count) {
    velmor_fault_arm_after(op, name, error, count, 0);
}

void velmor_fault_clear(void) { atomic_store(&armed, 0); }

static const char* base_name(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

static int name_matches(const char* pattern, const char* name) {
    size_t len = strlen(pattern);
    if (len > 0 && pattern[len - 1] == '*') return strncmp(pattern, name, len - 1) == 0;
    return strcmp(pattern, name) == 0;
}

/* Nonzero (the errno, or FAULT_KILL) when `op` on `path` is to fail now. */
static int fault_for(const char* op, const char* path) {
    int n = atomic_load(&armed);
    if (n == 0 || path == NULL) return 0;
    for (int i = 0; i < n; ++i) {
        struct fault* f = &faults[i];
        if (f->remaining == 0 || (strcmp(f->op, op) != 0 && strcmp(f->op, "any") != 0) ||
            !name_matches(f->name, base_name(path)))
            continue;
        if (f->skip > 0) {
            f->skip--;
            continue;
        }
        if (f->remaining > 0) f->remaining--;
        return f->error;
    }
    return 0;
}

static int fault_for_fd(const char* op, int fd) {
    if (atomic_load(&armed) == 0) return 0;
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t len = readlink(link, target, sizeof target - 1);
    if (len <= 0) return 0;
    target[len] = '\0';
    return fault_for(op, target);
}

/* After the real call: a crash right there. */
static void kill_if(int fault) {
    if (fault == FAULT_KILL) raise(SIGKILL);
}

/* ---- names not yet on disk ---- */

#define MAX_FRESH 512
static char fresh[MAX_FRESH][PATH_MAX];
static int fresh_count;
static pthread_mutex_t fresh_lock = PTHREAD_MUTEX_INITIALIZER;

/* `path` as its folder's real path and its own name. */
static int split_real(const char* path, char* folder, char* name) {
    char copy[PATH_MAX];
    snprintf(copy, sizeof copy, "%s", path);
    size_t len = strlen(copy);
    while (len > 1 && copy[len - 1] == '/') copy[--len] = '\0';
    char* slash = strrchr(copy, '/');
    const char* dir = ".";
    if (slash == copy) dir = "/";
    else if (slash) {
        *slash = '\0';
        dir = copy;
    }
    snprintf(name, NAME_MAX + 1, "%s", slash ? slash + 1 : copy);
    return realpath(dir, folder) != NULL;
}

static void note_fresh(const char* path) {
    char folder[PATH_MAX], name[NAME_MAX + 1];
    if (!path || !split_real(path, folder, name)) return;
    pthread_mutex_lock(&fresh_lock);
    char full[PATH_MAX + NAME_MAX + 2];
    snprintf(full, sizeof full, "%s/%s", strcmp(folder, "/") == 0 ? "" : folder, name);
    int known = 0;
    for (int i = 0; i < fresh_count; ++i)
        if (strcmp(fresh[i], full) == 0) known = 1;
    if (!known && fresh_count < MAX_FRESH && strlen(full) < PATH_MAX) memcpy(fresh[fresh_count++], full, strlen(full) + 1);
    pthread_mutex_unlock(&fresh_lock);
}

/* A folder flushed: the names in it are on disk. */
static void note_synced(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return;
    char link[64], folder[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t len = readlink(link, folder, sizeof folder - 1);
    if (len <= 0) return;
    folder[len] = '\0';
    pthread_mutex_lock(&fresh_lock);
    for (int i = 0; i < fresh_count;) {
        const char* slash = strrchr(fresh[i], '/');
        size_t dirlen = (size_t)(slash - fresh[i]);
        int inside = dirlen == (size_t)len ? strncmp(fresh[i], folder, dirlen) == 0 : (dirlen == 0 && strcmp(folder, "/") == 0);
        if (inside) {
            if (i != fresh_count - 1) memcpy(fresh[i], fresh[fresh_count - 1], PATH_MAX);
            fresh_count--;
        } else {
            ++i;
        }
    }
    pthread_mutex_unlock(&fresh_lock);
}

/* The names under `root` that exist but a power cut could still take, separated by spaces. */
void velmor_fault_unsynced(const char* root, char* out, size_t size) {
    char real_root[PATH_MAX];
    if (size == 0) return;
    out[0] = '\0';
    if (!realpath(root, real_root)) return;
    size_t root_len = strlen(real_root), used = 0;
    pthread_mutex_lock(&fresh_lock);
    for (int i = 0; i < fresh_count; ++i) {
        struct stat st;
        if (strncmp(fresh[i], real_root, root_len) != 0 || lstat(fresh[i], &st) != 0) continue;
        int n = snprintf(out + used, size - used, "%s%s", used ? " " : "", fresh[i] + root_len + 1);
        if (n < 0 || (size_t)n >= size - used) break;
        used += (size_t)n;
    }
    pthread_mutex_unlock(&fresh_lock);
}

#define REAL(name, ret, args)       \
    static ret(*real_##name) args; \
    if (!real_##name) real_##name = (ret(*) args)dlsym(RTLD_NEXT, #name)

static int open_common(const char* path, int flags, mode_t mode, int at, int dirfd, const char* which) {
    int e = fault_for("open", path);
    if (e > 0) {
        errno = e;
        return -1;
    }
    struct stat st;
    int creates = (flags & O_CREAT) && !at && path && lstat(path, &st) != 0;
    int fd;
    if (at) {
        typedef int (*fn)(int, const char*, int, ...);
        fn real = (fn)dlsym(RTLD_NEXT, which);
        fd = real(dirfd, path, flags, mode);
    } else {
        typedef int (*fn)(const char*, int, ...);
        fn real = (fn)dlsym(RTLD_NEXT, which);
        fd = real(path, flags, mode);
    }
    if (creates && fd >= 0) note_fresh(path);
    kill_if(e);
    return fd;
}

#define MODE_ARG                                 \
    mode_t mode = 0;                             \
    if (flags & (O_CREAT | O_TMPFILE)) {         \
        va_list ap;                              \
        va_start(ap, flags);                     \
        mode = (mode_t)va_arg(ap, int);          \
        va_end(ap);                              \
    }

int open(const char* path, int flags, ...) {
    MODE_ARG
    return open_common(path, flags, mode, 0, 0, "open");
}
int open64(const char* path, int flags, ...) {
    MODE_ARG
    return open_common(path, flags, mode, 0, 0, "open64");
}
int openat(int dirfd, const char* path, int flags, ...) {
    MODE_ARG
    return open_common(path, flags, mode, 1, dirfd, "openat");
}
int openat64(int dirfd, const char* path, int flags, ...) {
    MODE_ARG
    return open_common(path, flags, mode, 1, dirfd, "openat64");
}

ssize_t read(int fd, void* buf, size_t count) {
    REAL(read, ssize_t, (int, void*, size_t));
    int e = fault_for_fd("read", fd);
    if (e > 0) {
        errno = e;
        return -1;
    }
    ssize_t n = real_read(fd, buf, count);
    kill_if(e);
    return n;
}

ssize_t write(int fd, const void* buf, size_t count) {
    REAL(write, ssize_t, (int, const void*, size_t));
    int e = fault_for_fd("write", fd);
    if (e > 0) {
        errno = e;
        return -1;
    }
    ssize_t n = real_write(fd, buf, count);
    kill_if(e);
    return n;
}

int fsync(int fd) {
    REAL(fsync, int, (int));
    int e = fault_for_fd("fsync", fd);
    if (e > 0) {
        errno = e;
        return -1;
    }
    int r = real_fsync(fd);
    if (r == 0) note_synced(fd);
    kill_if(e);
    return r;
}

int fdatasync(int fd) {
    REAL(fdatasync, int, (int));
    int e = fault_for_fd("fsync", fd);
    if (e > 0) {
        errno = e;
        return -1;
    }
    int r = real_fdatasync(fd);
    if (r == 0) note_synced(fd);
    kill_if(e);
    return r;
}

static int rename_fault(const char* from, const char* to) {
    int e = fault_for("rename", from);
    return e ? e : fault_for("rename", to);
}

int rename(const char* from, const char* to) {
    REAL(rename, int, (const char*, const char*));
    int e = rename_fault(from, to);
    if (e > 0) {
        errno = e;
        return -1;
    }
    int r = real_rename(from, to);
    if (r == 0 && 1) note_fresh(to);
    kill_if(e);
    return r;
}

int renameat(int fromfd, const char* from, int tofd, const char* to) {
    REAL(renameat, int, (int, const char*, int, const char*));
    int e = rename_fault(from, to);
    if (e > 0) {
        errno = e;
        return -1;
    }
    int r = real_renameat(fromfd, from, tofd, to);
    if (r == 0 && (to[0] == '/' || tofd == AT_FDCWD)) note_fresh(to);
    kill_if(e);
    return r;
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned int flags) {
    REAL(renameat2, int, (int, const char*, int, const char*, unsigned int));
    int e = rename_fault(from, to);
    if (e > 0) {
        errno = e;
        return -1;
    }
    int r = real_renameat2(fromfd, from, tofd, to, flags);
    if (r == 0 && (to[0] == '/' || tofd == AT_FDCWD)) note_fresh(to);
    kill_if(e);
    return r;
}

int mkdir(const char* path, mode_t mode) {
    REAL(mkdir, int, (const char*, mode_t));
    int e = fault_for("mkdir", path);
    if (e > 0) {
        errno = e;
        return -1;
    }
    int r = real_mkdir(path, mode);
    if (r == 0) note_fresh(path);
    kill_if(e);
    return r;
}

int link(const char* from, const char* to) {
    REAL(link, int, (const char*, const char*));
    int e = fault_for("link", to);
    if (e > 0) {
        errno = e;
        return -1;
    }
    int r = real_link(from, to);
    if (r == 0) note_fresh(to);
    kill_if(e);
    return r;
}

int unlink(const char* path) {
    REAL(unlink, int, (const char*));
    int e = fault_for("unlink", path);
    if (e > 0) {
        errno = e;
        return -1;
    }
    int r = real_unlink(path);
    kill_if(e);
    return r;
}
