#pragma once

#include "Server/Core/Logging/Sink.h"
#include "Server/Core/LoggingOutput/LoggingProfile.h"
#include "Server/Core/LoggingOutput/LoggingProfileSinkListener.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/Set.h"
#include "Server/Foundation/SpinLock.h"
#include "Server/Foundation/Vector.h"

#include <Poco/File.h>

#include <vector>

namespace Poco::Util {
class AbstractConfiguration;
}

namespace Ombrik::Talveen::Logging {

// The sink that hands every message to every loaded logging profile. Profiles come from
// the property files of a folder ("logging-profiles/" of the Resources folder by default);
// listeners hear about the thresholds the profiles declare on every load.
class LoggingProfilesSink : public Sink
{
public:
    using ProfileList = Foundation::Vector<Foundation::AutoPtr<LoggingProfile>>;

    // Reads the profiles of folder (the default folder when empty) and makes them the
    // sink's profiles. With consoleOnly only the chosen console profile is loaded.
    void loadProfiles(const Foundation::String& folder, bool consoleOnly);

    void addListener(const Foundation::AutoPtr<LoggingProfileSinkListener>& listener);
    ProfileList profiles() const;
    bool isProfileEnabled(const Foundation::String& name) const;
    void setProfileEnabled(const Foundation::String& name, bool enabled);

    void log(const Category* category, const Message& message) override;

    // The user name the console profile files are chosen by ("console." plus the name).
    static Foundation::String currentUserName();

protected:
    // A new profile for a file; the caller owns its one reference.
    virtual LoggingProfile* createProfile(const Foundation::String& name, const Foundation::String& fileName) = 0;

private:
    ProfileList readProfiles(const Foundation::String& folder, bool consoleOnly);
    std::vector<Poco::File> selectProfileFiles(const std::vector<Poco::File>& files, bool consoleOnly) const;
    static void collectKeys(std::vector<std::string>& keys, const Poco::Util::AbstractConfiguration& view,
                            const std::string& prefix);
    Foundation::Vector<Foundation::AutoPtr<LoggingProfileSinkListener>> listenersCopy() const;

    ProfileList m_profiles;
    Foundation::Set<Foundation::String> m_enabledProfileNames;
    Foundation::Vector<Foundation::AutoPtr<LoggingProfileSinkListener>> m_listeners;
    mutable Foundation::SpinLockWord m_lock{0};
};

} // namespace Ombrik::Talveen::Logging
