/*
 * Keeps the tracker's server addresses and the version ranges that decide whether this server may
 * use the service. When a look is due, downloadConfiguration asks for the remote date by HEAD,
 * fetches the property list by GET if needed and gives it to parseConfiguration, which fills the
 * lists the other methods read. setConfiguration sends a stored document through the same parser,
 * and getConfiguration hands the text and times out again. One recursive mutex guards this state,
 * so these methods can call one another while holding it. ReplyDeadline bounds a reply in time,
 * readBody in size.
 */
#include "Networking/TrackerService/TrackerConfigurationRetriever.h"

#include "Networking/Configuration/NetworkSettingsInitializer.h"
#include "Networking/TrackerService/ArrayStringParser.h"
#include "Server/Core/Apple/PropertyListParser.h"
#include "Server/Core/Apple/SimpleArrayParser.h"
#include "Server/Core/Apple/SimpleDictionaryParser.h"
#include "Server/Core/Apple/SimpleIntegerParser.h"
#include "Server/Core/Logging/EscapedText.h"
#include "Server/Core/Settings/InfoUtil.h"
#include "Server/Foundation/XMLReader.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/DateTimeParser.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSessionFactory.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <libxml/parser.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Networking::TrackerService::TrackerConfigurationRetriever,
                     "core.trackerService.retriever")

namespace Ombrik::Talveen::Networking::TrackerService {

namespace {

const char kTimeFormat[] = "%e %b %Y %H:%M:%S";
const char kConfigurationPath[] = "/trackerService2.plist";
// Both differences are in microseconds, the unit of Poco::Timestamp: one hour, and one second. The
// stored text form of a time has whole seconds, so a difference of up to one second doesn't count
// as newer.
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
    // White space around the time is ignored. The day has no leading zero in this format, so a
    // text starting with "05" parses but fails the comparison below, and the caller's time stays
    // untouched.
    const std::string trimmed = Poco::trim(std::string(text.c_str()));
    if (!Poco::DateTimeParser::tryParse(kTimeFormat, trimmed, parsed, zone) ||
        Poco::DateTimeFormatter::format(parsed, kTimeFormat) != trimmed)
        return false;
    time = parsed.timestamp();
    return true;
}

// Reads one end of a range. Text that is no number, an empty one included, counts as 0 instead of
// failing; the comma separates thousands, so "1,200" is 1200.
double bound(const std::string& text)
{
    double value = 0;
    return Poco::NumberParser::tryParseFloat(text, value, '.', ',') ? value : 0;
}

// Tells whether a version lies in a range, both ends included. "100-200" covers 100 to 200, "100-"
// everything from 100 up, "-200" everything from zero to 200, and "150" that version alone.
bool inRange(double version, const std::string& range)
{
    double lower = 0;
    double upper = 0;
    const std::size_t dash = range.find('-');
    if (dash == std::string::npos)
        lower = upper = bound(range);
    else if (dash == 0)
    {
        // FLT_MIN is the smallest positive normal float, not the most negative one, so an open
        // lower end begins at about zero.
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
    // The small margin keeps a version that equals an end from falling outside through rounding of
    // decimal fractions.
    return version >= lower - 1e-7 && version <= upper + 1e-7;
}

// Atomic because setRequestTimeout changes it without taking the retriever's mutex. Sessions and
// deadlines read it when they are made, so a change doesn't affect an exchange already waiting.
std::atomic<Poco::Timespan::TimeDiff> requestTimeout{TrackerConfigurationRetriever::kRequestTimeout.totalMicroseconds()};

// A total deadline for the reply of one exchange, whatever pace the peer keeps: when it passes,
// the socket is shut down, which ends any blocked read with an error. Made once the request is
// sent (connecting and sending have the session's own time-outs).
class ReplyDeadline
{
public:
    ReplyDeadline(Poco::Net::HTTPClientSession& session, Poco::Timespan limit)
        : watchdog([this, &session, limit] {
              std::unique_lock<std::mutex> lock(mutex);
              // Returns true as soon as done is set, and false when the time runs out first. The
              // predicate makes a spurious wake-up go back to waiting instead of cutting the
              // connection.
              if (finished.wait_for(lock, std::chrono::microseconds(limit.totalMicroseconds()), [this] { return done; }))
                  return;
              // An exception that left the thread function would end the whole process, and
              // shutdown can throw when the peer has already dropped the connection.
              try
              {
                  session.socket().shutdown();
              }
              catch (const Poco::Exception&)
              {
              }
          })
    {
    }
    ~ReplyDeadline()
    {
        {
            // Setting done under the mutex means the watchdog can't miss the notification between
            // testing the flag and going to sleep.
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        finished.notify_all();
        // After the join the thread no longer touches the session. The deadline must therefore be
        // destroyed before the session, which the callers get by declaring it after the session.
        watchdog.join();
    }
    ReplyDeadline(const ReplyDeadline&) = delete;
    ReplyDeadline& operator=(const ReplyDeadline&) = delete;

private:
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    // Must stay the last member: the thread starts while the members are being initialised and
    // uses the three above at once.
    std::thread watchdog;
};

// Reads the body whole, in blocks of up to 8192 bytes; more than the bound is an error.
std::string readBody(std::istream& body)
{
    std::string text;
    char block[8192];
    for (;;)
    {
        // Only what the stream holds, or one byte that refills it from one receive.
        const std::streamsize buffered = body.rdbuf()->in_avail();
        // Asking for a full block would wait until 8192 bytes had come or the body ended. If 500
        // bytes arrive at once, the first pass takes 1 and the next the 499 left in the buffer.
        body.read(block, buffered > 0 ? std::min<std::streamsize>(buffered, sizeof block) : 1);
        if (body.gcount() <= 0)
            break;
        text.append(block, static_cast<std::size_t>(body.gcount()));
        // Checked after each block, so memory use passes the bound by at most one block even when
        // the reply declares no length.
        if (text.size() > TrackerConfigurationRetriever::kMaxConfigurationSize)
            throw Poco::DataFormatException("The configuration document is larger than " +
                                            std::to_string(TrackerConfigurationRetriever::kMaxConfigurationSize) +
                                            " bytes");
    }
    // A normal end of the body sets the eof and fail bits but not the bad bit, so this singles out
    // a stream that broke. Without it a broken body would pass for a short document.
    if (body.bad())
        throw Poco::IOException("The configuration document could not be read");
    return text;
}

} // namespace

// The static is initialised once even when several threads come first together. The object is not
// deleted, so code that runs during program exit can still use it.
TrackerConfigurationRetriever& TrackerConfigurationRetriever::instance()
{
    static TrackerConfigurationRetriever* retriever = new TrackerConfigurationRetriever;
    return *retriever;
}

TrackerConfigurationRetriever::TrackerConfigurationRetriever()
{
    Network::NetworkSettingsInitializer::instance().initialize(true);
}

void TrackerConfigurationRetriever::setRequestTimeout(const Poco::Timespan& timeout)
{
    requestTimeout = timeout.totalMicroseconds();
}

// The caller owns the session. The time-out set here applies to single socket operations, so a
// peer sending one byte at a time could stretch a reply without end; ReplyDeadline covers that.
std::unique_ptr<Poco::Net::HTTPClientSession> TrackerConfigurationRetriever::openSession(const Poco::URI& uri)
{
    std::unique_ptr<Poco::Net::HTTPClientSession> session(
        Poco::Net::HTTPSessionFactory::defaultFactory().createClientSession(uri));
    session->setTimeout(Poco::Timespan(requestTimeout.load()));
    return session;
}

// Takes no lock, so callers must hold the mutex. A configuration host wins over the settings host,
// and setting it to an empty string brings the settings host back.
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
    using namespace Apple;
    // setConfiguration and downloadConfiguration already hold this mutex when they call.
    // Poco::Mutex is recursive; a FastMutex would deadlock here.
    Poco::Mutex::ScopedLock lock(mutex);

    // The leaf parsers collect the values, the array parsers pass their elements to them, and the
    // dictionaries choose a parser by key. The results are read from the leaves after the parse,
    // so these pointers are kept beside the tree.
    Foundation::AutoPtr<SimpleIntegerParser> interval = new SimpleIntegerParser;
    Foundation::AutoPtr<ArrayStringParser> addresses = new ArrayStringParser;
    Foundation::AutoPtr<ArrayStringParser> white = new ArrayStringParser;
    Foundation::AutoPtr<ArrayStringParser> black = new ArrayStringParser;
    Foundation::AutoPtr<SimpleArrayParser> addressArray = new SimpleArrayParser;
    addressArray->setElementParser(addresses);
    Foundation::AutoPtr<SimpleArrayParser> whiteArray = new SimpleArrayParser;
    whiteArray->setElementParser(white);
    Foundation::AutoPtr<SimpleArrayParser> blackArray = new SimpleArrayParser;
    blackArray->setElementParser(black);
    Foundation::AutoPtr<SimpleDictionaryParser> server = new SimpleDictionaryParser;
    server->addParser(Foundation::String("whiteList"), whiteArray);
    server->addParser(Foundation::String("blackList"), blackArray);
    Foundation::AutoPtr<SimpleDictionaryParser> root = new SimpleDictionaryParser;
    root->addParser(Foundation::String("pollingInterval"), interval);
    root->addParser(Foundation::String("serverAddresses"), addressArray);
    root->addParser(Foundation::String("server"), server);

    // With XML_PARSE_RECOVER libxml2 carries on past malformed markup, so a damaged document can
    // yield part of its values. That is why the presence of the interval and of the addresses is
    // tested afterwards.
    PropertyListParser(root, Foundation::XMLReader::fromMemory(text, Foundation::String(), nullptr,
                                                              XML_PARSE_RECOVER | XML_PARSE_NOENT))
        .parse();

    if (interval->hasValue())
    {
        pollingInterval = static_cast<int>(interval->getValue());
        OMBRIK_LOG(Debug, "Polling interval: %d hours", pollingInterval);
    }
    else
    {
        pollingInterval = 24;
        OMBRIK_LOG(Info, "Polling interval parsing failed, we will used the default value: %d hours", pollingInterval);
    }

    // The lists in hand are replaced only by a usable document: one without server addresses
    // would otherwise leave every caller without a tracker and with an allowed service.
    if (!addresses->hasValue())
    {
        OMBRIK_LOG(Error, "Unable to locate server addresses in the plist.");
        return false;
    }
    whiteList->clear();
    blackList->clear();
    serverAddresses->clear();
    for (const Foundation::String& range : white->getStrings())
        whiteList->insert(range);
    for (const Foundation::String& range : black->getStrings())
        blackList->insert(range);
    for (const Foundation::String& range : whiteList)
        OMBRIK_LOG(Debug, "whitelisted version: %s", Logging::escapeControlCharacters(range.str()).c_str());
    // The ranges come from the document, so control characters are escaped to keep a line feed
    // inside one from splitting the log entry.
    for (const Foundation::String& range : blackList)
        OMBRIK_LOG(Debug, "blacklisted version: %s", Logging::escapeControlCharacters(range.str()).c_str());
    for (const Foundation::String& address : addresses->getStrings())
    {
        OMBRIK_LOG(Debug, "server address: %s", Logging::escapeControlCharacters(address.str()).c_str());
        serverAddresses.append(address);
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
    // The two times are taken together or not at all: a readable modification time beside an
    // unreadable polling time is dropped too.
    if (parseTime(lastModifiedText, modified) && parseTime(lastPollingText, polled))
    {
        lastModified = modified;
        lastPolling = polled;
        pollingInterval = interval == 0 ? 24 : interval;
    }
    else
    {
        // Zero is the epoch, so a present-day remote date counts as newer and the next look at the
        // server downloads the document again.
        lastModified = 0;
    }
    return parseConfiguration(text);
}

bool TrackerConfigurationRetriever::getConfiguration(Foundation::String& text, Foundation::String& lastModifiedText,
                                                     Foundation::String& lastPollingText, int& interval)
{
    Poco::Mutex::ScopedLock lock(mutex);
    text = configurationText;
    // Written in the form parseTime accepts, so the results can go back into setConfiguration;
    // fractions of a second are lost.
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

// The blacklist wins over the whitelist, and an empty whitelist admits versions that aren't
// blacklisted. With whitelist "100-200" and blacklist "150", version 120 is allowed, while 150 and
// 250 are refused.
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
    // The first matching range settles the answer, since the blacklist test depends on the version
    // and not on which range matched.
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

// Call with the mutex held and newer preset to false, because it is set to true but not reset
// here. An unreadable date throws a Poco exception, which both callers catch and report as a
// failed exchange.
void TrackerConfigurationRetriever::noteRemoteDate(const std::string& header, bool& newer)
{
    int zone = 0;
    // The zone is read but not applied, which fits HTTP dates because they are in GMT.
    const Poco::Timestamp remote = Poco::DateTimeParser::parse(header, zone).timestamp();
    if (remote - lastModified > kNewerBy)
    {
        OMBRIK_LOG(Info, "The date of remote configuration file (%s) is newer than the date of current configuration file (%s)",
                   format(remote).c_str(), format(lastModified).c_str());
        lastModified = remote;
        newer = true;
    }
}

// False means that the question couldn't be answered; the answer itself is in modified. HEAD
// brings the headers without the document.
bool TrackerConfigurationRetriever::isRemoteServerListModified(bool& modified)
{
    Poco::Mutex::ScopedLock lock(mutex);
    modified = false;
    try
    {
        const Poco::URI uri("http://" + currentHost() + kConfigurationPath);
        std::unique_ptr<Poco::Net::HTTPClientSession> session = openSession(uri);
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_HEAD, uri.getPathAndQuery(),
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        session->sendRequest(request);
        ReplyDeadline deadline(*session, Poco::Timespan(requestTimeout.load()));
        Poco::Net::HTTPResponse response;
        session->receiveResponse(response);
        OMBRIK_LOG(Info, "Received response: %d %s\n", int(response.getStatus()),
                   Logging::escapeControlCharacters(response.getReason()).c_str());
        // get throws when the header is missing, so a reply without Last-Modified ends in the
        // handler below.
        noteRemoteDate(response.get("Last-Modified"), modified);
        return true;
    }
    catch (const Poco::Exception& exc)
    {
        OMBRIK_LOG(Error, "Error while downloading server list: %s", Logging::escapeControlCharacters(exc.displayText()).c_str());
    }
    return false;
}

// True means that the list was confirmed or replaced. False covers both a failure and a look that
// isn't due yet.
bool TrackerConfigurationRetriever::downloadConfiguration()
{
    // Held through both exchanges, so getters called from other threads wait until the download
    // ends or times out.
    Poco::Mutex::ScopedLock lock(mutex);
    const Poco::Timestamp now;
    // The factor is widened to 64 bits before multiplying: 24 hours are 86400000000 microseconds,
    // too many for a 32-bit int.
    const Poco::Timestamp nextLook = lastPolling + Poco::Timestamp::TimeDiff(pollingInterval) * kHour;
    // A first address that is empty counts as having no list, so the polling interval doesn't hold
    // back a download.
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
        // A forced check is used up by one early look; when the look was due anyway, the flag
        // stays set for later.
        forceCheck = false;
    }
    bool modified = false;
    if (!isRemoteServerListModified(modified))
    {
        OMBRIK_LOG(Error, "isRemoteServerListModified() failed");
        return false;
    }
    // Without a usable list the document is fetched even if its date is not newer, as after a
    // start with a stored date but no addresses.
    if (haveList && !modified)
    {
        OMBRIK_LOG(Info, "Remote server list is not modified. We don't have to download it");
        // A default-made Timestamp is the current time, not zero, so the next interval counts from
        // this answer.
        lastPolling = Poco::Timestamp();
        return true;
    }
    try
    {
        const Poco::URI uri("http://" + currentHost() + kConfigurationPath);
        std::unique_ptr<Poco::Net::HTTPClientSession> session = openSession(uri);
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, uri.getPathAndQuery(),
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        session->sendRequest(request);
        ReplyDeadline deadline(*session, Poco::Timespan(requestTimeout.load()));
        Poco::Net::HTTPResponse response;
        std::istream& body = session->receiveResponse(response);
        OMBRIK_LOG(Info, "Received response: %d %s\n", int(response.getStatus()),
                   Logging::escapeControlCharacters(response.getReason()).c_str());
        bool newer = false;
        // Notes the date again from the reply that carries the document, which picks up a change
        // made between the two requests.
        noteRemoteDate(response.get("Last-Modified"), newer);
        // A declared length over the bound is refused before the body is read. A chunked reply
        // declares none and is left to the count in readBody.
        if (response.hasContentLength() && response.getContentLength64() > Poco::Int64(kMaxConfigurationSize))
            throw Poco::DataFormatException("The configuration document is larger than " +
                                            std::to_string(kMaxConfigurationSize) + " bytes");
        const std::string text = readBody(body);
        OMBRIK_LOG(Info, "Downloaded configuration:\n%s", Logging::escapeControlCharactersInMessage(text).c_str());
        configurationText = Foundation::String(text);
        // A refused document doesn't count as a successful look: lastPolling keeps its earlier
        // value.
        if (!parseConfiguration(configurationText))
            return false;
        lastPolling = Poco::Timestamp();
        return true;
    }
    catch (const Poco::Exception& exc)
    {
        OMBRIK_LOG(Error, "Error while downloading server list: %s", Logging::escapeControlCharacters(exc.displayText()).c_str());
    }
    return false;
}

} // namespace Ombrik::Talveen::Networking::TrackerService
