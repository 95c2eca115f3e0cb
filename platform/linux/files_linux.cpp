#include "velmor/platform/data_protection.h"
#include "velmor/platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace velmor::platform {

bool replaceFile(const std::filesystem::path& from, const std::filesystem::path& to, std::string& error) {
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    error = std::strerror(errno);
    return false;
}

bool syncFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

bool makeOwnerOnlyFolders(const std::filesystem::path& folder) {
    if (folder.empty()) return false;
    // Only the folders made here get 0700 on creation; existing parents (the home folder) stay as they are.
    std::vector<std::filesystem::path> missing;
    std::filesystem::path at = folder.lexically_normal();
    if (!at.has_filename()) at = at.parent_path();
    struct stat st {};
    while (!at.empty() && ::stat(at.c_str(), &st) != 0) {
        missing.push_back(at);
        if (at == at.parent_path()) break;
        at = at.parent_path();
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        const bool made = ::mkdir(it->c_str(), 0700) == 0;
        if (!made && errno != EEXIST) return false;
        // The umask can only take bits away; 0700 is wanted exactly.
        ::chmod(it->c_str(), 0700);
        // Until its parent is on disk, a power cut takes the new folder and all that is written in it.
        if (made && !syncFolder(it->has_parent_path() ? it->parent_path() : std::filesystem::path("."))) return false;
    }
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if ((st.st_mode & 0777) != 0700) restrictOwner(folder);
    return true;
}

namespace {

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

std::filesystem::path writeNewFileInFolder(const std::filesystem::path& folder,
                                           const std::function<std::filesystem::path(int attempt)>& nameFor,
                                           std::string_view bytes, std::string& error) {
    // A link at the folder's own name is refused (ELOOP), and so is a folder someone else owns: a
    // name checked as text says nothing about where the bytes would land.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        error = errno == ELOOP || errno == ENOTDIR ? "the folder is a link or not a folder" : std::strerror(errno);
        return {};
    }
    struct stat st {};
    if (::fstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        error = "the folder is not the user's own";
        ::close(dir);
        return {};
    }
    constexpr int kAttempts = 1000;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const std::filesystem::path name = nameFor(attempt);
        if (name.empty() || name.has_parent_path() || name == "." || name == "..") {
            error = "not a file name";
            break;
        }
        // O_EXCL with O_NOFOLLOW: anything already at the name, a link included, is a clash.
        const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            error = std::strerror(errno);
            break;
        }
        const bool written = writeAll(fd, bytes) && ::fsync(fd) == 0;
        const int writeErrno = errno;
        const bool closed = ::close(fd) == 0;
        if (!written || !closed) {
            error = std::strerror(written ? errno : writeErrno);
            ::unlinkat(dir, name.c_str(), 0);  // no half-written file stays behind
            break;
        }
        ::fsync(dir);
        ::close(dir);
        return name;
    }
    if (error.empty()) error = "no free file name";
    ::close(dir);
    return {};
}

InstanceLock::InstanceLock(const std::filesystem::path& file) {
    m_fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_fd < 0) return;
    if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
        m_state = State::held;
        return;
    }
    m_state = errno == EWOULDBLOCK ? State::heldElsewhere : State::unavailable;
    ::close(m_fd);
    m_fd = -1;
}

InstanceLock::~InstanceLock() {
    if (m_fd >= 0) ::close(m_fd);  // closing releases the lock
}

}  // namespace velmor::platform
