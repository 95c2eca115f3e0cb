#pragma once

// Plain standard C++: the Windows side builds without Qt.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace velmor::platform {

// Puts `from` in the place of `to` in one step (rename(2); MoveFileEx replacing and writing through on
// Windows), never by copying. Returns false, with `error` set, when the file system refuses.
bool replaceFile(const std::filesystem::path& from, const std::filesystem::path& to, std::string& error);

// Creates `folder` and its missing parents, each owner-only from the moment it exists (mkdir with
// 0700), and restricts `folder` itself to its owner when it was already there. On Linux each new
// folder's parent is flushed to disk, so the folder outlives a power cut. On Windows the folders
// inherit the per-user access list of the profile they are made in. False when a folder cannot be
// created or flushed.
bool makeOwnerOnlyFolders(const std::filesystem::path& folder);

#ifndef _WIN32
// Flushes the entries of `folder` (names created, renamed or linked in it) to disk. False when the
// file system refuses.
bool syncFolder(const std::filesystem::path& folder);
#endif

// Writes `bytes` into a new file directly inside `folder`, flushed to disk. The folder is opened
// without following a link and must be a real folder of the user running the program; the file is
// created exclusively inside that opened folder, never through a link planted at its name.
// `nameFor(n)` gives the file name to try at attempt n (0 first); a name that is taken moves on to
// the next attempt. Returns the name written, or an empty path with `error` set.
std::filesystem::path writeNewFileInFolder(const std::filesystem::path& folder,
                                 const std::function<std::filesystem::path(int attempt)>& nameFor,
                                 std::string_view bytes, std::string& error);

// An exclusive hold on a lock file (created owner-only when missing) for as long as the object lives;
// another process of the same user that asks for the same file learns that it is held.
class InstanceLock {
public:
    enum class State { held, heldElsewhere, unavailable };
    explicit InstanceLock(const std::filesystem::path& file);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    State state() const { return m_state; }

private:
    State m_state = State::unavailable;
    void* m_handle = nullptr;  // a Windows handle
    int m_fd = -1;
};

}  // namespace velmor::platform
