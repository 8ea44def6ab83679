#pragma once

#include "Server/Core/LoggingOutput/ThrottledLoggingProfile.h"
#include "Server/Foundation/SpinLock.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>

#include <iosfwd>

namespace Ombrik::Talveen::Logging {

// Writes text: to standard error for a profile named "console" or "console.*", otherwise to
// its own rotating file in the Logs folder (prefix, profile name, ".log"; rotated at 10 MB
// into numbered compressed archives of which three remain). Each message is a header
// column (time, priority, owner byte, category, source position), a dash leader and the
// text, continued line by line under itself; a date line comes first on each new date.
class PocoLoggingProfile : public ThrottledLoggingProfile
{
public:
    explicit PocoLoggingProfile(const Foundation::String& name);
    ~PocoLoggingProfile() override;

    // Test hook: the size at which log files rotate ("10 M").
    static void setRotationForTesting(const std::string& rotation);

    static const char* priorityName(int priority);

protected:
    void writeMessage(const Category* category, const Message& message) override;

private:
    void writeDateMarker(const std::string& date);
    static void formatHeader(std::ostream& out, const Category* category, const Message& message,
                             const std::string& time);
    static std::size_t maxLineLength(std::istream& in);
    static void mergeColumns(std::ostream& out, std::istream& header, std::istream& text, std::size_t width);

    std::string m_lastDate;
    Foundation::SpinLockWord m_dateLock{0};
    Poco::AutoPtr<Poco::Channel> m_channel;
};

} // namespace Ombrik::Talveen::Logging
