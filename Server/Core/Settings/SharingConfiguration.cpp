/*
 * Moves the sharing settings between this object, the preferences document on disk and the running
 * server. load and save each open a new document; readFrom turns its tree into the members, and
 * save also runs readFrom on a scratch object to learn whether the existing file holds content it
 * would lose. apply works from the members alone, so a caller that wants the stored settings
 * published calls load first. Shares and accounts are linked by account id: each share carries the
 * ids of the accounts that may use it.
 */
#include "Server/Core/Settings/SharingConfiguration.h"

#include "Server/Core/Conversion/ConversionService.h"
#include "Server/Core/Logging/Logging.h"
#include "Server/Core/Model/FileSystemShare.h"
#include "Server/Core/Network/AuthenticationManager.h"
#include "Server/Core/Network/ShareManager.h"
#include "Server/Core/Settings/PathManager.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/UUIDGenerator.h>

namespace Ombrik {
namespace Talveen {
namespace Model {

using Core::Preferences;
using Foundation::AutoPtr;
using Foundation::Bookmark;
using Foundation::Buffer;
using Foundation::String;

namespace {

String newId()
{
    Poco::UUIDGenerator generator;
    return String(generator.createOne().toString());
}

// The kind of value a key of the file is expected to hold, for telling unusable content
// apart from absent content.
bool holdsKind(const AutoPtr<Preferences::DictionaryItem>& dictionary, const char* key, Value::Type kind)
{
    AutoPtr<Preferences::Item> item = dictionary->item(key);
    // An absent key passes, so a setting that was never written does not count as unusable. An
    // array or a dictionary under the key fails the cast below and gives false, as does a boolean
    // where eString is expected.
    if (item.isNull())
        return true;
    AutoPtr<Preferences::ValueItem> value = item.cast<Preferences::ValueItem>();
    return !value.isNull() && value->value.type() == kind;
}

// Sets wrongKind only when the key exists but holds something other than an array, and never
// resets it to false, so one flag can gather the results of several calls. A null result alone
// does not tell an absent key from one of the wrong kind.
AutoPtr<Preferences::ArrayItem> arrayOrNull(const AutoPtr<Preferences::DictionaryItem>& dictionary, const char* key,
                                            bool& wrongKind)
{
    AutoPtr<Preferences::Item> item = dictionary->item(key);
    AutoPtr<Preferences::ArrayItem> array = item.cast<Preferences::ArrayItem>();
    if (!item.isNull() && array.isNull())
        wrongKind = true;
    return array;
}

} // namespace

// Saved account lists contain this id, and apply passes it along with singleUserPassword; a
// changed value would no longer match the master account in existing files.
const char* const SharingConfiguration::masterAccountId = "master";

OMBRIK_DEFINE_LOGGER(SharingConfiguration, "core.sharingConfiguration")

SharingConfiguration::SharedFolder::SharedFolder()
    : id(newId())
    , bookmark(Buffer(0), String())
{
}

SharingConfiguration::UserAccount::UserAccount()
    : id(newId())
    , accessAllFolders(true)
{
}

SharingConfiguration::SharingConfiguration()
    : multiUserMode(false)
    , conversionFolderBookmarkData(0)
{
    UserAccount master;
    // Replaces the generated id, which would differ in each object, with the fixed one that apply
    // refers to.
    master.id = masterAccountId;
    master.userName = "Master";
    userAccounts->push_back(master);
}

Preferences SharingConfiguration::sharingPreferences() const
{
    return Preferences(PathManager::instance().getFilePath(PathManager::eDataFolder, "Sharing.prefs", true));
}

Bookmark SharingConfiguration::defaultConversionFolder() const
{
    return Bookmark(conversionFolderBookmarkData,
                    PathManager::instance().getFilePath(PathManager::eDataFolder, "ConvertedFiles/", false));
}

void SharingConfiguration::setConversionFolder(const String& path)
{
    conversionFolderBookmarkData = Bookmark::fromPath(path, path).data();
}

void SharingConfiguration::load()
{
    try
    {
        Preferences document = sharingPreferences();
        // readFrom fills the members in place, so an exception part way leaves those already read
        // changed and the later ones as they were.
        if (!readFrom(document.root()))
            OMBRIK_LOG(Error, "Sharing Configuration holds settings of unexpected form; they were left out");
    }
    catch (const Poco::Exception& e)
    {
        OMBRIK_LOG(Error, "Unexpected exception while reading Sharing Configuration: %s", e.displayText().c_str());
    }
}

bool SharingConfiguration::readFrom(const AutoPtr<Preferences::DictionaryItem>& root)
{
    bool unusable = false;

    sharedFolders->clear();
    if (AutoPtr<Preferences::ArrayItem> folders = arrayOrNull(root, "sharedFolders", unusable); !folders.isNull())
    {
        for (std::size_t i = 0; i < folders->count(); ++i)
        {
            AutoPtr<Preferences::DictionaryItem> entry = folders->item(i).cast<Preferences::DictionaryItem>();
            if (entry.isNull())
            {
                unusable = true;
                OMBRIK_LOG(Error, "Skipping shared folder %u of Sharing Configuration: not a folder object",
                            static_cast<unsigned>(i));
                continue;
            }
            SharedFolder folder;
            folder.id = entry->value("id", Value::empty()).stringValue();
            folder.displayName = entry->value("displayName", Value::empty()).stringValue();
            folder.bookmark = Bookmark(entry->value("bookmarkData", Value::empty()).bufferValue(), String());
            // A field of the wrong kind marks the file but does not drop the folder: an entry
            // whose displayName is a boolean is still added, and readFrom returns false.
            unusable = unusable || !holdsKind(entry, "id", Value::eString)
                       || !holdsKind(entry, "displayName", Value::eString)
                       || !holdsKind(entry, "bookmarkData", Value::eBuffer);
            sharedFolders->push_back(folder);
        }
    }

    if (AutoPtr<Preferences::ArrayItem> accounts = arrayOrNull(root, "userAccounts", unusable); !accounts.isNull())
    {
        // Cleared only once the list is found, unlike sharedFolders: a fresh object that reads a
        // file without userAccounts keeps the master account from the constructor, while an empty
        // list leaves no accounts at all.
        userAccounts->clear();
        for (std::size_t i = 0; i < accounts->count(); ++i)
        {
            AutoPtr<Preferences::DictionaryItem> entry = accounts->item(i).cast<Preferences::DictionaryItem>();
            if (entry.isNull())
            {
                unusable = true;
                OMBRIK_LOG(Error, "Skipping user account %u of Sharing Configuration: not an account object",
                            static_cast<unsigned>(i));
                continue;
            }
            UserAccount account;
            account.id = entry->value("id", Value::empty()).stringValue();
            account.userName = entry->value("userName", Value::empty()).stringValue();
            account.password = entry->value("password", Value::empty()).stringValue();
            account.accessAllFolders = entry->value("accessAllFolders", Value::empty()).boolValue();
            unusable = unusable || !holdsKind(entry, "id", Value::eString)
                       || !holdsKind(entry, "userName", Value::eString)
                       || !holdsKind(entry, "password", Value::eString)
                       || !holdsKind(entry, "accessAllFolders", Value::eBoolean);
            if (AutoPtr<Preferences::ArrayItem> allowed = arrayOrNull(entry, "allowedFolders", unusable);
                !allowed.isNull())
            {
                for (std::size_t j = 0; j < allowed->count(); ++j)
                {
                    // Ids are judged one by one: a list of "a", true and "b" adds a and b to the
                    // set and makes readFrom return false.
                    AutoPtr<Preferences::ValueItem> folderId = allowed->item(j).cast<Preferences::ValueItem>();
                    if (folderId.isNull() || folderId->value.type() != Value::eString)
                    {
                        unusable = true;
                        continue;
                    }
                    account.allowedFolders.insert(folderId->value.stringValue());
                }
            }
            userAccounts->push_back(account);
        }
    }

    multiUserMode = root->value("multiUserMode", Value::empty()).boolValue();
    singleUserPassword = root->value("singleUserPassword", Value::empty()).stringValue();
    conversionFolderBookmarkData = root->value("conversionFolderBookmarkData", Value::empty()).bufferValue();
    unusable = unusable || !holdsKind(root, "multiUserMode", Value::eBoolean)
               || !holdsKind(root, "singleUserPassword", Value::eString)
               || !holdsKind(root, "conversionFolderBookmarkData", Value::eBuffer);
    return !unusable;
}

void SharingConfiguration::save()
{
    try
    {
        // The document starts with the tree of the existing file, so top-level keys that are not
        // set below are written back with it.
        Preferences document = sharingPreferences();
        AutoPtr<Preferences::DictionaryItem> root = document.root();

        // Content this class cannot read would be lost by the rewrite: have it kept aside.
        SharingConfiguration check;
        // Reading into a separate object keeps the settings about to be saved from being
        // overwritten. The check has to come before the setItem and setValue calls, which replace
        // the very content it examines.
        if (!check.readFrom(root))
            document.markUnreadableContent();

        AutoPtr<Preferences::ArrayItem> folders(new Preferences::ArrayItem);
        for (auto it = sharedFolders->begin(); it != sharedFolders->end(); ++it)
        {
            AutoPtr<Preferences::DictionaryItem> entry(new Preferences::DictionaryItem);
            entry->setValue("id", Value(it->id));
            entry->setValue("displayName", Value(it->displayName));
            entry->setValue("bookmarkData", Value(it->bookmark.data(), String()));
            folders->items->push_back(entry);
        }
        root->setItem("sharedFolders", folders);

        AutoPtr<Preferences::ArrayItem> accounts(new Preferences::ArrayItem);
        for (auto it = userAccounts->begin(); it != userAccounts->end(); ++it)
        {
            AutoPtr<Preferences::DictionaryItem> entry(new Preferences::DictionaryItem);
            entry->setValue("id", Value(it->id));
            entry->setValue("userName", Value(it->userName));
            entry->setValue("password", Value(it->password));
            entry->setValue("accessAllFolders", Value(it->accessAllFolders));
            // arrayAtPath creates the array inside entry, so the pushes below fill the entry
            // directly. An account without allowed folders still gets an empty list.
            AutoPtr<Preferences::ArrayItem> allowed = entry->arrayAtPath("allowedFolders", true);
            for (auto id = it->allowedFolders->begin(); id != it->allowedFolders->end(); ++id)
                allowed->items->push_back(AutoPtr<Preferences::Item>(new Preferences::ValueItem(Value(*id))));
            accounts->items->push_back(entry);
        }
        root->setItem("userAccounts", accounts);

        root->setValue("multiUserMode", Value(multiUserMode));
        root->setValue("singleUserPassword", Value(singleUserPassword));
        root->setValue("conversionFolderBookmarkData", Value(conversionFolderBookmarkData, String()));
        // The file keeps its old content until this call, so an exception thrown while the tree is
        // being built does not leave it half written.
        document.save();
    }
    catch (const Poco::Exception& e)
    {
        OMBRIK_LOG(Error, "Unexpected exception while writing Sharing Configuration: %s", e.displayText().c_str());
    }
}

void SharingConfiguration::apply()
{
    ShareManager& shares = ShareManager::instance();
    shares.clear();
    for (auto folder = sharedFolders->begin(); folder != sharedFolders->end(); ++folder)
    {
        // Collects the accounts that may use this folder. For folder f1, an account with
        // accessAllFolders, one whose allowedFolders holds f1 and one that lists only f2 give a
        // set with the first two ids. A listed id that matches no folder has no effect.
        Foundation::Set<String> allowed;
        for (auto account = userAccounts->begin(); account != userAccounts->end(); ++account)
        {
            if (account->accessAllFolders || account->allowedFolders.contains(folder->id))
                allowed.insert(account->id);
        }
        shares.addShare(AutoPtr<Share>(
            new FileSystemShare(folder->id, folder->displayName, String(), folder->bookmark, allowed, true)));
    }

    Foundation::Set<String> everyone;
    for (auto account = userAccounts->begin(); account != userAccounts->end(); ++account)
        everyone.insert(account->id);

    Bookmark conversionFolder = defaultConversionFolder();
    String conversionPath = conversionFolder.resolvedPath(true);
    try
    {
        // forDirectory treats the last path part as a directory even without a trailing separator,
        // and createDirectories accepts directories that already exist. After a failure the share
        // is still published.
        Poco::File(Poco::Path::forDirectory(std::string(conversionPath.c_str()))).createDirectories();
    }
    catch (const Poco::Exception& e)
    {
        OMBRIK_LOG(Error, "Could not create Conversion Folder '%s': %s", conversionPath.c_str(),
                    e.displayText().c_str());
    }
    shares.addShare(AutoPtr<Share>(new FileSystemShare(ConversionService::getConvertedFilesShareName(),
                                                       "Converted Files", String(), conversionFolder, everyone,
                                                       false)));

    // Cleared first, so that accounts deleted since an earlier apply do not stay. The mode, the
    // single-user password and the accounts are all handed over whatever multiUserMode says, which
    // leaves the choice between them to AuthenticationManager.
    AuthenticationManager& accounts = AuthenticationManager::instance();
    accounts.clear();
    accounts.setMultiUserMode(multiUserMode);
    accounts.setServerPassword(masterAccountId, singleUserPassword);

    ConversionService::instance().setConversionFolder(conversionFolder);

    // Uses the same ids as the allowed sets above, which is what ties an account to its shares.
    for (auto account = userAccounts->begin(); account != userAccounts->end(); ++account)
        accounts.addEntry(account->id, account->userName, account->password);
}

} // namespace Model
} // namespace Talveen
} // namespace Ombrik
