/*
 * Keeps settings as a tree of items and stores them as the members of a JSON object without its
 * outer braces. load() puts the braces back, parses the text and lets TreeReader build the items;
 * save() turns the tree into JSON again and swaps the file by a rename. Content that can't be read
 * sets a flag, which makes the next save copy the old file aside first. The tree has no lock of
 * its own, so callers must serialise their access to it.
 */
#include "Server/Core/Settings/Preferences.h"

#include "Server/Core/Logging/Logging.h"
#include "Server/Core/Model/JsonSerializer.h"
#include "Server/Foundation/FileUtil.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/Mutex.h>
#include <Poco/Timestamp.h>

#include <json/reader.h>
#include <json/writer.h>

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

OMBRIK_DEFINE_FILE_LOGGER("core.preferences")

namespace Ombrik {
namespace Talveen {
namespace Core {

using Foundation::AutoPtr;
using Foundation::String;
using Model::JsonSerializer;
using Model::Value;

namespace {

std::string text(const String& s)
{
    return std::string(s.c_str(), s.length());
}

// Empty segments are kept: "a.b" gives "a" and "b", "a." gives "a" and an empty one. An empty path
// gives no segments, which itemAtPath rejects.
std::vector<std::string> splitPath(const std::string& path)
{
    std::vector<std::string> parts;
    if (path.empty())
        return parts;
    std::string::size_type start = 0;
    for (;;)
    {
        std::string::size_type dot = path.find('.', start);
        if (dot == std::string::npos)
        {
            parts.push_back(path.substr(start));
            return parts;
        }
        parts.push_back(path.substr(start, dot - start));
        start = dot + 1;
    }
}

// Builds the tree of a JSON value. A value that cannot be read is logged and marks the
// document unreadable: a dictionary leaves its entry out, an array keeps a null in its place.
class TreeReader
{
public:
    explicit TreeReader(const String& filePath)
        : unreadable(false)
        , _filePath(filePath)
    {
    }

    // Returns false when the value can't be read, and out is then left as it was. Nested values
    // are read by calls of their own that catch their own errors, so one bad member doesn't take
    // its siblings or its parent along. A JSON null is a success with a null item, so a dictionary
    // keeps that key.
    bool read(const Json::Value& json, const std::string& where, AutoPtr<Preferences::Item>& out)
    {
        try
        {
            // An object that carries "__type__" is one typed value for the serializer and doesn't
            // become a dictionary.
            if (json.isObject() && json.isMember("__type__"))
                out = AutoPtr<Preferences::Item>(
                    new Preferences::ValueItem(Value(JsonSerializer::deserializeValue(json, nullptr))));
            else if (json.isObject())
            {
                AutoPtr<Preferences::DictionaryItem> dictionary(new Preferences::DictionaryItem);
                fill(*dictionary, json, where);
                out = dictionary;
            }
            else if (json.isArray())
            {
                AutoPtr<Preferences::ArrayItem> array(new Preferences::ArrayItem);
                for (Json::ArrayIndex i = 0; i < json.size(); ++i)
                {
                    AutoPtr<Preferences::Item> element;
                    // The result is ignored on purpose: after a failure element is still null and
                    // is appended all the same, so later elements keep their index.
                    read(json[i], where + "[" + std::to_string(i) + "]", element);
                    array->items->push_back(element);
                }
                out = array;
            }
            else if (json.isNull())
                out = AutoPtr<Preferences::Item>();
            else
                out = AutoPtr<Preferences::Item>(
                    new Preferences::ValueItem(Value(JsonSerializer::deserializeValue(json, nullptr))));
            return true;
        }
        catch (const Poco::Exception& e)
        {
            skip(where, e.displayText());
        }
        catch (const std::exception& e)
        {
            skip(where, e.what());
        }
        return false;
    }

    // The members of an object as entries of a dictionary; "__type__" is an ordinary key here.
    void fill(Preferences::DictionaryItem& dictionary, const Json::Value& json, const std::string& where)
    {
        for (Json::Value::const_iterator it = json.begin(); it != json.end(); ++it)
        {
            std::string name = it.name();
            AutoPtr<Preferences::Item> entry;
            // The second argument is the place named in the log: member "b" of "a" is "a.b", and
            // the third element of a list there is "a.b[2]".
            if (read(*it, where.empty() ? name : where + "." + name, entry))
                (*dictionary.items)[String(name)] = entry;
        }
    }

    // Stays set once a value was skipped at any depth; load() takes it over after the whole
    // document is read.
    bool unreadable;

private:
    void skip(const std::string& where, const std::string& reason)
    {
        unreadable = true;
        OMBRIK_SLOG(Warning, "Skipping unreadable setting '%s' of %s: %s", where.c_str(), _filePath.c_str(),
                  reason.c_str());
    }

    String _filePath;
};

// The reverse of TreeReader::read. Null is tested before the casts, and both a null item and one
// of no known kind become JSON null, so array positions survive a save and a load.
Json::Value toJson(const AutoPtr<Preferences::Item>& item)
{
    if (item.isNull())
        return Json::Value(Json::nullValue);
    if (AutoPtr<Preferences::DictionaryItem> dictionary = item.cast<Preferences::DictionaryItem>(); !dictionary.isNull())
    {
        Json::Value object(Json::objectValue);
        for (auto it = dictionary->items->begin(); it != dictionary->items->end(); ++it)
            object[text(it->first)] = toJson(it->second);
        return object;
    }
    if (AutoPtr<Preferences::ArrayItem> array = item.cast<Preferences::ArrayItem>(); !array.isNull())
    {
        Json::Value list(Json::arrayValue);
        for (auto it = array->items->begin(); it != array->items->end(); ++it)
            list.append(toJson(*it));
        return list;
    }
    if (AutoPtr<Preferences::ValueItem> value = item.cast<Preferences::ValueItem>(); !value.isNull())
    {
        Json::Value json;
        JsonSerializer::serializeValue(value->value, json, nullptr);
        return json;
    }
    return Json::Value(Json::nullValue);
}

// The file form: the styled JSON of the root object without its first and last line, every
// remaining line one level (three spaces) less indented.
std::string fileText(const Json::Value& root)
{
    // For one setting the writer gives the lines "{", three spaces with "a" : 1, "}" and an empty
    // piece after the last newline; what remains is "a" : 1 with its newline. An empty root gives
    // no text at all, which load() takes as an empty document.
    Json::StyledWriter writer;
    std::string styled = writer.write(root);
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    for (;;)
    {
        std::string::size_type end = styled.find('\n', start);
        if (end == std::string::npos)
        {
            lines.push_back(styled.substr(start));
            break;
        }
        lines.push_back(styled.substr(start, end - start));
        start = end + 1;
    }
    std::string out;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i)
    {
        // Drops the closing brace, which the loop still reaches because the last entry of lines is
        // the empty piece behind it.
        if (lines[i].size() <= 3)
            continue;
        out += lines[i].substr(3);
        out += '\n';
    }
    return out;
}

bool writeAll(int fd, const std::string& data)
{
    return Foundation::File::writeAll(fd, data.data(), data.size());
}

// Serialises the saves of this process with the removal of stale temporary files, so that
// the removal never takes the file of a save in progress here; a save of another process
// holds a lock on its temporary file instead.
Poco::FastMutex& temporaryFilesMutex()
{
    static Poco::FastMutex mutex;
    return mutex;
}

// Whether name is path's file name followed by the "." and six letters or digits that
// mkstemp puts in place of "XXXXXX".
bool isTemporaryName(const std::string& name, const std::string& fileName)
{
    // Seven is the dot plus the six characters: "a.prefs.x1Y2z3" belongs to "a.prefs", while
    // "a.prefs.bak" fails on its length.
    if (name.size() != fileName.size() + 7 || name.compare(0, fileName.size(), fileName) != 0 ||
        name[fileName.size()] != '.')
        return false;
    for (std::size_t i = fileName.size() + 1; i < name.size(); ++i)
    {
        const char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

// Removes the temporary files that saves of path left behind when their process was killed:
// whole copies of the settings, secrets included. A file whose lock a running save still
// holds, or that is not ours, stays.
void removeStaleTemporaries(const std::string& path)
{
    const std::string::size_type slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    const std::string fileName = slash == std::string::npos ? path : path.substr(slash + 1);
    Poco::FastMutex::ScopedLock lock(temporaryFilesMutex());
    DIR* listing = ::opendir(folder.c_str());
    if (!listing)
        return;
    while (const dirent* entry = ::readdir(listing))
    {
        const std::string name = entry->d_name;
        if (!isTemporaryName(name, fileName))
            continue;
        const std::string candidate = folder + "/" + name;
        // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from waiting on a
        // named pipe; the checks on the opened descriptor follow.
        const int fd = ::open(candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat opened, named;
        // The lock is tried without waiting, so a file that a running save holds is passed over.
        // The name is looked up again after locking because another process may have renamed its
        // file since the open; device and inode then differ or the name is gone, and nothing is
        // removed.
        if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == ::geteuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(candidate.c_str(), &named) == 0 &&
            named.st_dev == opened.st_dev && named.st_ino == opened.st_ino && ::unlink(candidate.c_str()) == 0)
            OMBRIK_SLOG(Info, "Removed the temporary settings file %s of an interrupted save", candidate.c_str());
        ::close(fd);
    }
    ::closedir(listing);
}

// Writes data to a new file beside path (mode 0600) and renames it over path. The new file
// is locked until it has its final name, which tells the removal of stale ones to leave it.
bool replaceFile(const std::string& path, const std::string& data)
{
    // The new file lies in the same folder because rename works only within one file system.
    // mkstemp writes the chosen name into its argument, hence the writable, zero-terminated
    // buffer.
    std::string temporary = path + ".XXXXXX";
    std::vector<char> name(temporary.begin(), temporary.end());
    name.push_back('\0');
    Poco::FastMutex::ScopedLock lock(temporaryFilesMutex());
    int fd = ::mkstemp(name.data());
    if (fd < 0)
        return false;
    // The sync has to come before the rename: otherwise a crash could leave the final name on a
    // file whose data never reached the disk. Any failing step skips the rename, so the old
    // settings stay in place.
    bool ok = ::flock(fd, LOCK_EX) == 0 && ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && writeAll(fd, data) &&
              ::fsync(fd) == 0;
    ok = ok && ::rename(name.data(), path.c_str()) == 0;
    // Closed only now, which ends the lock; the data was synced before the rename.
    ::close(fd);
    if (ok)
    {
        // Make the rename itself durable.
        std::string::size_type slash = path.rfind('/');
        // The slash is kept so that a file directly under the root yields "/" and not an empty
        // name. A failure from here on doesn't change the result, as the new content already has
        // its final name.
        std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
        int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folderFd >= 0)
        {
            ::fsync(folderFd);
            ::close(folderFd);
        }
        return true;
    }
    ::unlink(name.data());
    return false;
}

// Copies the file aside under a name that no earlier copy has. A missing file needs no
// copy: copyPath stays empty.
bool keepCopy(const std::string& path, std::string& copyPath)
{
    struct stat info;
    // Only a missing file counts as success without a copy. Any other error returns false, and
    // save() then leaves the file untouched.
    if (::stat(path.c_str(), &info) != 0)
        return errno == ENOENT;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream content;
    content << in.rdbuf();
    std::string stamp = Poco::DateTimeFormatter::format(Poco::Timestamp(), "%Y%m%dT%H%M%S");
    for (int n = 0; n < 1000; ++n)
    {
        // The stamp counts whole seconds, so a second copy within the same second gets "-1" and
        // the next "-2". O_EXCL makes the open fail on a name already taken, which moves the loop
        // on instead of overwriting an earlier copy.
        copyPath = path + ".unreadable-" + stamp + (n ? "-" + std::to_string(n) : std::string());
        int fd = ::open(copyPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (fd < 0)
        {
            if (errno == EEXIST)
                continue;
            return false;
        }
        bool ok = writeAll(fd, content.str()) && ::fsync(fd) == 0;
        // The close stands first in the condition so that it runs even after a failed write; its
        // own failure also makes the copy count as failed.
        ok = (::close(fd) == 0) && ok;
        if (!ok)
            ::unlink(copyPath.c_str());
        return ok;
    }
    return false;
}

} // namespace

Preferences::ValueItem::ValueItem(const Value& v)
    : value(v)
{
}

Preferences::DictionaryItem::DictionaryItem() = default;

bool Preferences::DictionaryItem::contains(const String& key) const
{
    return items.contains(key);
}

AutoPtr<Preferences::Item> Preferences::DictionaryItem::item(const String& key) const
{
    auto it = items->find(key);
    return it == items->end() ? AutoPtr<Item>() : it->second;
}

// The default stands in only for a missing key; a key that holds a null item returns that null.
AutoPtr<Preferences::Item> Preferences::DictionaryItem::item(const String& key, const AutoPtr<Item>& defaultItem) const
{
    auto it = items->find(key);
    return it == items->end() ? defaultItem : it->second;
}

// A key that holds a dictionary, an array or a null item gives the default too, just like a
// missing key.
Value Preferences::DictionaryItem::value(const String& key, const Value& defaultValue) const
{
    AutoPtr<ValueItem> found = item(key).cast<ValueItem>();
    return found.isNull() ? defaultValue : found->value;
}

void Preferences::DictionaryItem::setValue(const String& key, const Value& value)
{
    (*items)[key] = AutoPtr<Item>(new ValueItem(value));
}

void Preferences::DictionaryItem::setItem(const String& key, const AutoPtr<Item>& item)
{
    (*items)[key] = item;
}

// The keys go into a separate set, so a caller can change the dictionary while going through them.
Foundation::Set<String> Preferences::DictionaryItem::keys() const
{
    Foundation::Set<String> result;
    for (auto it = items->begin(); it != items->end(); ++it)
        result.insert(it->first);
    return result;
}

// For "a.b.c" this enters the dictionaries a and b and returns item c. With a null itemToCreate it
// is a plain lookup: a missing step, or one that is no dictionary, gives null. Otherwise missing
// dictionaries are added on the way and itemToCreate is placed at c, but an item already there is
// returned and not replaced.
AutoPtr<Preferences::Item> Preferences::DictionaryItem::itemAtPath(const String& path, const AutoPtr<Item>& itemToCreate)
{
    std::vector<std::string> parts = splitPath(text(path));
    if (parts.empty())
        throw Poco::IllegalStateException("Preferences path has no segments.");

    bool create = !itemToCreate.isNull();
    DictionaryItem* current = this;
    AutoPtr<DictionaryItem> hold;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
    {
        String key(parts[i]);
        if (!current->contains(key))
        {
            if (!create)
                return AutoPtr<Item>();
            current->setItem(key, AutoPtr<Item>(new DictionaryItem));
        }
        // hold keeps a reference to the dictionary that the raw pointer current refers to until
        // the next step.
        hold = current->item(key).cast<DictionaryItem>();
        if (hold.isNull())
        {
            if (!create)
                return AutoPtr<Item>();
            // Replacing the item would lose a stored setting, so creation stops here.
            throw Poco::IllegalStateException("Preferences structure has items of unexpected type");
        }
        current = hold.get();
    }
    String last(parts.back());
    if (create && !current->contains(last))
        current->setItem(last, itemToCreate);
    return current->item(last);
}

// The result is null when the path already holds an item of another kind, even with create set;
// callers have to test it.
AutoPtr<Preferences::ArrayItem> Preferences::DictionaryItem::arrayAtPath(const String& path, bool create)
{
    AutoPtr<Item> toCreate = create ? AutoPtr<Item>(new ArrayItem) : AutoPtr<Item>();
    return itemAtPath(path, toCreate).cast<ArrayItem>();
}

Preferences::ArrayItem::ArrayItem() = default;

std::size_t Preferences::ArrayItem::count() const
{
    return items->size();
}

// The index has to be below count(); it isn't checked here.
AutoPtr<Preferences::Item> Preferences::ArrayItem::item(std::size_t index) const
{
    return (*items)[index];
}

Preferences::Preferences(const String& filePath)
    : _root(new DictionaryItem)
    , _filePath(filePath)
    , _unreadable(false)
{
    load();
}

// Both objects share one tree afterwards, so a change through either shows in the other until one
// of them loads again. The unreadable flag is copied and then goes its own way.
Preferences::Preferences(const Preferences& other)
    : _root(other._root)
    , _filePath(other._filePath)
    , _unreadable(other._unreadable)
{
}

Preferences::~Preferences() = default;

// False means that there was no content. A file that doesn't parse returns true with an empty
// root, so only hasUnreadableContent() tells it from a good one.
bool Preferences::load()
{
    removeStaleTemporaries(text(_filePath));
    // Read as UTF-8 text: a byte-order mark that an editor put in front is dropped.
    const std::string content = text(String::fromFile(_filePath, String("UTF-8"), -1));
    _unreadable = false;
    if (content.empty())
    {
        _root = AutoPtr<DictionaryItem>(new DictionaryItem);
        return false;
    }

    Json::Value json;
    Json::Reader reader;
    AutoPtr<DictionaryItem> root(new DictionaryItem);
    // The closing brace goes on a line of its own so that a line comment at the end of the file
    // can't swallow it. The false argument leaves comments uncollected, so a later save writes the
    // file without them.
    if (!reader.parse("{\n" + content + "\n}", json, false) || !json.isObject())
    {
        _unreadable = true;
        OMBRIK_SLOG(Error, "Settings file %s is not readable; starting from defaults: %s", _filePath.c_str(),
                  reader.getFormattedErrorMessages().c_str());
    }
    else
    {
        TreeReader tree(_filePath);
        tree.fill(*root, json, std::string());
        _unreadable = tree.unreadable;
    }
    // Replaces the whole tree: a root() pointer taken earlier keeps the old one alive, but changes
    // made there are no longer saved.
    _root = root;
    return true;
}

bool Preferences::save()
{
    std::string path = text(_filePath);
    removeStaleTemporaries(path);
    // The copy must exist before the file is replaced, since the tree lacks whatever couldn't be
    // read and saving it would lose those settings.
    if (_unreadable)
    {
        std::string copy;
        if (!keepCopy(path, copy))
        {
            OMBRIK_SLOG(Error, "Could not keep a copy of the unreadable settings file %s; not overwriting it",
                      _filePath.c_str());
            return false;
        }
        if (!copy.empty())
            OMBRIK_SLOG(Warning, "Kept the unreadable settings file %s as %s", _filePath.c_str(), copy.c_str());
        // Cleared before the write: if that fails, the copy is already there and the next save
        // needs no second one.
        _unreadable = false;
    }
    return replaceFile(path, fileText(toJson(_root)));
}

// Hands out the live tree and not a copy, so changes made through it are written by the next
// save().
AutoPtr<Preferences::DictionaryItem> Preferences::root() const
{
    return _root;
}

bool Preferences::hasUnreadableContent() const
{
    return _unreadable;
}

// Makes the next save() copy the file aside first, as if load() had met something it couldn't
// read. A load() in between sets the flag anew from the file.
void Preferences::markUnreadableContent()
{
    _unreadable = true;
}

} // namespace Core
} // namespace Talveen
} // namespace Ombrik
