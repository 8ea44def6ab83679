#include "Networking/TrackerService/TrackerConfigurationRetriever.h"

#include "Server/Core/Settings/InfoUtil.h"

#include <Poco/DOM/DOMParser.h>
#include <Poco/DOM/Document.h>
#include <Poco/DOM/Element.h>
#include <Poco/DOM/NodeList.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/DateTimeParser.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/NumberParser.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <cfloat>
#include <sstream>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Networking::TrackerService::TrackerConfigurationRetriever,
                     "core.trackerService.retriever")

namespace Ombrik::Talveen::Networking::TrackerService {

namespace {

const char kTimeFormat[] = "%e %b %Y %H:%M:%S";
const char kConfigurationPath[] = "/trackerService2.plist";
const Poco::Timestamp::TimeDiff kHour = 3600000000LL;
const Poco::Timestamp::TimeDiff kNewerBy = 1000000;

std::string format(const Poco::Timestamp& time)
{
    return Poco::DateTimeFormatter::format(time, kTimeFormat);
}

// Poco's parser skips what it can't match, so a text counts as a time only when it is the
// time's own form.
bool parseTime(const Foundation::String& text, Poco::Timestamp& time)
{
    int zone = 0;
    Poco::DateTime parsed;
    const std::string trimmed = Poco::trim(std::string(text.c_str()));
    if (!Poco::DateTimeParser::tryParse(kTimeFormat, trimmed, parsed, zone) ||
        Poco::DateTimeFormatter::format(parsed, kTimeFormat) != trimmed)
        return false;
    time = parsed.timestamp();
    return true;
}

double bound(const std::string& text)
{
    double value = 0;
    return Poco::NumberParser::tryParseFloat(text, value, '.', ',') ? value : 0;
}

bool inRange(double version, const std::string& range)
{
    double lower = 0;
    double upper = 0;
    const std::size_t dash = range.find('-');
    if (dash == std::string::npos)
        lower = upper = bound(range);
    else if (dash == 0)
    {
        lower = FLT_MIN;
        upper = bound(range.substr(1));
    }
    else if (dash == range.size() - 1)
    {
        lower = bound(range.substr(0, dash));
        upper = FLT_MAX;
    }
    else
    {
        lower = bound(range.substr(0, dash));
        upper = bound(range.substr(dash + 1));
    }
    return version >= lower - 1e-7 && version <= upper + 1e-7;
}

// The element children of a plist dictionary or array.
std::vector<Poco::XML::Element*> children(Poco::XML::Element* parent)
{
    std::vector<Poco::XML::Element*> result;
    for (Poco::XML::Node* node = parent ? parent->firstChild() : nullptr; node; node = node->nextSibling())
        if (node->nodeType() == Poco::XML::Node::ELEMENT_NODE)
            result.push_back(static_cast<Poco::XML::Element*>(node));
    return result;
}

// The value element under a key of a plist dictionary, or null.
Poco::XML::Element* valueOf(Poco::XML::Element* dictionary, const std::string& key, const std::string& type)
{
    const auto elements = children(dictionary);
    for (std::size_t i = 0; i + 1 < elements.size(); ++i)
        if (elements[i]->nodeName() == "key" && elements[i]->innerText() == key)
            return elements[i + 1]->nodeName() == type ? elements[i + 1] : nullptr;
    return nullptr;
}

std::vector<std::string> strings(Poco::XML::Element* array)
{
    std::vector<std::string> result;
    for (Poco::XML::Element* element : children(array))
        if (element->nodeName() == "string")
            result.push_back(element->innerText());
    return result;
}

} // namespace

TrackerConfigurationRetriever& TrackerConfigurationRetriever::instance()
{
    static TrackerConfigurationRetriever* retriever = new TrackerConfigurationRetriever;
    return *retriever;
}

TrackerConfigurationRetriever::TrackerConfigurationRetriever() = default;

std::string TrackerConfigurationRetriever::currentHost() const
{
    return configurationHost.empty() ? settingsHost : configurationHost;
}

void TrackerConfigurationRetriever::setSettingsHost(const Foundation::String& host)
{
    Poco::Mutex::ScopedLock lock(mutex);
    settingsHost = host.c_str();
}

void TrackerConfigurationRetriever::setConfigurationHost(const Foundation::String& host)
{
    Poco::Mutex::ScopedLock lock(mutex);
    configurationHost = host.c_str();
}

double TrackerConfigurationRetriever::serverVersion()
{
    return Core::InfoUtil::instance().buildNumber();
}

bool TrackerConfigurationRetriever::parseConfiguration(const Foundation::String& text)
{
    Poco::Mutex::ScopedLock lock(mutex);
    whiteList->clear();
    blackList->clear();
    serverAddresses->clear();

    Poco::XML::DOMParser parser;
    parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACES, false);
    Poco::AutoPtr<Poco::XML::Document> document = parser.parseString(text.c_str());
    Poco::XML::Element* root = document->documentElement();
    Poco::XML::Element* dictionary = nullptr;
    for (Poco::XML::Element* element : children(root))
        if (element->nodeName() == "dict")
            dictionary = element;

    Poco::XML::Element* server = valueOf(dictionary, "server", "dict");
    for (const std::string& range : strings(valueOf(server, "whiteList", "array")))
        whiteList->insert(Foundation::String(range));
    for (const std::string& range : strings(valueOf(server, "blackList", "array")))
        blackList->insert(Foundation::String(range));
    for (const Foundation::String& range : whiteList)
        OMBRIK_LOG(Debug, "whitelisted version: %s", range.c_str());
    for (const Foundation::String& range : blackList)
        OMBRIK_LOG(Debug, "blacklisted version: %s", range.c_str());

    Poco::Int64 interval = 0;
    Poco::XML::Element* intervalElement = valueOf(dictionary, "pollingInterval", "integer");
    if (intervalElement && Poco::NumberParser::tryParse64(intervalElement->innerText(), interval))
    {
        pollingInterval = static_cast<int>(interval);
        OMBRIK_LOG(Debug, "Polling interval: %d hours", pollingInterval);
    }
    else
    {
        pollingInterval = 24;
        OMBRIK_LOG(Info, "Polling interval parsing failed, we will used the default value: %d hours", pollingInterval);
    }

    const std::vector<std::string> addresses = strings(valueOf(dictionary, "serverAddresses", "array"));
    if (addresses.empty())
    {
        OMBRIK_LOG(Error, "Unable to locate server addresses in the plist.");
        return false;
    }
    for (const std::string& address : addresses)
    {
        OMBRIK_LOG(Debug, "server address: %s", address.c_str());
        serverAddresses.append(Foundation::String(address));
    }
    return true;
}

bool TrackerConfigurationRetriever::setConfiguration(const Foundation::String& text,
                                                     const Foundation::String& lastModifiedText,
                                                     const Foundation::String& lastPollingText, int interval)
{
    Poco::Mutex::ScopedLock lock(mutex);
    configurationText = text;
    Poco::Timestamp modified;
    Poco::Timestamp polled;
    if (parseTime(lastModifiedText, modified) && parseTime(lastPollingText, polled))
    {
        lastModified = modified;
        lastPolling = polled;
        pollingInterval = interval == 0 ? 24 : interval;
    }
    else
    {
        lastModified = 0;
    }
    return parseConfiguration(text);
}

bool TrackerConfigurationRetriever::getConfiguration(Foundation::String& text, Foundation::String& lastModifiedText,
                                                     Foundation::String& lastPollingText, int& interval)
{
    Poco::Mutex::ScopedLock lock(mutex);
    text = configurationText;
    lastModifiedText = Foundation::String(format(lastModified));
    lastPollingText = Foundation::String(format(lastPolling));
    interval = pollingInterval;
    return !text.isEmpty();
}

Foundation::List<Foundation::String> TrackerConfigurationRetriever::getServerAddresses()
{
    Poco::Mutex::ScopedLock lock(mutex);
    return serverAddresses;
}

bool TrackerConfigurationRetriever::isTrackerServiceAllowed()
{
    Poco::Mutex::ScopedLock lock(mutex);
    const double version = serverVersion();
    const auto blacklisted = [&] {
        for (const Foundation::String& range : blackList)
            if (inRange(version, range.c_str()))
                return true;
        return false;
    };
    if (whiteList.isEmpty())
    {
        if (blacklisted())
        {
            OMBRIK_LOG(Debug, "Our server version (%f) is in the blacklist. Tracker service will NOT be activated!", version);
            return false;
        }
        OMBRIK_LOG(Debug, "Tracker service is activated.");
        return true;
    }
    for (const Foundation::String& range : whiteList)
    {
        if (!inRange(version, range.c_str()))
            continue;
        if (blacklisted())
        {
            OMBRIK_LOG(Debug, "Our server version (%f) is in the blacklist. Tracker service will NOT be activated!", version);
            return false;
        }
        OMBRIK_LOG(Debug, "Our server version (%f) is in the whitelist. Tracker service will be activated.", version);
        return true;
    }
    OMBRIK_LOG(Info, "Our server version (%f) is not in the (non empty) whitelist. Tracker service will NOT be activated!",
               version);
    return false;
}

void TrackerConfigurationRetriever::noteRemoteDate(const std::string& header, bool& newer)
{
    int zone = 0;
    const Poco::Timestamp remote = Poco::DateTimeParser::parse(header, zone).timestamp();
    if (remote - lastModified > kNewerBy)
    {
        OMBRIK_LOG(Info, "The date of remote configuration file (%s) is newer than the date of current configuration file (%s)",
                   format(remote).c_str(), format(lastModified).c_str());
        lastModified = remote;
        newer = true;
    }
}

bool TrackerConfigurationRetriever::isRemoteServerListModified(bool& modified)
{
    Poco::Mutex::ScopedLock lock(mutex);
    modified = false;
    try
    {
        const Poco::URI uri("http://" + currentHost() + kConfigurationPath);
        Poco::Net::HTTPClientSession session(uri.getHost(), uri.getPort());
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_HEAD, uri.getPathAndQuery(),
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        session.sendRequest(request);
        Poco::Net::HTTPResponse response;
        session.receiveResponse(response);
        OMBRIK_LOG(Info, "Received response: %d %s\n", int(response.getStatus()), response.getReason().c_str());
        noteRemoteDate(response.get("Last-Modified"), modified);
        return true;
    }
    catch (const Poco::Exception& exc)
    {
        OMBRIK_LOG(Error, "Error while downloading server list: %s", exc.displayText().c_str());
    }
    return false;
}

bool TrackerConfigurationRetriever::downloadConfiguration()
{
    Poco::Mutex::ScopedLock lock(mutex);
    const Poco::Timestamp now;
    const Poco::Timestamp nextLook = lastPolling + Poco::Timestamp::TimeDiff(pollingInterval) * kHour;
    const bool haveList = !serverAddresses.isEmpty() && !serverAddresses->front().isEmpty();
    if (nextLook > now && haveList)
    {
        if (!forceCheck)
        {
            OMBRIK_LOG(Debug,
                       "Download of server list is not required, polling interval has not been reached.\nNext polling "
                       "time: %s, current time: %s",
                       format(nextLook).c_str(), format(now).c_str());
            return false;
        }
        forceCheck = false;
    }
    bool modified = false;
    if (!isRemoteServerListModified(modified))
    {
        OMBRIK_LOG(Error, "isRemoteServerListModified() failed");
        return false;
    }
    if (haveList && !modified)
    {
        OMBRIK_LOG(Info, "Remote server list is not modified. We don't have to download it");
        lastPolling = Poco::Timestamp();
        return true;
    }
    try
    {
        const Poco::URI uri("http://" + currentHost() + kConfigurationPath);
        Poco::Net::HTTPClientSession session(uri.getHost(), uri.getPort());
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, uri.getPathAndQuery(),
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        session.sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::istream& body = session.receiveResponse(response);
        OMBRIK_LOG(Info, "Received response: %d %s\n", int(response.getStatus()), response.getReason().c_str());
        bool newer = false;
        noteRemoteDate(response.get("Last-Modified"), newer);
        std::string text;
        Poco::StreamCopier::copyToString(body, text, 8192);
        OMBRIK_LOG(Info, "Downloaded configuration:\n%s", text.c_str());
        configurationText = Foundation::String(text);
        if (!parseConfiguration(configurationText))
            return false;
        lastPolling = Poco::Timestamp();
        return true;
    }
    catch (const Poco::Exception& exc)
    {
        OMBRIK_LOG(Error, "Error while downloading server list: %s", exc.displayText().c_str());
    }
    return false;
}

} // namespace Ombrik::Talveen::Networking::TrackerService
