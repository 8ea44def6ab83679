#pragma once

#include "Server/Foundation/FileInfoProvider.h"

namespace Ombrik::Foundation {

// The file information provider over the POSIX file calls. Symbolic links stand in for
// both kinds of Windows links: every symbolic link is a link (its target read with
// ResolveLinks), and a symbolic link named "*.lnk" is also the shortcut (its target read
// with ResolveShortcuts). A regular "*.lnk" file is marked as a shortcut but has no target
// here, since there is no shell link reader. A link reports the type, size and times of its
// target, like a Windows directory link, unless it dangles. Hidden means a leading dot;
// not writable means no owner write permission (the read-only attribute).
class FileInfoProviderLinux : public FileInfoProvider
{
public:
    FileInfo getFileInfo(const String& path, int options) override;
    Pick<List<FileInfo>> listDirectory(const String& path, int options) override;
};

} // namespace Ombrik::Foundation
