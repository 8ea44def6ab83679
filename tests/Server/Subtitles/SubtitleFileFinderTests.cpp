/*
 * Creates real files beside a video and checks which of them SubtitleFileFinder returns, with
 * which MIME type and language, and in what order. Most tests write files through the fixture,
 * search, and flatten the references into text lines so that a whole result is compared at once.
 * Further tests cover the language rule by itself, searches sharing a listing cache on another
 * thread, and a loader that throws. The last test forks a child that exits with the finder already
 * created, and a destructor function reports through the exit status how the finder behaves after
 * its release.
 */
#include "Server/Subtitles/Language.h"
#include "Server/Subtitles/SubtitleFileFinder.h"
#include "Server/Subtitles/SrtSubtitleLoader.h"
#include "SubtitleTestSupport.h"
#include "tests/support/Logging/WarningSink.h"
#include "Server/Foundation/FileInfoProvider.h"

#include <Poco/Thread.h>

#include <Poco/Exception.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

using namespace Ombrik::Talveen::Subtitles;
using Ombrik::Foundation::List;
using Ombrik::Foundation::String;
using Ombrik::TestSupport::warningsOf;

namespace {

// Each found file as "path (relative) mime-type code/name", the stored name only.
std::vector<std::string> found(const List<SubtitleReference>& references, const std::string& folder)
{
    std::vector<std::string> lines;
    for (const SubtitleReference& reference : references)
    {
        // A reference without a code may still carry the name that Language gives for an empty
        // code. That default is shown as an empty string, so that only a name taken from the file
        // appears in the line.
        const std::string stored = reference.getLanguageName() == Language::forCode(String()).getName()
                                       && reference.getLanguageCode().isEmpty()
                                       ? ""
                                       : reference.getLanguageName().str();
        // The extra 1 skips the slash after the folder. A name is printed only when there is no
        // code: movie.en.srt ends in "en/", movie.English.srt in "/English". A path shorter than
        // the folder would make substr throw.
        lines.push_back(reference.getPath().str().substr(folder.size() + 1) + " " + reference.getMimeType().str() + " " +
                        reference.getLanguageCode().str() + "/" + (reference.getLanguageCode().isEmpty() ? stored : ""));
    }
    // Sorting makes the comparison independent of search order. It goes by byte value, so MOVIE
    // comes before movie, and movie-1 before movie.2; expected lists must be written in that
    // order.
    std::sort(lines.begin(), lines.end());
    return lines;
}

using Lines = std::vector<std::string>;

// Two language classes in one file, so a single SAMI file has to give two references, en and ko.
const std::string kSami = "<SAMI><HEAD><STYLE><!-- .ENCC { Name:English; lang:en-US; } .KRCC { Name:Korean; lang:ko-KR; } -->"
                          "</STYLE></HEAD><BODY><SYNC Start=1000><P Class=ENCC>Hi<P Class=KRCC>An</BODY></SAMI>";

// Throws for the one file it is told of, and finds SubRip files otherwise.
class FailingLoader : public SrtSubtitleLoader
{
public:
    // The path must be spelled exactly as the finder passes it to the loader, since the comparison
    // below is byte for byte.
    explicit FailingLoader(std::string failing) : failing(std::move(failing)) {}
    List<SubtitleReference> referencesForFile(const String& path) const override
    {
        if (path.str() == failing)
            throw Poco::IOException("probe failed");
        return SrtSubtitleLoader::referencesForFile(path);
    }

private:
    std::string failing;
};

} // namespace

TEST_F(SubtitleFilesTest, FilesBesideTheVideoWithLanguagesFromTheirNames)
{
    // movie.dir.srt is a directory with a fitting subtitle name and must not be listed. Having
    // both subtitles and Subtitles needs a file system that tells case apart.
    for (const char* sub : {"sub", "subs", "subtitle", "subtitles", "Subtitles", "other", "movie.dir.srt"})
        std::filesystem::create_directory(folder + "/" + sub);
    // The video's stem is Movie while most files below start with movie, so a match has to ignore
    // case in the stem.
    const std::string video = write("Movie.MKV", "");
    // Several names must stay out: movie.srt.mkv ends in a video extension, other.srt and mov.srt
    // do not begin with the video's stem, movie.idx has no loader, and the folder other is not
    // searched.
    for (const char* name : {"movie.en.srt", "MOVIE.eng.ass", "movie.srt", "movie.srt.mkv", "movie.English.srt",
                             "movie.en.forced.srt", "movie_fr.srt", "movie.2.srt", "movie-1.srt", "movie2.srt",
                             "movie.\xFF\xFE.srt", "movie.\xC3\xA9t\xC3\xA9.srt", "other.srt", "mov.srt", "sub/movie.de.srt",
                             "subs/movie.Deutsch.srt", "subtitle/MOVIE.it.srt", "subtitles/movie.ko.ass", "Subtitles/movie.fi.srt",
                             "other/movie.nl.srt", "movie.idx"})
        write(name, "");
    write("movie.smi", kSami);
    // Opening a FIFO for reading normally blocks until a writer comes, so a search that probed
    // this one would hang here.
    ASSERT_EQ(0, ::mkfifo((folder + "/movie.pipe.sub").c_str(), 0600));
    EXPECT_EQ((Lines{
                  "MOVIE.eng.ass application/x-ass eng/",
                  "movie-1.srt application/x-srt /",
                  "movie.2.srt application/x-srt /",
                  "movie.English.srt application/x-srt /English",
                  "movie.en.forced.srt application/x-srt /en.forced",
                  "movie.en.srt application/x-srt en/",
                  "movie.smi application/x-smi en/",
                  "movie.smi application/x-smi ko/",
                  "movie.srt application/x-srt /",
                  "movie.\xC3\xA9t\xC3\xA9.srt application/x-srt /\xC3\xA9t\xC3\xA9",
                  "movie.\xFF\xFE.srt application/x-srt /",
                  "movie2.srt application/x-srt /",
                  "movie_fr.srt application/x-srt fr/",
                  "sub/movie.de.srt application/x-srt de/",
                  "subs/movie.Deutsch.srt application/x-srt /Deutsch",
                  "subtitle/MOVIE.it.srt application/x-srt it/",
                  "subtitles/movie.ko.ass application/x-ass ko/",
              }),
              found(SubtitleFileFinder::instance().findSubtitleFiles(video), folder))
        << "folder names match exactly: Subtitles is not a subtitle folder here";

    // The order: folders, then loaders; the code keeps its spelling.
    const List<SubtitleReference> references = SubtitleFileFinder::instance().findSubtitleFiles(video);
    // The last reference comes from the last subtitle folder, which shows that results are grouped
    // by folder and not sorted by name.
    EXPECT_EQ("subtitles/movie.ko.ass", references->back().getPath().str().substr(folder.size() + 1));
    for (const SubtitleReference& reference : references)
    {
        // The code must stay "eng" as in the file name and not be shortened to "en".
        if (reference.getPath().str().ends_with("MOVIE.eng.ass"))
        {
            EXPECT_EQ("eng", reference.getLanguageCode().str());
        }
    }

    // Fitting subtitles lie beside this file, yet a video path without an extension gives an empty
    // result.
    EXPECT_TRUE(SubtitleFileFinder::instance().findSubtitleFiles(write("movie", "")).isEmpty()) << "no extension";
    // A folder that does not exist gives an empty list, not an exception.
    EXPECT_TRUE(SubtitleFileFinder::instance().findSubtitleFiles(folder + "/missing/movie.mkv").isEmpty());
    EXPECT_TRUE(isSubtitleFileOf(video, references->front()));
}

TEST_F(SubtitleFilesTest, LanguageFromTheRestOfTheName)
{
    // Both names are given without extension. What follows the video's stem decides: ".en" is a
    // code, ".English" a name, and ".en.forced" a name as a whole. Digits alone, as in "movie.2",
    // give neither, while "movie. 12 de" still gives de. A subtitle name shorter than the stem,
    // such as "mov", gives nothing.
    const struct
    {
        const char* subtitle;
        const char* video;
        const char* code;
        const char* name;
    } cases[] = {
        {"movie.en", "movie", "en", ""},       {"movie.ENG", "movie", "ENG", ""},   {"movie_fr", "movie", "fr", ""},
        {"movie.English", "movie", "", "English"}, {"movie.en.forced", "movie", "", "en.forced"},
        {"movie.2", "movie", "", ""},          {"movie-1", "movie", "", ""},        {"movie", "movie", "", ""},
        {"mov", "movie", "", ""},              {"movie. 12 de", "movie", "de", ""}, {"movie.\xFF", "movie", "", ""},
        {"movie.\xCE\xB5\xCE\xBB", "movie", "", "\xCE\xB5\xCE\xBB"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.subtitle);
        // A new reference for each case, so a language set by an earlier case cannot be mistaken
        // for this one's.
        SubtitleReference reference;
        SubtitleFileFinder::languageFromFileName(c.subtitle, c.video, reference);
        EXPECT_EQ(c.code, reference.getLanguageCode().str());
        // With neither code nor name the reference reads "Unknown". With a code, the name must be
        // the one Language holds for it; otherwise it is the text from the file name.
        EXPECT_EQ(std::string(c.name).empty() && std::string(c.code).empty() ? "Unknown"
                  : *c.code ? Language::forCode(c.code).getName().str() : c.name,
                  reference.getLanguageName().str());
    }
}

// Within one listing pass (a load's listing cache on a pool thread) every video of a folder gets
// the files, in the order, that a fresh look finds; the next pass sees what changed between.
TEST_F(SubtitleFilesTest, AListingPassFindsWhatAFreshLookFinds)
{
    // The subs folder exists before the first look, while subtitle is made only between the two
    // passes.
    std::filesystem::create_directory(folder + "/subs");
    std::vector<std::string> videos;
    for (const char* name : {"a.mkv", "ab.mkv", "B.mp4", "c.avi"})
        videos.push_back(write(name, ""));
    // The stem a is also the start of ab, so files of ab.mkv belong to a.mkv too. The plain file
    // named sub has the name of a subtitle folder, and c has no extension, so c.avi starts with no
    // subtitles.
    for (const char* name : {"ab.srt", "a.srt", "A.fr.srt", "a.mkv.srt", "ab.en.srt", "b.srt", "B.de.ass",
                             "subs/a.it.srt", "subs/b.srt", "c", "sub"})
        write(name, "");
    // Unlike found(), this keeps the order and prints the name as stored, so comparing two lists
    // also compares their order.
    const auto paths = [&](const List<SubtitleReference>& references) {
        std::vector<std::string> list;
        for (const SubtitleReference& reference : references)
            list.push_back(reference.getPath().str().substr(folder.size() + 1) + " " + reference.getMimeType().str() +
                           " " + reference.getLanguageCode().str() + "/" + reference.getLanguageName().str());
        return list;
    };
    std::vector<std::vector<std::string>> fresh;
    // These reference results are taken before the test opens any listing cache.
    for (const std::string& video : videos)
        fresh.push_back(paths(SubtitleFileFinder::instance().findSubtitleFiles(video)));
    // Without this check, a finder that returned nothing everywhere would pass the comparisons
    // below.
    ASSERT_EQ(6u, fresh[0].size()) << "ab.srt, a.srt, A.fr.srt, a.mkv.srt, ab.en.srt and subs/a.it.srt";

    std::vector<std::vector<std::string>> inPass, nextPass;
    const auto pass = [&](std::vector<std::vector<std::string>>& out) {
        Poco::Thread thread;
        // A failed ASSERT in here only leaves this lambda. The size checks after each pass catch
        // the missing results.
        thread.startFunc([&] {
            // The scope ends with the thread function, so each pass starts with a scope of its
            // own.
            Ombrik::Foundation::FileInfoProvider::ListingCacheScope scope;
            ASSERT_TRUE(Ombrik::Foundation::FileInfoProvider::isListingCached());
            // The second round repeats the same searches inside the same scope, where results must
            // not change or pile up.
            for (int twice = 0; twice < 2; ++twice)
                for (const std::string& video : videos)
                    out.push_back(paths(SubtitleFileFinder::instance().findSubtitleFiles(video)));
        });
        // The join comes before anyone reads out, so the vector needs no lock.
        thread.join();
    };
    pass(inPass);
    ASSERT_EQ(2 * videos.size(), inPass.size());
    // Each pass holds two rounds of four videos, so index 5 is compared with fresh[1], the result
    // for ab.mkv.
    for (std::size_t index = 0; index < inPass.size(); ++index)
        EXPECT_EQ(fresh[index % videos.size()], inPass[index]) << videos[index % videos.size()];

    std::filesystem::create_directory(folder + "/subtitle");
    write("subtitle/c.en.srt", "");
    write("c.ko.srt", "");
    pass(nextPass);
    ASSERT_EQ(2 * videos.size(), nextPass.size());
    // Index 3 is c.avi in the first round. The file beside the video comes before the one in
    // subtitle, although it was written later.
    EXPECT_EQ((std::vector<std::string>{"c.ko.srt application/x-srt ko/Korean", "subtitle/c.en.srt application/x-srt en/English"}),
              nextPass[3]);
}

// A file whose probe throws is logged and left out; the other files are still found.
TEST_F(SubtitleFilesTest, AFailingFileCostsOnlyItsOwnReferences)
{
    const std::string video = write("movie.mkv", "");
    const std::string bad = write("movie.bad.srt", "");
    write("movie.en.srt", "");
    const FailingLoader loader(bad);
    // The list holds plain pointers, so the loader must outlive the search. With this loader
    // alone, one call throws and the other takes the normal SubRip path.
    List<const SubtitleLoader*> loaders;
    loaders.append(&loader);
    auto& warnings = warningsOf("subtitleFileFinder");
    EXPECT_EQ(Lines{"movie.en.srt application/x-srt en/"},
              found(SubtitleFileFinder::instance().findSubtitleFiles(video, loaders), folder));
    const std::vector<std::string> logged = warnings.take();
    // Exactly one warning: the failing file is reported once and the good file not at all.
    ASSERT_EQ(1u, logged.size());
    EXPECT_NE(std::string::npos, logged[0].find("movie.bad.srt")) << logged[0];
}

namespace {

// Set in the child of FinderIsGoneAfterExit: the process's last step, after every exit-time
// destructor has run, tries the finder and ends with the outcome.
bool checkFinderAtExit = false;

__attribute__((destructor)) void finderAfterExit()
{
    // This function also runs when the test program itself exits. The flag is false there, so that
    // exit status is left alone.
    if (!checkFinderAtExit)
        return;
    // Each outcome gets its own status through _exit, which ends the process at once without
    // starting exit handling again.
    try
    {
        SubtitleFileFinder::instance();
    }
    catch (const Poco::NotFoundException& exc)
    {
        ::_exit(exc.message() == "Singleton has already been released!" ? 0 : 2);
    }
    catch (...)
    {
        ::_exit(3);
    }
    ::_exit(4);
}

} // namespace

TEST(SubtitleFileFinderTest, FinderIsGoneAfterExit)
{
    // The finder is released only when a process exits, so a child has to do the exiting while the
    // test goes on.
    const pid_t child = ::fork();
    ASSERT_NE(-1, child);
    if (child == 0)
    {
        // The first call makes the finder, so there is one to release at exit. Two calls must give
        // the same object, otherwise the child ends with 5.
        SubtitleFileFinder* first = &SubtitleFileFinder::instance();
        if (first != &SubtitleFileFinder::instance())
            ::_exit(5);
        // Set after the fork, so the parent's copy stays false.
        checkFinderAtExit = true;
        // std::exit runs the exit-time destructors, which _exit would skip.
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    // A child killed by a signal has no exit status to read, so this must hold first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "2: another message, 3: another exception, 4: no exception";
}
