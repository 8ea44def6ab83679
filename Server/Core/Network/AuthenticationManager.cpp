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

void AuthenticationManager::clear()
{
    Poco::Mutex::ScopedLock lock(_lock);
    _multiUserMode = false;
    _serverUserId = String();
    _serverPassword = String();
    _entries->clear();
}

void AuthenticationManager::setMultiUserMode(bool multiUser)
{
    Poco::Mutex::ScopedLock lock(_lock);
    _multiUserMode = multiUser;
}

void AuthenticationManager::setServerPassword(String userId, const String& password)
{
    Poco::Mutex::ScopedLock lock(_lock);
    _serverUserId = userId;
    _serverPassword = password;
}

void AuthenticationManager::addEntry(const String& userId, const String& userName, const String& password)
{
    Poco::Mutex::ScopedLock lock(_lock);
    removeEntry(userId);
    Entry entry;
    entry.userId = userId;
    entry.userName = userName;
    entry.password = password;
    _entries.append(entry);
}

void AuthenticationManager::removeEntry(const String& userId)
{
    Poco::Mutex::ScopedLock lock(_lock);
    for (auto it = _entries->begin(); it != _entries->end(); ++it)
    {
        if (it->userId == userId)
        {
            _entries->erase(it);
            return;
        }
    }
}

bool AuthenticationManager::isMultiUserMode() const
{
    Poco::Mutex::ScopedLock lock(_lock);
    return _multiUserMode;
}

bool AuthenticationManager::hasServerPassword() const
{
    Poco::Mutex::ScopedLock lock(_lock);
    return !_serverPassword.isEmpty();
}

Foundation::Pick<Foundation::Vector<String>> AuthenticationManager::userNames() const
{
    Poco::Mutex::ScopedLock lock(_lock);
    Foundation::Vector<String> names;
    for (auto it = _entries->begin(); it != _entries->end(); ++it)
        names->push_back(it->userName);
    return Foundation::Pick<Foundation::Vector<String>>(names);
}

bool AuthenticationManager::hasPassword(const String& userName) const
{
    Poco::Mutex::ScopedLock lock(_lock);
    for (auto it = _entries->begin(); it != _entries->end(); ++it)
    {
        if (it->userName == userName)
            return !it->password.isEmpty();
    }
    return false;
}

String AuthenticationManager::userNameForUserId(String userId) const
{
    Poco::Mutex::ScopedLock lock(_lock);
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
    Poco::Mutex::ScopedLock lock(_lock);
    String salt = Core::InfoUtil::instance().serverPasswordSalt();

    if (!_multiUserMode)
    {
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
