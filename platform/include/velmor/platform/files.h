#pragma once

// Plain standard C++: the Windows side builds without Qt.
#include <filesystem>
#include <string>

namespace velmor::platform {

// Puts `from` in the place of `to` in one step (rename(2); MoveFileEx replacing and writing through on
// Windows), never by copying. Returns false, with `error` set, when the file system refuses.
bool replaceFile(const std::filesystem::path& from, const std::filesystem::path& to, std::string& error);

// Creates `folder` and its missing parents, each owner-only from the moment it exists (mkdir with
// 0700), and restricts `folder` itself to its owner when it was already there. False when a folder
// cannot be created.
bool makeOwnerOnlyFolders(const std::filesystem::path& folder);

}  // namespace velmor::platform
