// LOAD_ITEMS over the session protocol of a folder of 500 analysed videos with an SRT and a
// two-class SAMI file beside each, beside the same videos in a folder without subtitle files, in
// the same run (interleaved rounds, medians): the cost of finding and reading subtitle files,
// which happens for every answer.

#include "bench/AnalysedFolder.h"
#include "bench/LoadItemsServer.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

using namespace Ombrik::Bench;

namespace {

constexpr int kVideos = 500;
constexpr int kRounds = 7;

const char* const kSami =
    "<SAMI>\n<HEAD>\n<STYLE TYPE=\"text/css\">\n<!--\nP { font-family: arial; }\n"
    ".ENCC { Name: English; lang: en-US; }\n.KRCC { Name: Korean; lang: ko-KR; }\n-->\n</STYLE>\n</HEAD>\n<BODY>\n"
    "<SYNC Start=500><P Class=ENCC>Hello\n<P Class=KRCC>Annyeong\n<SYNC Start=1500><P Class=ENCC>&nbsp;\n</BODY>\n</SAMI>\n";

} // namespace

int main()
{
    LoadItemsServer server;
    int status = server.ok() ? 0 : 1;
    // The same videos twice: with an SRT and a two-class SAMI file beside each, and bare.
    const char* const kinds[] = {"subtitled", "bare"};
    std::vector<std::string> folders;
    for (const char* kind : kinds)
    {
        if (status != 0)
            break;
        folders.push_back(server.base() + "/" + kind);
        const int analysed = fillAnalysedFolder(folders.back(), server.clip(), kVideos);
        if (analysed != kVideos)
        {
            std::printf("only %d of %d files analysed\n", analysed, kVideos);
            status = 1;
        }
        server.addShare(kind, folders.back());
    }
    if (status == 0)
    {
        for (int i = 0; i < kVideos; ++i)
        {
            const std::string name = folders[0] + "/film-" + std::to_string(i);
            std::ofstream(name + ".en.srt") << "1\n00:00:00,500 --> 00:00:01,500\nHello\n\n";
            std::ofstream(name + ".smi") << kSami;
        }
        server.start();
        // The first loads warm the caches and are not counted; then the two folders take turns.
        Load loads[2] = {server.loadItems(kinds[0]), server.loadItems(kinds[1])};
        std::vector<double> finals[2];
        for (int round = 0; round < kRounds; ++round)
        {
            for (int kind = 0; kind < 2; ++kind)
            {
                loads[kind] = server.loadItems(kinds[kind]);
                finals[kind].push_back(loads[kind].final);
            }
        }
        std::printf("LOAD_ITEMS of %d analysed videos, each with an SRT and a two-class SAMI file: %.2f ms "
                    "(%d items, %d subtitle references)\n",
                    kVideos, median(finals[0]), loads[0].children, loads[0].subtitles);
        std::printf("baseline: LOAD_ITEMS of the same %d videos without subtitle files:          %.2f ms (%d items)\n",
                    kVideos, median(finals[1]), loads[1].children);
        std::printf("ratio with / without subtitle files: %.2f\n", median(finals[1]) > 0 ? median(finals[0]) / median(finals[1]) : 0.0);
        if (loads[0].children != kVideos || loads[1].children != kVideos || loads[0].subtitles < 3 * kVideos
            || loads[1].subtitles != 0)
            status = 1;
    }
    return status;
}
