/*
 * Stateless rules for the sharing pages: how a new share is named, whether a drop is acceptable,
 * and whether the account logins may be saved. The callers show the messages and change the
 * configuration.
 */
#include "Windows/MyrtaskServerUI/SharingRules.h"

#include <glib.h>

#include <set>
#include <sys/stat.h>

namespace Ombrik::Talveen::UI {

std::string folderDisplayName(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return path;
    // For "/srv/media" the last slash is at 4 and this gives "media"; for "/srv/" nothing follows
    // the slash, so the whole path is used.
    const std::string last = path.substr(slash + 1);
    return last.empty() ? path : last;
}

bool droppedFolders(const std::vector<std::string>& uris, std::vector<std::string>& paths)
{
    // Collected apart, so that paths stays untouched when a later URI fails.
    std::vector<std::string> found;
    for (const std::string& uri : uris)
    {
        gchar* local = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
        if (!local)
            return false;
        const std::string path = local;
        g_free(local);
        // stat follows links: a dangling one fails, a link to a folder is that folder.
        struct stat info{};
        if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            return false;
        found.push_back(path);
    }
    paths = std::move(found);
    return true;
}

std::string loginValidationError(const Foundation::Vector<Model::SharingConfiguration::UserAccount>& accounts)
{
    std::string error;
    std::set<std::string> seen;
    for (auto account = accounts->begin(); account != accounts->end(); ++account)
    {
        const std::string login = account->userName.str();
        // Returning here outranks a duplicate found earlier: "ann", "ann", "" reports the empty
        // login.
        if (login.empty())
            return "Login field may not be empty.";
        if (!seen.insert(login).second)
            error = "Login field must be unique. Two accounts can't have same login.";
    }
    return error;
}

} // namespace Ombrik::Talveen::UI
