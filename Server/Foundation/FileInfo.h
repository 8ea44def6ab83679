/*
 * Carries what a provider learned about one file system entry to the code that asked for it. It is
 * a plain value: the setters store what they are given without checking or deriving anything, so
 * agreement between fields, such as a link flag and its target text, is up to the code that fills
 * it. The text and time getters return references into the object, which must not outlive it.
 */
#pragma once

#include "Server/Foundation/String.h"

#include <Poco/Timestamp.h>
#include <Poco/Types.h>

namespace Ombrik::Foundation {

// Describes one file system entry as FileInfoProvider reads it. A default FileInfo has
// empty texts, every flag false, size 0 and the moment of its construction as all three
// times.
class FileInfo
{
public:
    FileInfo();

    const String& name() const noexcept { return m_name; }
    const String& path() const noexcept { return m_path; }
    // The Linux provider puts the modification time here when the file system reports no birth
    // time.
    const Poco::Timestamp& created() const noexcept { return m_created; }
    const Poco::Timestamp& modified() const noexcept { return m_modified; }
    const Poco::Timestamp& accessed() const noexcept { return m_accessed; }
    // Also true for a link whose target is a folder, so a tree walk that must not follow links has
    // to check isLink() too.
    bool isDirectory() const noexcept { return m_isDirectory; }
    bool reservedFlag1() const noexcept { return m_reservedFlag1; }
    // A symbolic link.
    bool isLink() const noexcept { return m_isLink; }
    // The text stored in the link, which may be relative to the link's own folder; empty unless
    // ResolveLinks was passed.
    const String& linkTarget() const noexcept { return m_linkTarget; }
    bool isHidden() const noexcept { return m_isHidden; }
    // On Linux this is the owner's permission bit, not whether this process may write.
    bool isWritable() const noexcept { return m_isWritable; }
    bool isReadable() const noexcept { return m_isReadable; }
    // On Linux decided by extension alone: "setup.EXE" gives true, a script with mode 755 gives
    // false.
    bool isExecutable() const noexcept { return m_isExecutable; }
    // 0 for folders.
    Poco::Int64 size() const noexcept { return m_size; }
    // A device, named pipe or socket: neither a regular file nor a folder.
    bool isDevice() const noexcept { return m_isDevice; }
    bool reservedFlag2() const noexcept { return m_reservedFlag2; }
    // A ".lnk" shortcut.
    bool isShortcut() const noexcept { return m_isShortcut; }
    const String& shortcutTarget() const noexcept { return m_shortcutTarget; }

    void setName(const String& name) { m_name = name; }
    void setPath(const String& path) { m_path = path; }
    void setCreated(const Poco::Timestamp& time) { m_created = time; }
    void setModified(const Poco::Timestamp& time) { m_modified = time; }
    void setAccessed(const Poco::Timestamp& time) { m_accessed = time; }
    void setIsDirectory(bool value) { m_isDirectory = value; }
    void setReservedFlag1(bool value) { m_reservedFlag1 = value; }
    void setIsLink(bool value) { m_isLink = value; }
    void setLinkTarget(const String& target) { m_linkTarget = target; }
    void setIsHidden(bool value) { m_isHidden = value; }
    void setIsWritable(bool value) { m_isWritable = value; }
    void setIsReadable(bool value) { m_isReadable = value; }
    void setIsExecutable(bool value) { m_isExecutable = value; }
    void setSize(Poco::Int64 size) { m_size = size; }
    void setIsDevice(bool value) { m_isDevice = value; }
    void setReservedFlag2(bool value) { m_reservedFlag2 = value; }
    void setIsShortcut(bool value) { m_isShortcut = value; }
    void setShortcutTarget(const String& target) { m_shortcutTarget = target; }

private:
    String m_name;
    String m_path;
    // Must stay declared before the other two times: members are initialised in declaration order,
    // and the constructor copies this one into them.
    Poco::Timestamp m_created;
    Poco::Timestamp m_modified;
    Poco::Timestamp m_accessed;
    bool m_isDirectory = false;
    bool m_reservedFlag1 = false;
    bool m_isLink = false;
    String m_linkTarget;
    bool m_isHidden = false;
    bool m_isWritable = false;
    bool m_isReadable = false;
    bool m_isExecutable = false;
    Poco::Int64 m_size = 0;
    bool m_isDevice = false;
    bool m_reservedFlag2 = false;
    bool m_isShortcut = false;
    String m_shortcutTarget;
};

} // namespace Ombrik::Foundation
