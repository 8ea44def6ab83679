/*
 * Fills three fixed-size name/value entries, hands their array to the crash handler at install,
 * and flips the third one to "yes" around each requested report. install() has to come before
 * writeDump(), which otherwise returns without a report.
 */
#include "Windows/MyrtaskServerUI/CrashClient.h"

#include "Platform/KnownFolders/KnownFolders.h"

#include <algorithm>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::CrashHandling::CrashClient, "ui")

namespace Ombrik::Talveen::CrashHandling {

namespace {

const char16_t kForcedName[] = u"forced";

// Cuts at 63 units and zero-fills the rest, so the text is terminated and nothing of a longer
// earlier value stays: "no" copied over "yes" without the fill would read "nos".
void copy(char16_t (&target)[64], const char16_t* text, std::size_t length)
{
    length = std::min<std::size_t>(length, 63);
    std::copy(text, text + length, target);
    std::fill(target + length, target + 64, u'\0');
}

std::size_t lengthOf(const char16_t* text)
{
    return std::char_traits<char16_t>::length(text);
}

} // namespace

CrashClient::CrashClient(const Foundation::WideString& product, const Foundation::WideString& version)
{
    fill(customInfo[0], u"prod", product);
    fill(customInfo[1], u"ver", version);
    fill(customInfo[2], kForcedName, Foundation::WideString(u"no"));
}

CrashClient::~CrashClient() = default;

void CrashClient::fill(Platform::CrashHandler::CustomInfoEntry& entry, const char16_t* name,
                       const Foundation::WideString& value)
{
    copy(entry.name, name, lengthOf(name));
    copy(entry.value, value.c_str(), value.length());
}

void CrashClient::install()
{
    const std::string path = pipeName();
    handler = std::make_unique<Platform::CrashHandler>(path, customInfo, 3);
    if (!handler->isReporting())
        OMBRIK_LOG(Error, "Crash reports cannot go to %s: its folder is missing or not private", path.c_str());
}

void CrashClient::writeDump()
{
    // Held across both changes of the entry, so a second request can't set it back to "no" while
    // the first report is still being written.
    Poco::FastMutex::ScopedLock lock(dumpMutex);
    if (!handler)
        return;
    setForced(u"yes");
    handler->writeReport();
    setForced(u"no");
}

void CrashClient::setForced(const char16_t* value)
{
    copy(customInfo[2].value, value, lengthOf(value));
}

std::string CrashClient::pipeName()
{
    return Platform::KnownFolders::runtimeFolder() + "/MyrtaskServer/CrashService";
}

} // namespace Ombrik::Talveen::CrashHandling
