/*
 * Keeps the accounts in memory and checks logins against them. Configuration calls fill the store
 * under the exclusive lock, while lookups and authenticate read it under the shared one, so a
 * login sees each change either whole or not at all. The mode flag decides which data counts: the
 * server user and password in single-user mode, the entry list in multi-user mode. Both sets are
 * kept side by side, so switching the mode discards neither.
 */
#include "Server/Core/Network/AuthenticationManager.h"

#include "Server/Core/Settings/InfoUtil.h"
#include "Server/Foundation/PasswordHash.h"
#include "Server/Foundation/SingletonHolder.h"

namespace Ombrik {
namespace Talveen {
namespace Model {

using Foundation::String;

namespace {
Foundation::SingletonHolder<AuthenticationManager> holder;
using Writing = std::unique_lock<std::shared_mutex>;
using Reading = std::shared_lock<std::shared_mutex>;
}

AuthenticationManager& AuthenticationManager::instance()
{
    return *holder.get();
}

void AuthenticationManager::releaseInstance()
{
    holder.release();
}

AuthenticationManager::AuthenticationManager()
    : _multiUserMode(false)
{
}

// Resets everything under one lock, so no login can see the new mode with the old accounts. The
// store is then in single-user mode without a password.
void AuthenticationManager::clear()
{
    Writing lock(_lock);
    _multiUserMode = false;
    _serverUserId = String();
    _serverPassword = String();
    _entries->clear();
}

void AuthenticationManager::setMultiUserMode(bool multiUser)
{
    Writing lock(_lock);
    _multiUserMode = multiUser;
}

void AuthenticationManager::setServerPassword(String userId, const String& password)
{
    Writing lock(_lock);
    _serverUserId = userId;
    _serverPassword = password;
}

// Replaces an account with the same id: the old entry is erased and the new one appended under one
// lock, so ids stay unique and a changed account moves to the end of the list. Names are not
// checked for duplicates.
void AuthenticationManager::addEntry(const String& userId, const String& userName, const String& password)
{
    Writing lock(_lock);
    eraseEntry(userId);
    Entry entry;
    entry.userId = userId;
    entry.userName = userName;
    entry.password = password;
    _entries.append(entry);
}

void AuthenticationManager::removeEntry(const String& userId)
{
    Writing lock(_lock);
    eraseEntry(userId);
}

void AuthenticationManager::eraseEntry(const String& userId)
{
    for (auto it = _entries->begin(); it != _entries->end(); ++it)
    {
        if (it->userId == userId)
        {
            // Erasing invalidates the iterator, so the loop must end here; ids are unique, so one
            // match is enough.
            _entries->erase(it);
            return;
        }
    }
}

bool AuthenticationManager::isMultiUserMode() const
{
    Reading lock(_lock);
    return _multiUserMode;
}

bool AuthenticationManager::hasServerPassword() const
{
    Reading lock(_lock);
    return !_serverPassword.isEmpty();
}

Foundation::Pick<Foundation::Vector<String>> AuthenticationManager::userNames() const
{
    Reading lock(_lock);
    Foundation::Vector<String> names;
    for (auto it = _entries->begin(); it != _entries->end(); ++it)
        names->push_back(it->userName);
    return Foundation::Pick<Foundation::Vector<String>>(names);
}

// The name is compared with its case. An unknown name gives false, just like an account without a
// password.
bool AuthenticationManager::hasPassword(const String& userName) const
{
    Reading lock(_lock);
    for (auto it = _entries->begin(); it != _entries->end(); ++it)
    {
        if (it->userName == userName)
            return !it->password.isEmpty();
    }
    return false;
}

String AuthenticationManager::userNameForUserId(String userId) const
{
    Reading lock(_lock);
    // An empty result means either single-user mode or an unknown id.
    if (!_multiUserMode)
        return String();
    for (auto it = _entries->begin(); it != _entries->end(); ++it)
    {
        if (it->userId == userId)
            return it->userName;
    }
    return String();
}

bool AuthenticationManager::authenticate(const String& userName, const String& password, String& userId)
{
    // Asked before the lock: the settings are not read with the account store held.
    const String salt = Core::InfoUtil::instance().serverPasswordSalt();
    Reading lock(_lock);

    if (!_multiUserMode)
    {
        // Without a server password neither the name nor the answer is looked at.
        if (!_serverPassword.isEmpty())
        {
            if (!userName.isEmpty())
                return false;
            if (Foundation::hashPassword(_serverPassword, salt) != password)
                return false;
        }
        userId = _serverUserId;
        return true;
    }

    String name = userName.toLowerCase();
    for (auto it = _entries->begin(); it != _entries->end(); ++it)
    {
        // A mismatch, here or in the password below, moves on to the next entry, since two
        // accounts may share a name.
        if (it->userName.toLowerCase() != name)
            continue;
        if (it->password.isEmpty() || Foundation::hashPassword(it->password, salt) == password)
        {
            userId = it->userId;
            return true;
        }
    }
    return false;
}

} // namespace Model
} // namespace Talveen
} // namespace Ombrik
