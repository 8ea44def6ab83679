#include "Server/Core/Settings/InfoUtil.h"

#include "Platform/SystemInfo/SystemInfo.h"
#include "Server/Core/Settings/PathManager.h"
#include "Server/Foundation/SingletonHolder.h"

#include <Poco/Exception.h>
#include <Poco/UUIDGenerator.h>

#ifndef OMBRIK_KEY_PASS_PHRASE
#define OMBRIK_KEY_PASS_PHRASE "PlumTigerSwallow"
#endif

namespace Ombrik {
namespace Talveen {
namespace Core {

using Foundation::AutoPtr;
using Foundation::String;

namespace {
Foundation::SingletonHolder<InfoUtil> holder;
}

InfoUtil& InfoUtil::instance()
{
    return *holder.get();
}

InfoUtil::InfoUtil()
    : _displayName("Myrtask Server")
    , _productName("MyrtaskServer")
{
}

String InfoUtil::displayName() const
{
    return _displayName;
}

String InfoUtil::productName() const
{
    return _productName;
}

String InfoUtil::version() const
{
    return String("2.2.2");
}

double InfoUtil::buildNumber() const
{
    return 202.02;
}

String InfoUtil::platformName() const
{
    return String("Linux");
}

bool InfoUtil::isSecureConnectionEnabled() const
{
    return _secureConnectionEnabled;
}

void InfoUtil::setSecureConnectionEnabled(bool enabled)
{
    _secureConnectionEnabled = enabled;
}

String InfoUtil::projectName() const
{
    return String(OMBRIK_KEY_PASS_PHRASE);
}

String InfoUtil::operatingSystemVersion() const
{
    return String(Platform::SystemInfo::operatingSystemVersion());
}

String InfoUtil::computerName() const
{
    std::string name = Platform::SystemInfo::computerDescription();
    if (name.empty() && !Platform::SystemInfo::hostName(name))
        throw Poco::SystemException("Cannot get computer name");
    return String(name);
}

String InfoUtil::logFilePrefix() const
{
    return _logFilePrefix;
}

void InfoUtil::setLogFilePrefix(const String& prefix)
{
    _logFilePrefix = prefix;
}

AutoPtr<Preferences::DictionaryItem> InfoUtil::preferences()
{
    if (!_preferences)
        _preferences.reset(new Preferences(
            PathManager::instance().getFilePath(PathManager::eDataFolder, "Application.prefs", false)));
    return _preferences->root();
}

String InfoUtil::serverPasswordSalt()
{
    Poco::Mutex::ScopedLock lock(_settingsLock);
    AutoPtr<Preferences::DictionaryItem> root = preferences();
    if (!root->contains("ServerPasswordSalt"))
    {
        Poco::UUIDGenerator generator;
        root->setValue("ServerPasswordSalt", Model::Value(String(generator.createOne().toString())));
        _preferences->save();
    }
    return root->value("ServerPasswordSalt", Model::Value::empty()).stringValue();
}

} // namespace Core
} // namespace Talveen
} // namespace Ombrik
