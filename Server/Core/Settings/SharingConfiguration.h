#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Core/Settings/Preferences.h"
#include "Server/Foundation/Bookmark.h"
#include "Server/Foundation/Buffer.h"
#include "Server/Foundation/Set.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

namespace Ombrik {
namespace Talveen {
namespace Model {

// What the user decided about sharing: the shared folders, the user accounts, single- or
// multi-user mode and the folder of converted files, kept in "Sharing.prefs". The tray
// application loads, changes and saves it; the server loads and applies it. No lock: each
// caller works on its own object.
class SharingConfiguration
{
public:
    struct SharedFolder
    {
        SharedFolder();

        Foundation::String id;
        Foundation::String displayName;
        Foundation::Bookmark bookmark;
    };

    struct UserAccount
    {
        UserAccount();

        Foundation::String id;
        Foundation::String userName;
        // The stored password hash, or empty for none.
        Foundation::String password;
        bool accessAllFolders;
        Foundation::Set<Foundation::String> allowedFolders;
    };

    static const char* const masterAccountId;

    SharingConfiguration();

    // Failures are logged, not thrown.
    void load();
    void save();

    // Publishes the shares, the accounts and the conversion folder to the server.
    void apply();

    Foundation::Bookmark defaultConversionFolder() const;
    // Keeps a bookmark made from path as the folder of converted files.
    void setConversionFolder(const Foundation::String& path);
    Core::Preferences sharingPreferences() const;

private:
    OMBRIK_DECLARE_LOGGER();

    // Reads the configuration from the root of "Sharing.prefs", leaving out entries of
    // unexpected form; false when it left something out.
    bool readFrom(const Foundation::AutoPtr<Core::Preferences::DictionaryItem>& root);

public:
    bool multiUserMode;
    Foundation::String singleUserPassword;
    Foundation::Buffer conversionFolderBookmarkData;
    Foundation::Vector<SharedFolder> sharedFolders;
    Foundation::Vector<UserAccount> userAccounts;
};

} // namespace Model
} // namespace Talveen
} // namespace Ombrik
