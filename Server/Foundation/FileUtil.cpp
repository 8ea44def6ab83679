#include "Server/Foundation/FileUtil.h"

#include <ctime>
#include <sys/types.h>

namespace Ombrik::Foundation {

int timeZoneOffset()
{
    tzset();
    return static_cast<int>(timezone);
}

FILE* openFile(const String& path, const String& mode)
{
    return std::fopen(path.c_str(), mode.c_str());
}

namespace File {

int seek64(FILE* file, Poco::Int64 offset, int origin)
{
    return fseeko(file, static_cast<off_t>(offset), origin);
}

Poco::Int64 tell64(FILE* file)
{
    return static_cast<Poco::Int64>(ftello(file));
}

} // namespace File

} // namespace Ombrik::Foundation
