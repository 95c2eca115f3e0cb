#pragma once

// Plain standard C++: the Windows side builds without Qt.
#include <filesystem>
#include <string>

namespace velmor::platform {

// Puts `from` in the place of `to` in one step (rename(2); MoveFileEx replacing and writing through on
// Windows), never by copying. Returns false, with `error` set, when the file system refuses.
bool replaceFile(const std::filesystem::path& from, const std::filesystem::path& to, std::string& error);

// Creates `folder` and its missing parents, each owner-only from the moment it exists (mkdir with
// 0700), and restricts `folder` itself to its owner when it was already there. On Windows the folders
// inherit the per-user access list of the profile they are made in. False when a folder cannot be
// created.
bool makeOwnerOnlyFolders(const std::filesystem::path& folder);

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
