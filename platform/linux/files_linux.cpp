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
