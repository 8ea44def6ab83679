#pragma once

#include <string>

#include <dirent.h>
#include <sys/stat.h>

// The baseline of the loading benchmarks: a plain readdir and fstatat walk of one folder,
// counting the entries that are not hidden.
inline int walkDirectory(const std::string& folder)
{
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return 0;
    int count = 0;
    while (dirent* entry = readdir(dir))
    {
        if (entry->d_name[0] == '.')
            continue;
        struct stat data;
        if (fstatat(dirfd(dir), entry->d_name, &data, 0) == 0)
            ++count;
    }
    closedir(dir);
    return count;
}
