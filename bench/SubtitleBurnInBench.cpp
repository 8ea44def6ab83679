// Subtitles burned into a live session through the real server process: a 60 s 720p25
// H.264/AAC file with an SRT beside it (one two-line cue a second), played as "2000" (720p at
// 2000 kbit/s) with "128" audio; INIT_PLAYBACK with the SRT's reference, then every segment of
// every playlist fetched as soon as it comes, one connection per playlist. The realtime factor
// (the file's length over the time from INIT_PLAYBACK to the last byte of the last segment)
// beside the same session without subtitles and beside ffmpeg with "-vf subtitles=<the SRT>"
// and the encoder's settings making the same HLS stream (and ffmpeg without the filter, to show
// what the filter costs there). Medians of 5 interleaved rounds. First, untimed, the text is
// checked to be in the burned-in session's frames: a frame during a cue against the same frame
// of a session without subtitles.

#include "bench/LiveSessionServer.h"
#include "tests/support/Encodings.h"

#include <Poco/Base64Decoder.h>
#include <Poco/StreamCopier.h>

#include <json/value.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace Ombrik::Bench;

constexpr int kSeconds = 60;
constexpr int kRounds = 5;

void writeSrt(const std::string& path)
{
    std::ofstream out(path);
    char line[128];
    for (int i = 0; i < kSeconds; ++i) {
        std::snprintf(line, sizeof line, "%d\n00:%02d:%02d,100 --> 00:%02d:%02d,900\n", i + 1, i / 60, i % 60, i / 60, i % 60);
        out << line << "Subtitle line " << i << "\nwith a second line\n\n";
    }
}

struct Session
{
    std::string item, video, audio, subtitle;
};

Json::Value initPlayback(Client& client, const Session& session, bool burned)
{
    Json::Value init(Json::objectValue);
    init["type"] = "INIT_PLAYBACK";
    init["request"]["itemId"] = session.item;
    init["request"]["videoStreamName"] = session.video;
    init["request"]["audioStreamName"] = session.audio;
    init["request"]["videoProfiles"].append("2000");
    init["request"]["mainAudioProfiles"].append("128");
    init["request"]["allowSoftSubtitles"] = false;
    if (burned)
        init["request"]["subtitleReference"] = session.subtitle;
    return client.call(kPlaybackUrn, init).at(0);
}

void closePlayback(Client& client, const Json::Value& reply)
{
    Json::Value close(Json::objectValue);
    close["type"] = "CLOSE_PLAYBACK";
    close["playbackId"] = reply["response"]["playbackId"];
    client.call(kPlaybackUrn, close);
}

// The lower third, grey, of the frame 1.5 s into the second segment of the session's first
// playlist (4.5 s, during a cue), decrypted first when the playlist names a key.
std::string lowerThirdDuringACue(BenchServer& bench, Client& client, const Session& session, bool burned)
{
    const Json::Value reply = initPlayback(client, session, burned);
    const std::string origin = bench.origin();
    const std::vector<std::string> media =
        playlistUris(output("curl -sk --compressed '" + origin + reply["response"]["playbackURL"].asString() + "'"));
    const std::string playlist = media.empty() ? "" : output("curl -sk --compressed '" + origin + media[0] + "'");
    const std::vector<std::string> segments = playlistUris(playlist);
    std::string frame;
    if (segments.size() > 1) {
        std::string segment = bench.home() + "/segment1";
        output("curl -sk -o '" + segment + "' '" + origin + segments[1] + "'");
        std::smatch iv;
        if (std::regex_search(playlist, iv, std::regex("#EXT-X-KEY:[^\\n]*IV=0x([0-9A-Fa-f]{32})"))) {
            std::istringstream encoded(reply["response"]["encryptionKey"].asString());
            Poco::Base64Decoder decoder(encoded);
            std::string key;
            Poco::StreamCopier::copyToString(decoder, key);
            output("openssl enc -d -aes-128-cbc -K " +
                   Ombrik::TestSupport::hexOf(reinterpret_cast<const unsigned char*>(key.data()), key.size()) + " -iv " +
                   iv[1].str() + " -in '" + segment + "' -out '" + segment + ".ts'");
            segment += ".ts";
        }
        frame = output("ffmpeg -v error -ss 1.5 -i '" + segment +
                       "' -frames:v 1 -vf crop=iw:ih/3:0:2*ih/3 -f rawvideo -pix_fmt gray - 2>/dev/null");
    }
    closePlayback(client, reply);
    return frame;
}

// The realtime factor of one session, burned in or not; -1 when it failed.
double liveRealtimeFactor(BenchServer& bench, Client& client, const Session& session, bool burned)
{
    const Clock::time_point start = Clock::now();
    const Json::Value reply = initPlayback(client, session, burned);
    const int fetched = fetchWholeStream(bench.origin(), reply["response"]["playbackURL"].asString());
    const double elapsed = seconds(start);
    closePlayback(client, reply);
    std::printf("  session %-20s %6.2f s, %d segments\n", burned ? "with subtitles:" : "without subtitles:", elapsed, fetched);
    std::fflush(stdout);
    if (fetched <= 0)
        std::fprintf(stderr, "%s\n", reply.toStyledString().c_str());
    return fetched > 0 ? kSeconds / elapsed : -1;
}

// The realtime factor of ffmpeg making the whole HLS stream, through the filter when one is given.
double ffmpegRealtimeFactor(const std::string& film, const std::string& filter, const std::string& folder)
{
    const std::string playlist = freshFolder(folder + "/ffmpeg") + "/out.m3u8";
    const Clock::time_point start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0)
        execFfmpegHls(film, 0, playlist, filter);
    int status = -1;
    if (pid > 0)
        ::waitpid(pid, &status, 0);
    const double elapsed = seconds(start);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? kSeconds / elapsed : -1;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string program = argc > 1 ? argv[1] : MYRTASK_SERVER_UI;
    BenchServer bench(program, "subtitle-burn-in-bench");
    const std::string film = bench.videos() + "/film.mp4";
    const std::string srt = bench.videos() + "/film.srt";
    std::printf("making a %d s 720p H.264/AAC file with an SRT beside it...\n", kSeconds);
    std::fflush(stdout);
    const std::string length = std::to_string(kSeconds);
    if (std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=duration=" + length + ":size=1280x720:rate=25 -f lavfi -i sine=duration=" +
                     length + " -c:v libx264 -preset veryfast -b:v 4000k -g 50 -pix_fmt yuv420p -c:a aac -shortest '" + film + "'")
                        .c_str()) != 0)
        return 1;
    writeSrt(srt);
    if (!bench.start())
        return 1;
    Client client;
    if (!bench.logIn(client, "bench-client"))
        return 1;
    const Json::Value item = bench.sharedFile(client, "film.mp4");
    Session session;
    session.item = item["itemId"].asString();
    for (const Json::Value& stream : item["mediaInfo"]["streams"]) {
        if (stream["type"].asInt() == 1 && session.video.empty())
            session.video = stream["name"].asString();
        if (stream["type"].asInt() == 2 && session.audio.empty())
            session.audio = stream["name"].asString();
        if (stream["properties"]["MimeType"].asString() == "application/x-srt")
            session.subtitle = stream["properties"]["SubtitleReference"].asString();
    }
    if (session.subtitle.empty()) {
        std::fprintf(stderr, "the SRT is not listed with the video\n%s\n", item.toStyledString().c_str());
        return 1;
    }

    // The sessions measure what they say: the text is in the burned-in session's frames.
    const std::string burnedFrame = lowerThirdDuringACue(bench, client, session, true);
    const std::string plainFrame = lowerThirdDuringACue(bench, client, session, false);
    long differing = 0;
    for (std::size_t i = 0; i < std::min(burnedFrame.size(), plainFrame.size()); ++i)
        differing += std::abs(static_cast<unsigned char>(burnedFrame[i]) - static_cast<unsigned char>(plainFrame[i])) > 80;
    std::printf("pixels of the lower third at 4.5 s that differ between the two sessions: %ld of %zu\n", differing,
                burnedFrame.size());
    std::fflush(stdout);

    std::vector<double> burned, plain, ffmpegBurned, ffmpegPlain;
    // ffmpeg's filter reads the file name as an option list: ':' and '\'' would need escaping.
    const std::string filter = "subtitles=" + srt;
    for (int round = 0; round < kRounds; ++round) {
        // The two sessions alternate in which comes first.
        for (const bool withSubtitles : {round % 2 == 0, round % 2 != 0})
            (withSubtitles ? burned : plain).push_back(liveRealtimeFactor(bench, client, session, withSubtitles));
        ffmpegBurned.push_back(ffmpegRealtimeFactor(film, filter, bench.home()));
        ffmpegPlain.push_back(ffmpegRealtimeFactor(film, "", bench.home()));
    }
    const double b = median(burned), p = median(plain), fb = median(ffmpegBurned), fp = median(ffmpegPlain);
    std::printf("realtime factor of a %d s 720p live session (median of %d):\n", kSeconds, kRounds);
    const auto line = [](const char* what, double factor, const char* ratio, double value) {
        std::printf("  %-46s %6.2fx realtime", what, factor);
        if (ratio)
            std::printf("   (%s %.2f)", ratio, value);
        std::printf("\n");
    };
    line("live session, SRT burned in:", b, nullptr, 0);
    line("baseline: the same session without subtitles:", p, "burned-in / plain", p > 0 ? b / p : 0);
    line("baseline: ffmpeg -vf subtitles, same job:", fb, "ours / ffmpeg", fb > 0 ? b / fb : 0);
    line("ffmpeg without the filter:", fp, "ffmpeg's filtered / plain", fp > 0 ? fb / fp : 0);
    for (const double figure : {b, p, fb, fp})
        if (figure <= 0)
            return 1;
    return differing > 100 ? 0 : 1;
}
