/*
 * Redirects HOME into a fresh temporary folder inside a static's initialiser, so that it happens
 * once per process.
 */
#include "tests/support/ProcessHome.h"

#include <Poco/TemporaryFile.h>

#include <cstdlib>

namespace Ombrik::TestSupport {

const std::string& processHome()
{
    static const std::string home = [] {
        // mkdtemp writes the chosen name over the X's, hence a writable array.
        char pattern[] = "/tmp/ombrik-test-home-XXXXXX";
        const std::string folder = ::mkdtemp(pattern) ? pattern : "";
        if (!folder.empty())
            Poco::TemporaryFile::registerForDeletion(folder);
        ::setenv("HOME", folder.c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_CONFIG_HOME");
        return folder;
    }();
    return home;
}

} // namespace Ombrik::TestSupport
