#include "velmor/platform/data_protection.h"
#include "velmor/platform/files.h"

#include <sys/stat.h>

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
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return false;
        // The umask can only take bits away; 0700 is wanted exactly.
        ::chmod(it->c_str(), 0700);
    }
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if ((st.st_mode & 0777) != 0700) restrictOwner(folder);
    return true;
}

}  // namespace velmor::platform
