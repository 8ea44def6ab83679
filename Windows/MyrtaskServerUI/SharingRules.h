#pragma once

#include "Server/Core/Settings/SharingConfiguration.h"

#include <string>
#include <vector>

namespace Ombrik::Talveen::UI {

// The display name a newly shared folder gets: the last component of its path; the whole
// path for "/" and for a path that ends in "/".
std::string folderDisplayName(const std::string& path);

// The local paths of URIs dropped on the shared-folder list, in drop order, when every one of
// them is a local folder (a link to one counts); false when any is a file, a device, a FIFO or
// socket, a dangling link or without a local path (smb://, sftp://), and then the drop is
// refused whole.
bool droppedFolders(const std::vector<std::string>& uris, std::vector<std::string>& paths);

// The text that refuses the accounts' logins, empty when they pass: in account order, an
// empty login ends the check with "Login field may not be empty."; a login seen before
// (compared exactly) gives "Login field must be unique. Two accounts can't have same login."
// and the check goes on, so the last text found wins.
std::string loginValidationError(const Foundation::Vector<Model::SharingConfiguration::UserAccount>& accounts);

} // namespace Ombrik::Talveen::UI
