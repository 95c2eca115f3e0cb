/* Preloaded into the vault probe: makes chosen file system calls on files of a chosen name fail with
   a chosen errno, so the store's real code path meets EMFILE, EIO, ENOSPC or a refused rename. The
   probe arms and clears the faults through the two functions below. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#define MAX_FAULTS 4

struct fault {
    char op[16];
    char name[128];
    int error;
    int remaining; /* -1: until cleared */
};

static struct fault faults[MAX_FAULTS];
static atomic_int armed;

void velmor_fault_arm(const char* op, const char* name, int error, int count) {
    int n = atomic_load(&armed);
    if (n >= MAX_FAULTS) return;
    snprintf(faults[n].op, sizeof faults[n].op, "%s", op);
    snprintf(faults[n].name, sizeof faults[n].name, "%s", name);
    faults[n].error = error;
    faults[n].remaining = count;
    atomic_store(&armed, n + 1);
}

void velmor_fault_clear(void) { atomic_store(&armed, 0); }

static const char* base_name(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

/* Nonzero (the errno) when `op` on `path` is to fail now. */
static int fault_for(const char* op, const char* path) {
    int n = atomic_load(&armed);
    if (n == 0 || path == NULL) return 0;
    for (int i = 0; i < n; ++i) {
        struct fault* f = &faults[i];
        if (f->remaining == 0 || strcmp(f->op, op) != 0 || strcmp(f->name, base_name(path)) != 0) continue;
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

#define REAL(name, ret, args)       \
    static ret(*real_##name) args; \
    if (!real_##name) real_##name = (ret(*) args)dlsym(RTLD_NEXT, #name)

static int open_common(const char* path, int flags, mode_t mode, int at, int dirfd, const char* which) {
    int e = fault_for("open", path);
    if (e) {
        errno = e;
        return -1;
    }
    if (at) {
        typedef int (*fn)(int, const char*, int, ...);
        fn real = (fn)dlsym(RTLD_NEXT, which);
        return real(dirfd, path, flags, mode);
    }
    typedef int (*fn)(const char*, int, ...);
    fn real = (fn)dlsym(RTLD_NEXT, which);
    return real(path, flags, mode);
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
    if (e) {
        errno = e;
        return -1;
    }
    return real_read(fd, buf, count);
}

ssize_t write(int fd, const void* buf, size_t count) {
    REAL(write, ssize_t, (int, const void*, size_t));
    int e = fault_for_fd("write", fd);
    if (e) {
        errno = e;
        return -1;
    }
    return real_write(fd, buf, count);
}

int fsync(int fd) {
    REAL(fsync, int, (int));
    int e = fault_for_fd("fsync", fd);
    if (e) {
        errno = e;
        return -1;
    }
    return real_fsync(fd);
}

int fdatasync(int fd) {
    REAL(fdatasync, int, (int));
    int e = fault_for_fd("fsync", fd);
    if (e) {
        errno = e;
        return -1;
    }
    return real_fdatasync(fd);
}

static int rename_fault(const char* from, const char* to) {
    int e = fault_for("rename", from);
    return e ? e : fault_for("rename", to);
}

int rename(const char* from, const char* to) {
    REAL(rename, int, (const char*, const char*));
    int e = rename_fault(from, to);
    if (e) {
        errno = e;
        return -1;
    }
    return real_rename(from, to);
}

int renameat(int fromfd, const char* from, int tofd, const char* to) {
    REAL(renameat, int, (int, const char*, int, const char*));
    int e = rename_fault(from, to);
    if (e) {
        errno = e;
        return -1;
    }
    return real_renameat(fromfd, from, tofd, to);
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned int flags) {
    REAL(renameat2, int, (int, const char*, int, const char*, unsigned int));
    int e = rename_fault(from, to);
    if (e) {
        errno = e;
        return -1;
    }
    return real_renameat2(fromfd, from, tofd, to, flags);
}

int mkdir(const char* path, mode_t mode) {
    REAL(mkdir, int, (const char*, mode_t));
    int e = fault_for("mkdir", path);
    if (e) {
        errno = e;
        return -1;
    }
    return real_mkdir(path, mode);
}
