#pragma once

#include "Server/Foundation/List.h"
#include "Server/Foundation/Pick.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

#include <mutex>
#include <shared_mutex>

namespace Ombrik {
namespace Talveen {
namespace Model {

// The process-wide account store: single-user mode with one server password, or
// multi-user mode with accounts. Logins send not a password but an answer: the stored
// password hash hashed again with the server's password salt (see authenticate).
class AuthenticationManager
{
public:
    struct Entry
    {
        Foundation::String userId;
        Foundation::String userName;
        // The stored password hash, or empty for an account without password.
        Foundation::String password;
    };

    static AuthenticationManager& instance();
    static void releaseInstance();

    void clear();
    void setMultiUserMode(bool multiUser);
    void setServerPassword(Foundation::String userId, const Foundation::String& password);
    void addEntry(const Foundation::String& userId, const Foundation::String& userName,
                  const Foundation::String& password);
    void removeEntry(const Foundation::String& userId);

    bool isMultiUserMode() const;
    bool hasServerPassword() const;
    Foundation::Pick<Foundation::Vector<Foundation::String>> userNames() const;
    bool hasPassword(const Foundation::String& userName) const;
    Foundation::String userNameForUserId(Foundation::String userId) const;

    // Whether password is hashPassword(stored hash, server password salt) of the account
    // named userName (ignoring case; in single-user mode the name must be empty). An
    // account without password accepts any answer. Sets userId on success only.
    bool authenticate(const Foundation::String& userName, const Foundation::String& password,
                      Foundation::String& userId);

    AuthenticationManager();
    AuthenticationManager(const AuthenticationManager&) = delete;
    AuthenticationManager& operator=(const AuthenticationManager&) = delete;

private:
    // Removes the account; the lock held for writing.
    void eraseEntry(const Foundation::String& userId);

    bool _multiUserMode;
    Foundation::String _serverUserId;
    Foundation::String _serverPassword;
    // Logins and lookups share it; changes take it alone.
    mutable std::shared_mutex _lock;
    Foundation::List<Entry> _entries;
};

} // namespace Model
} // namespace Talveen
} // namespace Ombrik
