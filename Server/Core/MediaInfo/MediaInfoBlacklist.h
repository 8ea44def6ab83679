#pragma once

#include "Server/Core/Data/DataUtil.h"
#include "Server/Core/Logging/Logging.h"
#include "Server/Foundation/String.h"

#include <Poco/Mutex.h>
#include <Poco/Types.h>

namespace Ombrik::Talveen::Model {

// Guards the server against files whose analysis crashes it. Every analysis is recorded
// ("Data/MediaBlacklist.db", table currently_analyzed) while it runs; a record still there
// when the blacklist is next created means the process ended during that analysis, and the
// path's crash level goes up by one. A path with a level above 1 is blacklisted.
//
// Database errors are logged and swallowed: a broken blacklist never stops an analysis.
class MediaInfoBlacklist : public Data::DatabaseAccess
{
public:
    OMBRIK_DECLARE_LOGGER_WITH_CONTEXT();
    Logging::LoggingContext loggingContext() const;

    static constexpr int kSchemaVersion = 2;

    // Opens nothing but the database of the data folder, and turns the leftovers of the
    // previous process into crash levels.
    MediaInfoBlacklist();

    bool isBlacklisted(const Foundation::String& path);
    // The row of the analysis in progress, -1 when it was not recorded.
    Poco::Int64 startAnalyze(const Foundation::String& path);
    // Removes the record of startAnalyze; nothing for -1.
    void endAnalyze(Poco::Int64 id);

protected:
    void createSchema() override;

private:
    void initBlacklist();
    void failed(const Poco::Exception& exception);

    Poco::Mutex m_lock;
};

} // namespace Ombrik::Talveen::Model
