#include "Server/Transcoding/GStreamerStartup.h"

#include "External/Common/Logging.h"
#include "Server/Core/GStreamerLogging/GStreamerLogBridge.h"
#include "Server/Core/Logging/Logging.h"
#include "Server/Core/Model/FileResourceHash.h"
#include "Server/Core/Settings/PathManager.h"
#include "Server/Transcoding/Plugins/DirectShow/Decoders/DShowDecoders.h"
#include "Server/Transcoding/Plugins/Encoders/CAAACEncoder.h"
#include "Server/Transcoding/Plugins/Encoders/FDKAACEncoder.h"
#include "Server/Transcoding/Plugins/External/Vorkast.h"
#include "Server/Transcoding/Plugins/Other/AACTransform.h"
#include "Server/Transcoding/Plugins/Other/AC3StreamTransform.h"
#include "Server/Transcoding/Plugins/Other/AudioTimestampCorrector.h"
#include "Server/Transcoding/Plugins/Other/BufferMerge.h"
#include "Server/Transcoding/Plugins/Other/BufferSkip.h"
#include "Server/Transcoding/Plugins/Other/CachedFileSrc.h"
#include "Server/Transcoding/Plugins/Other/H264Postprocessor.h"
#include "Server/Transcoding/Plugins/Other/H264Processor.h"
#include "Server/Transcoding/Plugins/Other/MlpParse.h"
#include "Server/Transcoding/Plugins/Other/Mpeg4Postprocessor.h"
#include "Server/Transcoding/Plugins/Other/Mpeg4TimestampParser.h"
#include "Server/Transcoding/Plugins/Other/MpegTimestampParser.h"
#include "Server/Transcoding/Plugins/Other/VC1Parse.h"
#include "Server/Transcoding/Plugins/Other/YV12Converter.h"
#include "Server/Transcoding/Plugins/QuickSync/QuickSyncPlugins.h"
#include "Server/Transcoding/Plugins/Subtitles/ASSSubRenderer.h"
#include "Server/Transcoding/Plugins/Subtitles/SubtitleSource.h"
#include "Server/Transcoding/Plugins/Subtitles/SubtitleTransformer.h"
#include "Server/Transcoding/Plugins/VLC/VLCComponents.h"
#include "Server/Transcoding/TranscodingPreferences.h"

#include <Poco/Exception.h>

#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/mpegts/mpegts.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

OMBRIK_DEFINE_FILE_LOGGER("transcoding.startup")

namespace Ombrik::Talveen::Transcoding {

using Foundation::String;

namespace {

// Registers a second name for an element type of an installed plug-in, so that our pipelines
// can ask for it by the name they know. The type's plug-in is loaded for it.
bool registerSecondName(GstPlugin* plugin, const char* installedName, const char* secondName, guint rank)
{
    GstElementFactory* factory = gst_element_factory_find(installedName);
    if (!factory)
    {
        OMBRIK_SLOG(Error, "Element '%s' is not installed; '%s' is not available.", installedName, secondName);
        return FALSE;
    }
    auto* loaded = GST_ELEMENT_FACTORY(gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory)));
    gst_object_unref(factory);
    if (!loaded)
    {
        OMBRIK_SLOG(Error, "Element '%s' could not be loaded; '%s' is not available.", installedName, secondName);
        return FALSE;
    }
    GType type = gst_element_factory_get_element_type(loaded);
    gst_object_unref(loaded);
    return gst_element_register(plugin, secondName, rank, type);
}

gboolean mpegtsmux2Init(GstPlugin* plugin)
{
    return registerSecondName(plugin, "mpegtsmux", "mpegtsmux2", GST_RANK_PRIMARY);
}

// At rank none, so that decodebin keeps a single candidate for MPEG-TS.
gboolean mpegtsdemux2Init(GstPlugin* plugin)
{
    return registerSecondName(plugin, "tsdemux", "mpegtsdemux2", GST_RANK_NONE);
}

void registerPlugin(const char* name, const char* description, GstPluginInitFunc init)
{
    if (!gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, name, description, init, "1", "LGPL",
                                    "Ombrik", "Myrtask", "https://myrtask.invalid/"))
        OMBRIK_SLOG(Error, "Couldn't register plug-in '%s'.", name);
}

void gst_plugin_mpegtsmux2_register()
{
    registerPlugin("mpegtsmux2", "MPEG-TS muxer", mpegtsmux2Init);
}

void gst_plugin_mpegtsdemux2_register()
{
    gst_mpegts_initialize();
    registerPlugin("mpegtsdemux2", "MPEG-TS demuxer", mpegtsdemux2Init);
}

// The static plug-ins, one row each, in the order they are registered.
struct StaticPlugin
{
    const char* name;
    void (*registerPlugin)();
};

const StaticPlugin staticPlugins[] = {
    {"vorkast", [] { gst_plugin_vorkast_register(); }},
    {"ac3_stream_transform", [] { gst_plugin_ac3_stream_transform_register(); }},
    {"bufferskip", [] { gst_plugin_bufferskip_register(); }},
    {"mpegtsmux2", gst_plugin_mpegtsmux2_register},
    {"caaac", [] { gst_ca_aac_encoder_register(); }},
    {"dshowdecwrapper", [] { gst_plugin_dshowdecwrapper_register(); }},
    {"quicksyncplugins", [] { gst_plugin_quicksyncplugins_register(); }},
    {"fdkaac", [] { gst_plugin_fdkaac_register(); }},
    {"h264postprocessor", [] { gst_plugin_h264postprocessor_register(); }},
    {"assrenderer", [] { gst_plugin_assrenderer_register(); }},
    {"subtitletransformer", [] { gst_plugin_subtitletransformer_register(); }},
    {"subtitlesource", [] { gst_plugin_subtitlesource_register(); }},
    {"buffermerge", [] { gst_plugin_buffermerge_register(); }},
    {"aactransform", [] { gst_plugin_aactransform_register(); }},
    {"mpegtimestampparser", [] { gst_plugin_mpegtimestampparser_register(); }},
    {"mpeg4postprocessor", [] { gst_plugin_mpeg4postprocessor_register(); }},
    {"mpeg4timestampparser", [] { gst_plugin_mpeg4timestampparser_register(); }},
    {"mpegtsdemux2", gst_plugin_mpegtsdemux2_register},
    {"vlccomponents", [] { gst_plugin_vlccomponents_register(); }},
    {"cachedfilesrc", [] { gst_plugin_cachedfilesrc_register(); }},
    {"H264Processor", [] { gst_plugin_h264processor_register(); }},
    {"yv12converter", [] { gst_plugin_yv12converter_register(); }},
    {"vc1parse2", [] { gst_plugin_vc1parse2_register(); }},
    {"mlpparse", [] { gst_plugin_mlpparse_register(); }},
    {"audiotimestampcorrector", [] { gst_plugin_audiotimestampcorrector_register(); }},
};

// The whole text of a file; empty when it cannot be read.
std::string readFile(const String& path)
{
    std::ifstream stream(path.c_str(), std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

bool isFolder(const String& path)
{
    return g_file_test(path.c_str(), G_FILE_TEST_IS_DIR);
}

} // namespace

void initializeGStreamer(Logging::LoggingProfilesSink* sink, int argc, char** argv)
{
    Logging::installGStreamerLogFunction(sink);
    checkRegistryCache();
    setGStreamerEnvironment();
    // gst_init takes its own options out of the arguments and skips the first as the program's
    // name, so it gets copies of the count and the array with a name in front.
    static char programName[] = "MyrtaskServerUI";
    std::vector<char*> copy{programName};
    copy.insert(copy.end(), argv, argv + argc);
    copy.push_back(nullptr);
    int count = argc + 1;
    char** arguments = copy.data();
    gst_init(&count, &arguments);
    gst_debug_remove_log_function(nullptr);
    Logging::installGLibLogHandler(sink);
}

void checkRegistryCache()
{
    PathManager& paths = PathManager::instance();
    const String versionFile = paths.getFilePath(PathManager::eDataFolder, "Cache/cacheVersion", false);
    const String fingerprint = Model::fileResourceHash(paths.getPath(PathManager::eExecutableFile, false));
    if (readFile(versionFile) == fingerprint.str())
        return;

    for (const char* cache : {"Cache/GStreamerCache32.bin", "Cache/GStreamerCache64.bin",
                              "Cache/Vorkast/GStreamerCache32.bin", "Cache/Vorkast/GStreamerCache64.bin"})
        std::remove(paths.getFilePath(PathManager::eDataFolder, cache, false).c_str());

    // The folder is made for the fingerprint: without it a fresh data folder would never keep
    // one, and every second start would throw the new registry away again.
    std::ofstream stream(paths.getFilePath(PathManager::eDataFolder, "Cache/cacheVersion", true).c_str(),
                         std::ios::binary | std::ios::trunc);
    if (stream)
        stream.write(fingerprint.c_str(), static_cast<std::streamsize>(fingerprint.length()));
}

void setGStreamerEnvironment()
{
    PathManager& paths = PathManager::instance();
    // setenv copies the strings, so they stay valid for GStreamer.
    ::setenv("GST_REGISTRY", paths.getFilePath(PathManager::eDataFolder, "Cache/GStreamerCache32.bin", true).c_str(), 1);

    String plugins = paths.getFilePath(PathManager::eResourcesFolder, "plugins/gst/", false);
    if (!isFolder(plugins))
        plugins = paths.getFilePath(PathManager::eResourcesFolder, "plugins/", false);
    if (!isFolder(plugins))
        return;
    // GST_PLUGIN_SYSTEM_PATH replaces the system's plug-in folder, so the system folder (or the
    // path already set) follows ours to keep the installed plug-ins.
    const char* system = std::getenv("GST_PLUGIN_SYSTEM_PATH");
    std::string systemPath = paths.getFilePath(PathManager::eResourcesFolder, "plugins/", false).str();
    systemPath += G_SEARCHPATH_SEPARATOR_S;
    systemPath += system && *system ? system : OMBRIK_GST_PLUGIN_SYSTEM_FOLDER;
    ::setenv("GST_PLUGIN_SYSTEM_PATH", systemPath.c_str(), 1);
    ::setenv("GST_PLUGIN_PATH", paths.getFilePath(PathManager::eDataFolder, "Plugins/", true).c_str(), 1);
}

namespace {

// GStreamer applies GST_PLUGIN_FEATURE_RANK ("name:rank,...", a rank being NONE, MARGINAL,
// SECONDARY, PRIMARY, MAX or a number) while it loads its registry, before our static plug-ins
// exist; their features get it here, so that the variable ranks out ours as it does others.
void applyFeatureRanksFromEnvironment()
{
    const char* ranks = g_getenv("GST_PLUGIN_FEATURE_RANK");
    if (!ranks)
        return;
    gchar** entries = g_strsplit(ranks, ",", -1);
    for (gchar** entry = entries; *entry; ++entry)
    {
        gchar** parts = g_strsplit(*entry, ":", 2);
        if (parts[0] && parts[1])
        {
            static const std::pair<const char*, guint> names[] = {{"NONE", GST_RANK_NONE},
                                                                  {"MARGINAL", GST_RANK_MARGINAL},
                                                                  {"SECONDARY", GST_RANK_SECONDARY},
                                                                  {"PRIMARY", GST_RANK_PRIMARY},
                                                                  {"MAX", G_MAXINT}};
            const gchar* text = g_strstrip(parts[1]);
            bool known = false;
            guint rank = 0;
            for (const auto& [name, value] : names)
            {
                if (g_ascii_strcasecmp(text, name) == 0)
                {
                    rank = value;
                    known = true;
                }
            }
            gchar* end = nullptr;
            const guint64 number = known ? 0 : g_ascii_strtoull(text, &end, 10);
            if (!known && end && end != text && *end == '\0' && number <= G_MAXINT)
            {
                rank = static_cast<guint>(number);
                known = true;
            }
            GstPluginFeature* feature = known ? gst_registry_lookup_feature(gst_registry_get(), g_strstrip(parts[0])) : nullptr;
            if (feature)
            {
                gst_plugin_feature_set_rank(feature, rank);
                gst_object_unref(feature);
            }
        }
        g_strfreev(parts);
    }
    g_strfreev(entries);
}

} // namespace

void registerStaticPluginTable()
{
    for (const auto& plugin : staticPlugins)
    {
        OMBRIK_SLOG(Debug, "Registering static plug-in '%s'", plugin.name);
        plugin.registerPlugin();
    }
    applyFeatureRanksFromEnvironment();
}

void registerStaticPlugins(int, char**)
{
    const String encoderLog = PathManager::instance().getFilePath(PathManager::eLogsFolder, "encoding-client.log", true);
    try
    {
        External::setupLogging(encoderLog.str());
    }
    catch (const Poco::Exception& e)
    {
        OMBRIK_SLOG(Error, "Couldn't open the encoder log %s: %s", encoderLog.c_str(), e.displayText().c_str());
    }
    registerStaticPluginTable();
    // Applying the preferences sets the ranks of decoder factories, so they come after the
    // plug-ins.
    TranscodingPreferences::instance();
}

} // namespace Ombrik::Talveen::Transcoding
