/*
 * Turns messages into text and sends them to a Poco channel picked once, in the constructor, from
 * the profile name. A write escapes the text, formats the time, sends a date line if the date has
 * changed, and then sends header and text merged into two columns as one block. Simple profiles
 * skip all but the escaping. Writes may come from several threads, so the last date has a lock of
 * its own, and the rotation size shared by all profiles has a mutex.
 */
#include "Server/Core/LoggingOutput/PocoLoggingProfile.h"

#include "Server/Core/Logging/Category.h"
#include "Server/Core/Logging/EscapedText.h"
#include "Server/Foundation/ArchivingFileChannel.h"
#include "Server/Core/LoggingOutput/ConsoleChannel2.h"
#include "Server/Core/Settings/InfoUtil.h"
#include "Server/Core/Settings/PathManager.h"
#include "Server/Foundation/SpinLockGuard.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/LocalDateTime.h>
#include <Poco/Message.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <sstream>

namespace Ombrik::Talveen::Logging {

using Foundation::String;

namespace {

std::mutex rotationMutex;
std::string rotationSize = "10 M";

std::string currentRotation()
{
    std::lock_guard<std::mutex> lock(rotationMutex);
    return rotationSize;
}

bool isConsoleName(const String& name)
{
    // The dot matters: "console.anna" is a console name, "consoles" is not and gets a file.
    return name == "console" || name.startsWith("console.");
}

void send(Poco::Channel& channel, const std::string& text)
{
    channel.log(Poco::Message("", text, Poco::Message::PRIO_INFORMATION));
}

} // namespace

PocoLoggingProfile::PocoLoggingProfile(const String& name) : ThrottledLoggingProfile(name)
{
    if (isConsoleName(name)) {
        m_channel = new ConsoleChannel2();
    } else {
        const String fileName = Core::InfoUtil::instance().logFilePrefix() + name + ".log";
        // The rotation size is read here once, so a later setRotationForTesting affects only
        // profiles constructed after it.
        m_channel = new Foundation::ArchivingFileChannel(
            PathManager::instance().getFilePath(PathManager::eLogsFolder, fileName, true).str(), currentRotation(), 3);
    }
}

PocoLoggingProfile::~PocoLoggingProfile()
{
    m_channel->close();
}

void PocoLoggingProfile::setRotationForTesting(const std::string& rotation)
{
    std::lock_guard<std::mutex> lock(rotationMutex);
    rotationSize = rotation;
}

const char* PocoLoggingProfile::priorityName(int priority)
{
    // Names are padded to five characters, so the columns after them line up; an unknown priority
    // gives five blanks.
    switch (priority) {
    case 1: return "ERROR";
    case 2: return "WARN ";
    case 3: return "FIXME";
    case 4: return "INFO ";
    case 5: return "DEBUG";
    case 6: return "LOG  ";
    case 7: return "TRACE";
    default: return "     ";
    }
}

void PocoLoggingProfile::writeMessage(const Category* category, const Message& message)
{
    try {
        if (message.text().isEmpty()) {
            // An empty message leaves no trace, not even a date line.
            return;
        }
        // Messages carry text from outside; no control character of it reaches the file or the
        // terminal raw.
        const std::string text = escapeControlCharactersInMessage(message.text().str());
        if (isSimple()) {
            send(*m_channel, text);
            return;
        }
        std::string stamp;
        try {
            stamp = Poco::DateTimeFormatter::format(Poco::LocalDateTime(message.timestamp()), "%Y-%m-%d %H:%M:%S");
        } catch (...) {
            // Nineteen blanks are as long as a formatted stamp, so the substr calls below stay in
            // range. The date part then has no '-', which suppresses the date line.
            stamp = std::string(19, ' ');
        }
        stamp.resize(std::max<std::size_t>(stamp.size(), 19), ' ');
        const std::string date = stamp.substr(0, 10);
        // Position 10 is the blank between date and time.
        const std::string time = stamp.substr(11);
        if (date.find('-') != std::string::npos) {
            writeDateMarker(date);
        }
        std::stringstream header;
        formatHeader(header, category, message, time);
        // Measuring reads a stream to its end, so it works on a copy and leaves header unread for
        // mergeColumns.
        std::stringstream measure(header.str());
        const std::size_t width = std::max<std::size_t>(maxLineLength(measure) + 1, 67);
        std::stringstream body(text);
        std::ostringstream block;
        mergeColumns(block, header, body, width);
        send(*m_channel, block.str());
    } catch (...) {
        // A failure in formatting or output stops here and goes to standard error, so logging does
        // not throw into the code that logs.
        std::fprintf(stderr, "Unexpected exception caught while logging message.\n");
    }
}

void PocoLoggingProfile::writeDateMarker(const std::string& date)
{
    // Comparing, sending and storing happen under one lock; otherwise two threads could both find
    // a new date and write the line twice.
    Foundation::SpinLockGuard guard(m_dateLock);
    if (date != m_lastDate) {
        send(*m_channel, "\n>>>>> " + date + " <<<<<\n");
        m_lastDate = date;
    }
}

void PocoLoggingProfile::formatHeader(std::ostream& out, const Category* category, const Message& message,
                                      const std::string& time)
{
    // Only the lowest byte of the owner's address is shown: a short mark to tell objects apart,
    // which different owners can share.
    const auto ownerByte = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(message.context().owner()) & 0xFF);
    out << time << ' ' << priorityName(message.priority()) << ' ' << String::fromNumberHex(ownerByte, 2).str() << ' '
        << category->name().str() << ' ' << message.file().str() << ':' << message.line();
}

std::size_t PocoLoggingProfile::maxLineLength(std::istream& in)
{
    std::size_t longest = 0;
    std::string line;
    while (std::getline(in, line)) {
        longest = std::max(longest, line.size());
    }
    return longest;
}

void PocoLoggingProfile::mergeColumns(std::ostream& out, std::istream& header, std::istream& text, std::size_t width)
{
    // Each pass writes one row, and the side that runs out first supplies empty lines. The first
    // row settles the text column: a 45-character header gets one blank, making 46, and eleven "-
    // " pairs bring it to 68 when width is 67. Later rows are filled with blanks up to that same
    // 68.
    bool firstLine = true;
    auto readable = [](std::istream& in) { return in.good(); };
    while (readable(header) || readable(text)) {
        std::string headerLine;
        std::string textLine;
        std::getline(header, headerLine);
        std::getline(text, textLine);
        headerLine += ' ';
        // An even start keeps the two-character dashes in the same columns from message to
        // message, however long the header is.
        if (headerLine.size() % 2 == 1) {
            headerLine += ' ';
        }
        out << headerLine;
        std::size_t column = headerLine.size();
        if (firstLine) {
            while (column < width) {
                out << "- ";
                column += 2;
            }
            width = column;
            firstLine = false;
        } else {
            for (; column < width; ++column) {
                out << ' ';
            }
        }
        out << textLine;
        // The line break goes only between rows, so the block ends without one.
        if (readable(header) || readable(text)) {
            out << '\n';
        }
    }
}

} // namespace Ombrik::Talveen::Logging
