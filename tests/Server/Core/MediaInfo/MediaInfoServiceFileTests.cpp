#include "AnalyzerLifetimes.h"
#include "MediaInfoTestSupport.h"

#include "Server/Core/MediaInfo/MediaInfoService.h"
#include "Server/Core/MediaInfo/MediaInfoStore.h"
#include "Server/Foundation/FileInfoProvider.h"
#include "Server/Transcoding/GStreamerStartup.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/WaitFor.h"

#include <glib.h>
#include <gst/gst.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

using namespace MediaInfoTests;
using Ombrik::Foundation::AutoPtr;
using Ombrik::Talveen::Model::MediaInfo;
using Ombrik::Talveen::Model::MediaInfoService;
using Ombrik::Talveen::Model::MediaInfoStore;
using Ombrik::Talveen::Model::Value;
using Ombrik::TestSupport::commandOutput;

namespace {

// The service with the GStreamer analyzer over files that ffmpeg makes, with a main loop
// on the default context as the server thread runs it.
class MediaInfoServiceFileTest : public DataFolderTest
{
protected:
    static void SetUpTestSuite()
    {
        DataFolderTest::SetUpTestSuite();
        gst_init(nullptr, nullptr);
        if (GstElementFactory* factory = gst_element_factory_find("bufferskip"))
            gst_object_unref(factory);
        else
            Ombrik::Talveen::Transcoding::registerStaticPluginTable();
        loop = g_main_loop_new(nullptr, FALSE);
        loopThread = std::thread([] { g_main_loop_run(loop); });
        Ombrik::TestSupport::waitFor([] { return g_main_loop_is_running(loop) != FALSE; });
    }

    static void TearDownTestSuite()
    {
        g_main_loop_quit(loop);
        loopThread.join();
        g_main_loop_unref(loop);
    }

    void SetUp() override
    {
        DataFolderTest::SetUp();
        if (IsSkipped())
            return;
        media = dataFolder() + "../media/";
        std::filesystem::create_directories(media);
        media = std::filesystem::canonical(media).string() + "/";
        store = AutoPtr<MediaInfoStore>(new MediaInfoStore);
        service = std::make_unique<MediaInfoService>(store);
        // A loaded or instrumented machine slows the analysis down; it must not time out here.
        Ombrik::Talveen::Model::MediaInfoCreator::Limits limits;
        limits.firstPass = 240000;
        limits.finishCounting = 30000;
        limits.thumbnailPass = 120000;
        service->creator().setLimits(limits);
        service->creator().setAnalyzerFactory(AnalyzerLifetimes::instance().factory());
    }

    void TearDown() override
    {
        service.reset();
        EXPECT_TRUE(AnalyzerLifetimes::instance().waitUntilAllDestroyed());
        if (store)
            store->deleteDatabase();
    }

    std::string make(const std::string& name, const std::string& arguments)
    {
        const std::string path = media + name;
        const std::string command = "ffmpeg -v error -y " + arguments + " '" + path + "'";
        EXPECT_EQ(0, std::system(command.c_str())) << command;
        return path;
    }

    AutoPtr<MediaInfo> get(const std::string& path, bool analyse = true)
    {
        return service->getMediaInfo(Ombrik::Foundation::FileInfoProvider::instance().getFileInfo(path, 3), analyse, false);
    }

    std::string sql(const std::string& query) { return sqliteCli(dataFolder() + "MediaInfo.db", query); }
    // How many analyses have started: the blacklist's row numbers are never reused.
    std::string analyses()
    {
        return sqliteCli(dataFolder() + "MediaBlacklist.db",
                         "select ifnull((select seq from sqlite_sequence where name='currently_analyzed'), 0)");
    }

    static inline GMainLoop* loop = nullptr;
    static inline std::thread loopThread;
    std::string media;
    AutoPtr<MediaInfoStore> store;
    std::unique_ptr<MediaInfoService> service;
};

TEST_F(MediaInfoServiceFileTest, AnalysedOnceThenServedFromTheCache)
{
    const std::string path = make("Clip.mp4", "-f lavfi -i testsrc2=size=3840x2160:rate=5 -f lavfi -i "
                                              "sine=frequency=440:sample_rate=44100 -t 2 -c:v libx264 -preset ultrafast "
                                              "-pix_fmt yuv420p -c:a aac");
    EXPECT_FALSE(get(path, false)) << "analyse false: nothing, no analysis";
    EXPECT_EQ("0", analyses());

    AutoPtr<MediaInfo> first = get(path);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->getParsingErrors()->empty());
    ASSERT_TRUE(first->getVideoStream());
    EXPECT_EQ("1", analyses());

    const std::string size = commandOutput("stat -c %s '" + path + "'");
    const std::string micros = commandOutput("python3 -c \"import os; print(os.stat('" + path + "').st_mtime_ns // 1000)\"");
    EXPECT_EQ("FS|" + media + "|Clip.mp4|" + size.substr(0, size.find('\n')) + "|" + micros.substr(0, micros.find('\n')),
              sql("select category, directory, name, size, last_modified from media_info"));
    // Every stream's rows end with its type.
    EXPECT_EQ(sql("select count(distinct stream_name) from property where stream_name is not null"),
              sql("select count(*) from property p where stream_name is not null and key='__stream_type__' and "
                  "rowid = (select max(rowid) from property where stream_name = p.stream_name)"));
    EXPECT_EQ("2", sql("select count(distinct stream_name) from property"));
    EXPECT_EQ(first->getIndexValue("IDX_Name").str() + "|" + first->getIndexValue("IDX_Year").str(),
              sql("select name, year from media_info_index"));

    // The snapshot: a JPEG of at most 1920 pixels width whose SHA-1 is kept beside it.
    const std::string jpeg = media + "s.jpg";
    sql("select writefile('" + jpeg + "', value_buffer) from property where key='Snapshot'");
    EXPECT_EQ(sql("select value_string from property where key='SnapshotHash'") + "\n",
              commandOutput("sha1sum < '" + jpeg + "' | cut -d' ' -f1"));
    EXPECT_EQ("1920x1080\n",
              commandOutput("ffprobe -v error -show_entries stream=width,height -of csv=p=0:s=x '" + jpeg + "'"));

    AutoPtr<MediaInfo> second = get(path);
    ASSERT_TRUE(second);
    EXPECT_EQ("1", analyses()) << "served from the store";
    EXPECT_EQ(first->toString(), second->toString());

    // A record made before the level was recorded is analysed again.
    sql("delete from property where key='Level'");
    ASSERT_TRUE(get(path));
    EXPECT_EQ("2", analyses());

    // A new time with the same content takes the record over by its resource hash.
    ASSERT_EQ(0, std::system(("TZ=UTC touch -d '2020-01-02 03:04:05' '" + path + "'").c_str()));
    ASSERT_TRUE(get(path));
    EXPECT_EQ("2", analyses());
    EXPECT_EQ("1577934245000000", sql("select last_modified from media_info"));
    // A new size is new content.
    ASSERT_EQ(0, std::system(("printf x >> '" + path + "'").c_str()));
    ASSERT_TRUE(get(path));
    EXPECT_EQ("3", analyses()) << "a new size";
    EXPECT_EQ("1", sql("select count(*) from media_info"));

    // Renamed: found by its content.
    const std::string renamed = media + "Renamed.mp4";
    std::filesystem::rename(path, renamed);
    ASSERT_TRUE(get(renamed));
    EXPECT_EQ("3", analyses());
    EXPECT_EQ("Clip.mp4\nRenamed.mp4", sql("select name from media_info order by name"));
}

// Streams whose every frame is a key frame of one grey level that tells the time: 12 levels
// more for every 10 s, up to 252.
TEST_F(MediaInfoServiceFileTest, ThumbnailPassSeeksToTheMiddleAtMost180Seconds)
{
    struct Case
    {
        const char* name;
        int seconds;
        // Where the snapshot's 10 s span starts. A thumbnail pass takes the third frame after its
        // seek (here 2 s later); without one the snapshot is the first frame.
        int shown;
    };
    for (const Case& c : {Case{"20s.mkv", 20, 0}, Case{"30s.mkv", 30, 0}, Case{"100s.mkv", 100, 50},
                          Case{"2h.mkv", 7200, 180}})
    {
        SCOPED_TRACE(c.name);
        const std::string path =
            make(c.name, "-filter_threads 1 -f lavfi -i \"nullsrc=s=32x32:r=1:d=" + std::to_string(c.seconds) +
                             ",format=gray,geq=lum='min(12*floor(T/10),252)',format=yuv420p\" "
                             "-c:v libx264 -preset ultrafast -g 1 -threads 1");
        ASSERT_TRUE(std::filesystem::exists(path));
        AutoPtr<MediaInfo> info = get(path);
        ASSERT_TRUE(info);
        EXPECT_TRUE(info->getParsingErrors()->empty());
        const std::string row = "(select id from media_info where name='" + std::string(c.name) + "')";
        EXPECT_EQ(std::to_string(c.seconds) + ".0",
                  sql("select value_number from property where stream_name is null and key='Duration' and "
                      "media_info_id=" + row));
        const std::string jpeg = media + c.name + ".jpg";
        sql("select writefile('" + jpeg + "', value_buffer) from property where key='Snapshot' and media_info_id=" + row);
        // The mean of the snapshot's red, green and blue.
        std::istringstream rgb(commandOutput("ffmpeg -v error -i '" + jpeg +
                                             "' -vf scale=1:1:flags=area,format=rgb24 -f rawvideo - | od -An -tu1"));
        int red = 0, green = 0, blue = 0;
        ASSERT_TRUE(rgb >> red >> green >> blue) << "no snapshot";
        EXPECT_EQ(c.shown, 10 * (((red + green + blue) / 3 + 6) / 12)) << red << " " << green << " " << blue;
    }
}

// Without an H.264 decoder a video-only file's record is complete but for the missing plug-in
// (decodebin has no stream to expose); the store keeps it until a decoder is there again. The
// helper process ranks the decoders out in a registry of its own, which it would otherwise
// write with those ranks for every later process.
TEST_F(MediaInfoServiceFileTest, RecordMadeWithAHiddenDecoderIsAnalysedAgainOnceItIsBack)
{
    const std::string path = make("Hidden.mkv", "-f lavfi -i testsrc2=size=320x240:rate=5 -t 2 -c:v libx264 "
                                                "-preset ultrafast -pix_fmt yuv420p");
    const std::string hidden = "GST_REGISTRY='" + media + "hidden-registry.bin' "
                               "GST_PLUGIN_FEATURE_RANK=avdec_h264:NONE,openh264dec:NONE,dshowvideodec_h264_avc:NONE '" OMBRIK_ANALYSIS_HELPER
                               "' --real '" + path + "'";
    EXPECT_EQ("", helperOutput(hidden)) << "no parsing error";
    EXPECT_EQ("1", analyses());
    EXPECT_EQ("video_0|1", sql("select stream_name, value_boolean from property where key='MissingPlugin'"));
    EXPECT_EQ("0", sql("select count(*) from property where key='Snapshot'"));
    // Still hidden: the stored record serves.
    EXPECT_EQ("", helperOutput(hidden));
    EXPECT_EQ("1", analyses());

    AutoPtr<MediaInfo> info = get(path);
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->hasMissingPlugin());
    EXPECT_EQ("2", analyses());
    EXPECT_EQ("0", sql("select count(*) from property where key='MissingPlugin'"));
    EXPECT_EQ("1", sql("select count(*) from property where key='Snapshot'"));
    EXPECT_EQ("1", sql("select count(*) from media_info"));
}

} // namespace
