// Time from LOAD_ITEMS to the first and to the final result over the session protocol, through
// the real file-system loader and media-information store, for folders of 200 and 1000 real
// video files analysed once beforehand, beside a plain readdir and stat walk of the same folder
// in the same run (interleaved rounds, medians).

#include "bench/AnalysedFolder.h"
#include "bench/DirectoryWalk.h"
#include "bench/LoadItemsServer.h"

#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace Ombrik::Bench;

namespace {

constexpr int kFolderSizes[] = {200, 1000};
constexpr int kRounds = 9;

// Milliseconds to deflate the text as the session protocol's channel does: zlib's default
// level, a 15-bit window, memory level 8, one sync flush.
double deflateMilliseconds(const std::string& text)
{
    z_stream stream{};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return -1;
    std::string out(deflateBound(&stream, text.size()) + 64, '\0');
    const auto start = std::chrono::steady_clock::now();
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_SYNC_FLUSH);
    const double elapsed = msSince(start);
    deflateEnd(&stream);
    return elapsed;
}

// Milliseconds for the client to inflate the text's block, as deflateMilliseconds makes it,
// into room for the whole text.
double inflateMilliseconds(const std::string& text)
{
    z_stream deflater{};
    if (deflateInit2(&deflater, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return -1;
    std::string block(deflateBound(&deflater, text.size()) + 64, '\0');
    deflater.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    deflater.avail_in = static_cast<uInt>(text.size());
    deflater.next_out = reinterpret_cast<Bytef*>(block.data());
    deflater.avail_out = static_cast<uInt>(block.size());
    deflate(&deflater, Z_SYNC_FLUSH);
    block.resize(block.size() - deflater.avail_out);
    deflateEnd(&deflater);
    z_stream inflater{};
    if (inflateInit2(&inflater, 15) != Z_OK)
        return -1;
    std::string out(text.size() + 64, '\0');
    const auto start = std::chrono::steady_clock::now();
    inflater.next_in = reinterpret_cast<Bytef*>(block.data());
    inflater.avail_in = static_cast<uInt>(block.size());
    inflater.next_out = reinterpret_cast<Bytef*>(out.data());
    inflater.avail_out = static_cast<uInt>(out.size());
    inflate(&inflater, Z_SYNC_FLUSH);
    const double elapsed = msSince(start);
    inflateEnd(&inflater);
    return elapsed;
}

} // namespace

int main()
{
    LoadItemsServer server;
    int status = server.ok() ? 0 : 1;
    std::vector<std::string> folders;
    for (int size : kFolderSizes)
    {
        if (status != 0)
            break;
        folders.push_back(server.base() + "/folder" + std::to_string(size));
        const int analysed = fillAnalysedFolder(folders.back(), server.clip(), size);
        if (analysed != size)
        {
            std::printf("only %d of %d files analysed\n", analysed, size);
            status = 1;
        }
        server.addShare("bench" + std::to_string(size), folders.back());
    }
    if (status == 0)
    {
        server.start();
        for (std::size_t index = 0; index < folders.size(); ++index)
        {
            const int size = kFolderSizes[index];
            const std::string shareId = "bench" + std::to_string(size);
            // The first load warms the caches and is not counted.
            Load load = server.loadItems(shareId);
            std::vector<double> firsts, finals, walks;
            int walked = 0;
            for (int round = 0; round < kRounds; ++round)
            {
                load = server.loadItems(shareId);
                firsts.push_back(load.first);
                finals.push_back(load.final);
                const auto start = std::chrono::steady_clock::now();
                walked = walkDirectory(folders[index]);
                walks.push_back(msSince(start));
            }
            std::printf("LOAD_ITEMS of %d analysed video files, to the first result: %.2f ms\n", size, median(firsts));
            std::printf("LOAD_ITEMS of %d analysed video files, to the final result: %.2f ms (%d items, %zu bytes)\n",
                        size, median(finals), load.children, load.bytes);
            std::printf("baseline readdir + stat walk of the same folder:          %.2f ms (%d entries)\n",
                        median(walks), walked);
            std::printf("ratio final result / walk: %.1f\n", median(walks) > 0 ? median(finals) / median(walks) : 0.0);
            // A part of the answer's time that the protocol fixes: its compression.
            std::vector<double> deflates, inflates;
            for (int round = 0; round < 5; ++round)
            {
                deflates.push_back(deflateMilliseconds(load.finalBody));
                inflates.push_back(inflateMilliseconds(load.finalBody));
            }
            std::printf("  of which the protocol's deflate of the final answer (zlib default level): %.2f ms\n",
                        median(deflates));
            std::printf("  and the client's inflate of it: %.2f ms\n", median(inflates));
            if (load.children != size || walked != size)
                status = 1;
        }
    }
    return status;
}
