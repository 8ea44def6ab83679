#pragma once

#include "Server/Foundation/String.h"

namespace Ombrik {
namespace Talveen {
namespace Core {

// Who the server is: its names, version and platform, and the facts it reports about the
// machine it runs on. One process-wide instance.
class InfoUtil
{
public:
    static InfoUtil& instance();

    Foundation::String displayName() const;
    Foundation::String productName() const;
    Foundation::String version() const;
    double buildNumber() const;
    Foundation::String platformName() const;

    // Pass phrase of the generated private key file.
    Foundation::String projectName() const;

    // Kernel release and distribution, asked at every call; "?" when unknown.
    Foundation::String operatingSystemVersion() const;

    // The computer's description (pretty host name) when one is set, else its host name.
    // Throws Poco::SystemException when neither can be had.
    Foundation::String computerName() const;

    Foundation::String logFilePrefix() const;
    void setLogFilePrefix(const Foundation::String& prefix);

    InfoUtil();
    InfoUtil(const InfoUtil&) = delete;
    InfoUtil& operator=(const InfoUtil&) = delete;

private:
    Foundation::String _displayName;
    Foundation::String _productName;
    Foundation::String _logFilePrefix;
};

} // namespace Core
} // namespace Talveen
} // namespace Ombrik
