/*
 * Loads log outputs from a folder of property files and passes each message to all of them.
 * loadProfiles() has readProfiles() select and parse the files, reporting thresholds to the
 * listeners on the way, then swaps in the new list. m_lock guards the profiles, the enabled names
 * and the listeners; file reading, listener calls and logging run outside it.
 */
#include "Server/Core/LoggingOutput/LoggingProfilesSink.h"

#include "Server/Core/Settings/PathManager.h"
#include "Server/Foundation/SpinLockGuard.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/Util/ConfigurationView.h>
#include <Poco/Util/PropertyFileConfiguration.h>

#include <algorithm>
#include <cstdio>
#include <pwd.h>
#include <unistd.h>

namespace Ombrik::Talveen::Logging {

using Foundation::AutoPtr;
using Foundation::SpinLockGuard;
using Foundation::String;

namespace {

Foundation::Vector<String> tagList(const Poco::Util::AbstractConfiguration& config, const char* key)
{
    // "a, b,,c" gives the tags a, b and c; a missing key gives none.
    return String(config.getString(key, "")).split(',', -1, String::kSplitTrim | String::kSplitSkipEmpty);
}

String lastComponent(const Poco::File& file)
{
    return String(Poco::Path(file.path()).getFileName());
}

// The name without the part from its last '.'.
String baseName(const String& name)
{
    auto dot = name.rfind('.');
    return dot == String::npos ? name : name.substr(0, dot);
}

} // namespace

void LoggingProfilesSink::loadProfiles(const String& folder, bool consoleOnly)
{
    // Done before locking: it reads files and takes m_lock itself in listenersCopy().
    ProfileList loaded = readProfiles(folder, consoleOnly);
    SpinLockGuard guard(m_lock);
    // loaded now holds the old list; declared before the guard, it is destroyed after the lock is
    // released.
    m_profiles.swap(loaded);
    m_enabledProfileNames->clear();
    for (const auto& profile : m_profiles) {
        if (profile->isEnabled()) {
            m_enabledProfileNames->insert(profile->name());
        }
    }
}

void LoggingProfilesSink::addListener(const AutoPtr<LoggingProfileSinkListener>& listener)
{
    SpinLockGuard guard(m_lock);
    m_listeners->push_back(listener);
}

LoggingProfilesSink::ProfileList LoggingProfilesSink::profiles() const
{
    SpinLockGuard guard(m_lock);
    return m_profiles;
}

bool LoggingProfilesSink::isProfileEnabled(const String& name) const
{
    SpinLockGuard guard(m_lock);
    return m_enabledProfileNames->count(name) > 0;
}

// The change lasts until the next loadProfiles(), which rebuilds the set from the profiles' own
// flags. A name that no profile has is accepted too.
void LoggingProfilesSink::setProfileEnabled(const String& name, bool enabled)
{
    SpinLockGuard guard(m_lock);
    if (enabled) {
        m_enabledProfileNames->insert(name);
    } else {
        m_enabledProfileNames->erase(name);
    }
}

void LoggingProfilesSink::log(const Category* category, const Message& message)
{
    // Copied so that slow outputs do not hold the spin lock; a reload meanwhile takes effect from
    // the next message.
    ProfileList current = profiles();
    for (const auto& profile : current) {
        profile->log(category, message);
    }
}

Foundation::Vector<AutoPtr<LoggingProfileSinkListener>> LoggingProfilesSink::listenersCopy() const
{
    SpinLockGuard guard(m_lock);
    return m_listeners;
}

LoggingProfilesSink::ProfileList LoggingProfilesSink::readProfiles(const String& folder, bool consoleOnly)
{
    // Listeners are reset and told to apply even when the folder is missing; they then get no
    // thresholds in this pass.
    const auto listeners = listenersCopy();
    for (const auto& listener : listeners) {
        listener->resetThresholds();
    }

    ProfileList result;
    String path = folder;
    if (path.isEmpty()) {
        path = PathManager::instance().getFilePath(PathManager::eResourcesFolder, "logging-profiles/", false);
    }
    Poco::File directory(path.str());
    if (directory.exists() && directory.isDirectory()) {
        std::vector<Poco::File> entries;
        directory.list(entries);
        // A directory listing has no fixed order; sorting by path makes the order of the profiles
        // repeatable.
        std::stable_sort(entries.begin(), entries.end(),
                         [](const Poco::File& a, const Poco::File& b) { return a.path() < b.path(); });
        for (const Poco::File& entry : selectProfileFiles(entries, consoleOnly)) {
            try {
                if (!entry.exists() || !entry.isFile()) {
                    continue;
                }
                Poco::AutoPtr<Poco::Util::PropertyFileConfiguration> config(
                    new Poco::Util::PropertyFileConfiguration(entry.path()));
                const String fileName = lastComponent(entry);
                const String name(config->getString("name", fileName.str()));
                AutoPtr<LoggingProfile> profile(createProfile(name, fileName));
                profile->setDescription(String(config->getString("description", "")));
                profile->setSlow(config->getBool("slow", false));
                profile->setEnabled(config->getBool("enabled", false));
                profile->setSimple(config->getBool("simple", false));
                profile->setAllowedTags(tagList(*config, "allowedTags"));
                profile->setForbiddenTags(tagList(*config, "forbiddenTags"));
                // Without this key the threshold is 0, below Error (1), so only a category
                // threshold can let a message pass.
                const int threshold = config->getInt("threshold", 0);
                profile->setThreshold(threshold);
                for (const auto& listener : listeners) {
                    listener->addThreshold(String(), threshold);
                }
                std::vector<std::string> keys;
                // The view drops the prefix: "threshold.core=5" appears as key "core" with value
                // 5.
                Poco::AutoPtr<Poco::Util::AbstractConfiguration> view(config->createView("threshold"));
                collectKeys(keys, *view, "");
                for (const std::string& key : keys) {
                    const int value = view->getInt(key);
                    profile->setCategoryThreshold(String(key), value);
                    for (const auto& listener : listeners) {
                        listener->addThreshold(String(key), value);
                    }
                }
                // Reached only after all values have parsed: a file with a malformed number adds
                // no profile, and the loop goes on with the next file.
                result->push_back(profile);
            } catch (const Poco::Exception& e) {
                std::fprintf(stderr, "Error reading logging profile: %s\n", e.displayText().c_str());
            }
        }
    }

    for (const auto& listener : listeners) {
        listener->applyThresholds();
    }
    return result;
}

// For user u1, the files "console", "console.u1", "console.u2" and "file" yield "console.u1" and
// "file", or just "console.u1" with consoleOnly.
std::vector<Poco::File> LoggingProfilesSink::selectProfileFiles(const std::vector<Poco::File>& files,
                                                                bool consoleOnly) const
{
    const String userConsole = String("console.") + currentUserName().toLowerCase();
    const Poco::File* chosen = nullptr;
    for (const Poco::File& file : files) {
        const String lower = lastComponent(file).toLowerCase();
        if (lower == "console" && !chosen) {
            chosen = &file;
        } else if (lower == userConsole) {
            // The user's own file replaces a plain "console" whichever comes first in the list.
            chosen = &file;
        }
    }
    std::vector<Poco::File> selected;
    for (const Poco::File& file : files) {
        if (&file == chosen) {
            selected.push_back(file);
            continue;
        }
        const String base = baseName(lastComponent(file).toLowerCase());
        // Console files that were not chosen, such as another user's, are left out whatever
        // consoleOnly says.
        if (base == "console" || base.startsWith("console.") || consoleOnly) {
            continue;
        }
        selected.push_back(file);
    }
    return selected;
}

void LoggingProfilesSink::collectKeys(std::vector<std::string>& keys, const Poco::Util::AbstractConfiguration& view,
                                      const std::string& prefix)
{
    Poco::Util::AbstractConfiguration::Keys names;
    view.keys(prefix, names);
    for (const std::string& name : names) {
        const std::string full = prefix.empty() ? name : prefix + "." + name;
        // A name goes in before those below it: "a", then "a.b". The recursion ends at a name with
        // nothing under it.
        keys.push_back(full);
        collectKeys(keys, view, full);
    }
}

String LoggingProfilesSink::currentUserName()
{
    char buffer[4096];
    struct passwd entry {};
    struct passwd* found = nullptr;
    // A return of 0 with found still null means the user id has no entry. The name lies in the
    // local buffer, so it goes out as a String.
    if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_name) {
        return String(found->pw_name);
    }
    return String();
}

} // namespace Ombrik::Talveen::Logging
