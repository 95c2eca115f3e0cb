#include "power_cut_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmor::test {

namespace {

struct State {
    std::mutex mutex;
    sqlite3_vfs* real = nullptr;
    std::vector<std::string> watched;
    std::optional<std::string> cut;
    // Each followed file as it was last flushed; none: gone after a power cut.
    std::map<std::string, std::optional<QByteArray>> flushed;

    static bool under(const std::string& path, const std::string& folder) {
        return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
    }
    bool followed(const std::string& path) const {
        for (const std::string& folder : watched)
            if (under(path, folder)) return true;
        return false;
    }
    bool isCut(const std::string& path) const { return cut && under(path, *cut); }
};

State& state() {
    static State s;
    return s;
}

std::optional<QByteArray> contentOf(const std::string& path) {
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    return f.readAll();
}

std::string canonical(const QString& folder) {
    const QString c = QFileInfo(folder).canonicalFilePath();
    return (c.isEmpty() ? QDir::cleanPath(folder) : c).toStdString();
}

// Laid out by SQLite in szOsFile bytes: this, then the real file system's own.
struct CutFile {
    sqlite3_file base;
    std::string* path;  // followed files only
    sqlite3_file* real;
};

bool cutNow(const CutFile* f) {
    if (!f->path) return false;
    std::lock_guard lock(state().mutex);
    return state().isCut(*f->path);
}

int xClose(sqlite3_file* file) {
    auto* f = reinterpret_cast<CutFile*>(file);
    const int rc = f->real->pMethods->xClose(f->real);
    delete f->path;
    f->path = nullptr;
    return rc;
}
int xRead(sqlite3_file* file, void* buf, int amount, sqlite3_int64 offset) {
    auto* f = reinterpret_cast<CutFile*>(file);
    return f->real->pMethods->xRead(f->real, buf, amount, offset);
}
int xWrite(sqlite3_file* file, const void* buf, int amount, sqlite3_int64 offset) {
    auto* f = reinterpret_cast<CutFile*>(file);
    if (cutNow(f)) return SQLITE_OK;
    return f->real->pMethods->xWrite(f->real, buf, amount, offset);
}
int xTruncate(sqlite3_file* file, sqlite3_int64 size) {
    auto* f = reinterpret_cast<CutFile*>(file);
    if (cutNow(f)) return SQLITE_OK;
    return f->real->pMethods->xTruncate(f->real, size);
}
int xSync(sqlite3_file* file, int flags) {
    auto* f = reinterpret_cast<CutFile*>(file);
    if (cutNow(f)) return SQLITE_OK;
    const int rc = f->real->pMethods->xSync(f->real, flags);
    if (rc == SQLITE_OK && f->path) {
        std::lock_guard lock(state().mutex);
        state().flushed[*f->path] = contentOf(*f->path);
    }
    return rc;
}
int xFileSize(sqlite3_file* file, sqlite3_int64* size) {
    auto* f = reinterpret_cast<CutFile*>(file);
    return f->real->pMethods->xFileSize(f->real, size);
}
int xLock(sqlite3_file* file, int level) {
    auto* f = reinterpret_cast<CutFile*>(file);
    return f->real->pMethods->xLock(f->real, level);
}
int xUnlock(sqlite3_file* file, int level) {
    auto* f = reinterpret_cast<CutFile*>(file);
    return f->real->pMethods->xUnlock(f->real, level);
}
int xCheckReservedLock(sqlite3_file* file, int* out) {
    auto* f = reinterpret_cast<CutFile*>(file);
    return f->real->pMethods->xCheckReservedLock(f->real, out);
}
int xFileControl(sqlite3_file* file, int op, void* arg) {
    auto* f = reinterpret_cast<CutFile*>(file);
    return f->real->pMethods->xFileControl(f->real, op, arg);
}
int xSectorSize(sqlite3_file* file) {
    auto* f = reinterpret_cast<CutFile*>(file);
    return f->real->pMethods->xSectorSize(f->real);
}
int xDeviceCharacteristics(sqlite3_file* file) {
    auto* f = reinterpret_cast<CutFile*>(file);
    return f->real->pMethods->xDeviceCharacteristics(f->real);
}
int xShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
    auto* f = reinterpret_cast<CutFile*>(file);
    return f->real->pMethods->xShmMap(f->real, region, size, extend, out);
}
int xShmLock(sqlite3_file* file, int offset, int n, int flags) {
    auto* f = reinterpret_cast<CutFile*>(file);
    return f->real->pMethods->xShmLock(f->real, offset, n, flags);
}
void xShmBarrier(sqlite3_file* file) {
    auto* f = reinterpret_cast<CutFile*>(file);
    f->real->pMethods->xShmBarrier(f->real);
}
int xShmUnmap(sqlite3_file* file, int deleteFlag) {
    auto* f = reinterpret_cast<CutFile*>(file);
    return f->real->pMethods->xShmUnmap(f->real, deleteFlag);
}
// No memory-mapped reads: every page comes through xRead.
int xFetch(sqlite3_file*, sqlite3_int64, int, void** out) {
    *out = nullptr;
    return SQLITE_OK;
}
int xUnfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

const sqlite3_io_methods kMethods = {
    3,        xClose,      xRead,      xWrite,     xTruncate,  xSync,       xFileSize,           xLock,
    xUnlock,  xCheckReservedLock, xFileControl, xSectorSize, xDeviceCharacteristics, xShmMap, xShmLock, xShmBarrier,
    xShmUnmap, xFetch,     xUnfetch,
};

int xOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    sqlite3_vfs* real = state().real;
    auto* f = reinterpret_cast<CutFile*>(file);
    f->path = nullptr;
    f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + sizeof(CutFile));
    const int rc = real->xOpen(real, name, f->real, flags, outFlags);
    if (rc != SQLITE_OK || !f->real->pMethods) {
        f->base.pMethods = nullptr;
        return rc;
    }
    f->base.pMethods = &kMethods;
    if (name) {
        const std::string path(name);
        std::lock_guard lock(state().mutex);
        if (state().followed(path)) {
            f->path = new std::string(path);
            // Whatever was there before it was followed counts as on disk.
            if (!state().flushed.contains(path)) state().flushed[path] = contentOf(path);
        }
    }
    return SQLITE_OK;
}

int xDelete(sqlite3_vfs*, const char* name, int syncDir) {
    sqlite3_vfs* real = state().real;
    const std::string path(name);
    {
        std::lock_guard lock(state().mutex);
        if (state().isCut(path)) return SQLITE_OK;
    }
    const int rc = real->xDelete(real, name, syncDir);
    if (rc == SQLITE_OK) {
        std::lock_guard lock(state().mutex);
        if (state().followed(path)) state().flushed[path] = std::nullopt;
    }
    return rc;
}

int xAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
    return state().real->xAccess(state().real, name, flags, out);
}
int xFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
    return state().real->xFullPathname(state().real, name, size, out);
}
void* xDlOpen(sqlite3_vfs*, const char* name) { return state().real->xDlOpen(state().real, name); }
void xDlError(sqlite3_vfs*, int n, char* out) { state().real->xDlError(state().real, n, out); }
void (*xDlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
    return state().real->xDlSym(state().real, handle, symbol);
}
void xDlClose(sqlite3_vfs*, void* handle) { state().real->xDlClose(state().real, handle); }
int xRandomness(sqlite3_vfs*, int n, char* out) { return state().real->xRandomness(state().real, n, out); }
int xSleep(sqlite3_vfs*, int micros) { return state().real->xSleep(state().real, micros); }
int xCurrentTime(sqlite3_vfs*, double* out) { return state().real->xCurrentTime(state().real, out); }
int xGetLastError(sqlite3_vfs*, int n, char* out) { return state().real->xGetLastError(state().real, n, out); }
int xCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return state().real->xCurrentTimeInt64(state().real, out); }

}  // namespace

PowerCutFiles& PowerCutFiles::install() {
    static PowerCutFiles files;
    static std::once_flag once;
    std::call_once(once, [] {
        sqlite3_initialize();
        state().real = sqlite3_vfs_find(nullptr);
        static sqlite3_vfs vfs{};
        vfs.iVersion = 2;
        vfs.szOsFile = static_cast<int>(sizeof(CutFile)) + state().real->szOsFile;
        vfs.mxPathname = state().real->mxPathname;
        vfs.zName = "velmor-power-cut";
        vfs.xOpen = xOpen;
        vfs.xDelete = xDelete;
        vfs.xAccess = xAccess;
        vfs.xFullPathname = xFullPathname;
        vfs.xDlOpen = xDlOpen;
        vfs.xDlError = xDlError;
        vfs.xDlSym = xDlSym;
        vfs.xDlClose = xDlClose;
        vfs.xRandomness = xRandomness;
        vfs.xSleep = xSleep;
        vfs.xCurrentTime = xCurrentTime;
        vfs.xGetLastError = xGetLastError;
        vfs.xCurrentTimeInt64 = xCurrentTimeInt64;
        sqlite3_vfs_register(&vfs, 1);
    });
    return files;
}

void PowerCutFiles::watch(const QString& folder) {
    std::lock_guard lock(state().mutex);
    state().watched.push_back(canonical(folder));
}

void PowerCutFiles::cut(const QString& folder) {
    std::lock_guard lock(state().mutex);
    state().cut = canonical(folder);
}

void PowerCutFiles::restore() {
    std::lock_guard lock(state().mutex);
    if (!state().cut) return;
    for (const auto& [path, content] : state().flushed) {
        if (!State::under(path, *state().cut)) continue;
        const QString file = QString::fromStdString(path);
        if (content) {
            QFile f(file);
            if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(*content);
        } else {
            QFile::remove(file);
        }
        // The shared-memory index does not survive a power cut; the next opening rebuilds it.
        QFile::remove(file + QStringLiteral("-shm"));
    }
    state().cut.reset();
}

}  // namespace velmor::test
