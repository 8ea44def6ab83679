#pragma once

// Folders of real video files whose media information the media-information service has
// analysed and stored, for the loading benchmarks: one short clip made by ffmpeg is copied
// under every name, so each file goes through the service once (the first by analysis, the
// others through the store's resource-hash look-up) and the store holds a full record for
// each, preview picture included.

#include "Server/Core/MediaInfo/MediaInfoService.h"
#include "Server/Foundation/FileInfoProvider.h"

#include <cstdlib>
#include <filesystem>
#include <string>

// Makes the clip once; false when ffmpeg fails.
inline bool makeBenchClip(const std::string& clip)
{
    return std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i "
                        "sine=frequency=440:sample_rate=44100 -t 2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p "
                        "-c:a aac '" + clip + "'").c_str()) == 0;
}

// Fills the folder with count copies of the clip and returns how many the service analysed
// to a record without parsing errors.
inline int fillAnalysedFolder(const std::string& folder, const std::string& clip, int count)
{
    using namespace Ombrik;
    std::filesystem::create_directories(folder);
    int analysed = 0;
    for (int i = 0; i < count; ++i)
    {
        const std::string file = folder + "/film-" + std::to_string(i) + ".mp4";
        std::filesystem::copy_file(clip, file, std::filesystem::copy_options::overwrite_existing);
        Foundation::AutoPtr<Talveen::Model::MediaInfo> info = Talveen::Model::MediaInfoService::instance().getMediaInfo(
            Foundation::FileInfoProvider::instance().getFileInfo(Foundation::String(file), 3), true, false);
        analysed += info && info->getParsingErrors()->empty() && info->getDuration() > 0;
    }
    return analysed;
}
