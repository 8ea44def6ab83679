#include "FileSystemLoaderFixture.h"

#include "Server/Core/Library/CheckedItemFile.h"
#include "Server/Core/Model/MediaInfo.h"
#include "Server/Foundation/FileInfoProvider.h"
#include "Server/Transcoding/BufferImage.h"
#include "Server/Transcoding/ImageScaling.h"
#include "tests/support/CommandOutput.h"

#include <gst/gst.h>

#include <Poco/Exception.h>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

using namespace LoaderTest;
using Ombrik::Foundation::FileInfo;

namespace {

class FileSystemLoaderTest : public SharesFixture
{
protected:
    RecordingResult load(const ItemId& id, const ItemLoader::LoadSettings& settings)
    {
        RecordingResult result;
        loader.load(id, settings, &result, nullptr);
        return result;
    }

    TestLoader loader;
};

std::vector<std::string> sorted(std::vector<std::string> names)
{
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

// Same-name shares make one top-level item, the first one the user may see; the converted
// files are never listed; the top level reads no folder.
TEST_F(FileSystemLoaderTest, TopLevelMergesNamesAndChecksAccess)
{
    addShare("s1", "Films", folder("a"));
    addShare("s2", "  FILMS ", folder("b"));
    addShare("s3", "Kids", folder("c"), {"bob"});
    addShare("s4", "kids", base + "/missing");
    addShare("ConvertedFilesShare", "Converted Files", folder("converted"), {}, false);

    RecordingResult alice = load(ItemId(), settingsFor("alice"));
    EXPECT_EQ(alice.error(), "");
    EXPECT_EQ(alice.expected, 5);
    EXPECT_EQ(alice.childNames(), (std::vector<std::string>{"Films", "kids"}));
    ASSERT_EQ(alice.children.size(), 2u);
    EXPECT_EQ(alice.children[0]->getItemId(), itemAt("s1", ""));
    EXPECT_EQ(alice.children[1]->getItemId(), itemAt("s4", ""));
    for (const auto& child : alice.children)
    {
        EXPECT_EQ(child->getItemClass(), String(FileSystemLoader::kFolderClass));
        EXPECT_EQ(child->getProperty("Size", Value::empty()), Value(0.0));
        EXPECT_FALSE(child->getMediaInfo());
    }

    RecordingResult bob = load(ItemId(), settingsFor("bob"));
    EXPECT_EQ(bob.childNames(), (std::vector<std::string>{"Films", "Kids"}));

    // Without "LoadChildren" nothing is listed.
    RecordingResult bare = load(ItemId(), settingsFor("alice", false));
    EXPECT_TRUE(bare.children.empty());
    EXPECT_EQ(bare.expected, -1);
    EXPECT_EQ(loader.fetches.load(), 0);
}

// Loading a share lists the folders of every share of its name, the named one first, and
// reports the tags of both folders one after the other.
TEST_F(FileSystemLoaderTest, ShareItemListsAllFoldersOfItsName)
{
    folder("a/sub");
    write("a/one.mkv");
    folder("b");
    write("b/two.MP4");
    addShare("s1", "Films", base + "/a");
    addShare("s2", " films", base + "/b");
    addShare("s3", "Other", folder("c"));

    RecordingResult second = load(shareId("s2"), settingsFor("alice"));
    ASSERT_TRUE(second.item);
    EXPECT_EQ(second.item->getProperty("Name", Value::empty()), Value(" films"));
    EXPECT_EQ(second.item->getItemId(), itemAt("s2", ""));
    ASSERT_EQ(second.children.size(), 3u);
    EXPECT_EQ(second.childNames()[0], "two.MP4");
    EXPECT_EQ(sorted({second.childNames()[1], second.childNames()[2]}), (std::vector<std::string>{"one.mkv", "sub"}));
    EXPECT_EQ(second.expected, 3);

    const auto tag = second.properties.at("ChildrenTag").stringValue().str();
    ASSERT_EQ(tag.size(), 80u);
    const auto tagOf = [&](const std::string& relative) {
        return FileSystemLoader::computeChildrenTag(
                   Ombrik::Foundation::FileInfoProvider::instance().listDirectory(String(base + "/" + relative), 3))
            .str();
    };
    EXPECT_EQ(tag, tagOf("b") + tagOf("a"));
    // An empty "RelativePath" names the whole share as well.
    EXPECT_EQ(load(itemAt("s1", ""), settingsFor("alice")).properties.at("ChildrenTag").stringValue().str(),
              tagOf("a") + tagOf("b"));

    // Children carry the share they came from and their path below it.
    for (const auto& child : second.children)
    {
        const std::string name = child->getProperty("Name", Value::empty()).stringValue().str();
        const std::string share = name == "two.MP4" ? "s2" : "s1";
        EXPECT_EQ(child->getItemId(), itemAt(share, name)) << name;
        EXPECT_EQ(child->getItemClass(),
                  String(name == "sub" ? FileSystemLoader::kFolderClass : FileSystemLoader::kVideoFileClass));
        EXPECT_TRUE(child->getProperty("NameSort", Value::empty()).type() == Value::eString);
        EXPECT_TRUE(child->getProperty("LastModified", Value::empty()).type() == Value::eTimestamp);
    }
    RecordingResult sub = load(itemAt("s1", "sub"), settingsFor("alice"));
    ASSERT_TRUE(sub.item);
    EXPECT_EQ(sub.item->getProperty("Size", Value::empty()), Value(0.0));
}

// The three error texts, access per user, and the converted files loadable by id.
TEST_F(FileSystemLoaderTest, ErrorsAndAccess)
{
    addShare("open", "Open", folder("open"));
    addShare("closed", "Closed", folder("closed"), {"bob"});
    addShare("gone", "Gone", base + "/gone");
    addShare("ConvertedFilesShare", "Converted Files", folder("converted"), {}, false);
    write("converted/film.mp4");

    struct Case
    {
        ItemId id;
        std::string user;
        bool granted;
        std::string error;
    };
    const std::vector<Case> cases = {
        {shareId("nosuch"), "alice", false, "Not authorized."},
        {itemAt("nosuch", "x.mkv"), "alice", false, "Not authorized."},
        {itemAt("nosuch", "x.mkv"), "alice", true, "Shared folder not found."},
        {shareId("closed"), "alice", false, "Not authorized."},
        {shareId("closed"), "bob", false, ""},
        {shareId("closed"), "alice", true, ""},
        {shareId("gone"), "alice", false, "Shared folder not found."},
        {itemAt("open", "missing.mkv"), "alice", false, "File or folder not found."},
        {shareId("ConvertedFilesShare"), "alice", false, ""},
        {itemAt("ConvertedFilesShare", "film.mp4"), "alice", false, ""},
    };
    for (const Case& c : cases)
    {
        ItemLoader::LoadSettings settings = settingsFor(c.user);
        settings.accessGranted = c.granted;
        RecordingResult result = load(c.id, settings);
        EXPECT_EQ(result.error(), c.error) << c.id.serialize().str() << " " << c.user;
        EXPECT_EQ(bool(result.item), c.error.empty()) << c.id.serialize().str();
    }
    EXPECT_TRUE(loader.hasAccess(shareId("closed"), String("bob")));
    EXPECT_FALSE(loader.hasAccess(shareId("closed"), String("alice")));
    EXPECT_TRUE(loader.canLoad(ItemId(String("FileSystemLoader"), String("another-server"))));
    EXPECT_FALSE(loader.canLoad(ItemId(String("OtherLoader"), String(""))));
}

// Hidden entries and entries that are no video files are not delivered; hidden ones and
// pipes with a video name are still announced, text files are not.
TEST_F(FileSystemLoaderTest, HiddenAndOtherEntries)
{
    folder("s/sub");
    folder("s/.hiddenfolder");
    write("s/film.mkv");
    write("s/.secret.avi");
    write("s/.avi");
    write("s/notes.txt");
    write("s/movie.mkv.part");
    write("s/noextension");
    write("s/back\\slash.ts");
    ASSERT_EQ(mkfifo((base + "/s/pipe.mkv").c_str(), 0600), 0);
    addShare("s", "S", base + "/s");

    RecordingResult result = load(shareId("s"), settingsFor("alice"));
    EXPECT_EQ(sorted(result.childNames()), (std::vector<std::string>{"back\\slash.ts", "film.mkv", "sub"}));
    // film, back\slash, sub, .secret.avi, .avi, .hiddenfolder and the pipe.
    EXPECT_EQ(result.expected, 7);

    // A hidden entry asked for by id is shown; a pipe never is.
    RecordingResult hidden = load(itemAt("s", ".secret.avi"), settingsFor("alice"));
    ASSERT_TRUE(hidden.item);
    EXPECT_EQ(hidden.item->getItemClass(), String(FileSystemLoader::kVideoFileClass));
    RecordingResult hiddenFolder = load(itemAt("s", ".hiddenfolder"), settingsFor("alice"));
    ASSERT_TRUE(hiddenFolder.item);
    EXPECT_EQ(load(itemAt("s", "pipe.mkv"), settingsFor("alice")).error(), "File or folder not found.");
    EXPECT_EQ(load(itemAt("s", "notes.txt"), settingsFor("alice")).error(), "File or folder not found.");
    // A "\" is part of the name, not a separator.
    RecordingResult backslash = load(itemAt("s", "back\\slash.ts"), settingsFor("alice"));
    ASSERT_TRUE(backslash.item);
    EXPECT_EQ(backslash.item->getProperty("Name", Value::empty()), Value("back\\slash.ts"));

    // A video file asked for with children answers the file alone.
    RecordingResult file = load(itemAt("s", "film.mkv"), settingsFor("alice"));
    EXPECT_TRUE(file.item);
    EXPECT_TRUE(file.children.empty());
    EXPECT_EQ(file.properties.count("ChildrenTag"), 0u);
}

// Children only for the boolean true; the tag the client holds answers "ChildrenNotModified".
TEST_F(FileSystemLoaderTest, LoadChildrenAndChildrenTag)
{
    write("s/film.mkv");
    addShare("s", "S", folder("s"));

    for (const Value& notTrue : {Value("true"), Value(1), Value(false)})
    {
        ItemLoader::LoadSettings settings = settingsFor("alice", false);
        (*settings)[String("LoadChildren")] = notTrue;
        RecordingResult result = load(shareId("s"), settings);
        EXPECT_TRUE(result.item);
        EXPECT_TRUE(result.children.empty()) << notTrue.toString().str();
        EXPECT_EQ(result.properties.count("ChildrenTag"), 0u);
    }

    RecordingResult first = load(shareId("s"), settingsFor("alice"));
    ASSERT_EQ(first.children.size(), 1u);
    const Value tag = first.properties.at("ChildrenTag");

    ItemLoader::LoadSettings again = settingsFor("alice");
    (*again)[String("ChildrenTag")] = tag;
    RecordingResult unchanged = load(shareId("s"), again);
    EXPECT_TRUE(unchanged.item);
    EXPECT_TRUE(unchanged.children.empty());
    EXPECT_EQ(unchanged.expected, -1);
    EXPECT_EQ(unchanged.properties.at("ChildrenNotModified"), Value(true));
    EXPECT_EQ(unchanged.properties.at("ChildrenTag"), tag);

    write("s/second.avi");
    RecordingResult changed = load(shareId("s"), again);
    EXPECT_EQ(changed.children.size(), 2u);
    EXPECT_EQ(changed.properties.count("ChildrenNotModified"), 0u);
}

// The children tag against a reference computed from the folder by Python.
TEST_F(FileSystemLoaderTest, ChildrenTagMatchesReference)
{
    folder("s/Zeta");
    folder("s/alpha");
    folder("s/.hidden");
    write("s/b.MKV", "12345");
    write("s/a.avi", "1");
    write("s/\xc3\xa9t\xc3\xa9.mp4", "unicode");
    write("s/readme.txt", "text is ignored");
    write("s/.h.ts");
    addShare("s", "S", base + "/s");

    const std::string script = R"PY(
import hashlib, os, struct, sys
exts = ["avi","mkv","mp4","m4v","mov","ts","mts","m2ts","m2t","mpg","mpeg","wmv","asf","vob","rm",
        "rmvb","flv","f4v","wtv","dvr-ms","3gp","3gpp","divx","webm","ogg","ogm"]
root = os.fsencode(sys.argv[1])
h = hashlib.sha1()
for name in sorted(os.listdir(root)):
    st = os.stat(os.path.join(root, name))
    isdir = os.path.isdir(os.path.join(root, name))
    ext = name.rsplit(b".", 1)[1].decode("utf-8").lower() if b"." in name else None
    if not isdir and ext not in exts:
        continue
    h.update(name + struct.pack("<q", 0 if isdir else st.st_size) + struct.pack("<q", st.st_mtime_ns // 1000))
print(h.hexdigest())
)PY";
    const std::string scriptPath = base + "/tag.py";
    std::ofstream(scriptPath) << script;
    const std::string reference =
        Ombrik::TestSupport::commandOutput("/usr/bin/python3 '" + scriptPath + "' '" + base + "/s'");
    ASSERT_FALSE(reference.empty());

    RecordingResult result = load(shareId("s"), settingsFor("alice"));
    EXPECT_EQ(result.properties.at("ChildrenTag").stringValue().str() + "\n", reference);

    // A listing in another order gives the same tag; an empty one the digest of nothing.
    Ombrik::Foundation::List<FileInfo> listing(Ombrik::Foundation::FileInfoProvider::instance().listDirectory(
        String(base + "/s"), 3));
    Ombrik::Foundation::List<FileInfo> reversed;
    for (auto it = listing->rbegin(); it != listing->rend(); ++it)
        reversed.append(*it);
    EXPECT_EQ(FileSystemLoader::computeChildrenTag(reversed), FileSystemLoader::computeChildrenTag(listing));
    EXPECT_EQ(FileSystemLoader::computeChildrenTag({}), String("da39a3ee5e6b4b0d3255bfef95601890afd80709"));
}

// Tags change with what a client sees of a folder, not with text files or sub-folder content.
TEST_F(FileSystemLoaderTest, ChildrenTagFollowsVisibleChanges)
{
    folder("s/sub");
    write("s/film.mkv");
    addShare("s", "S", base + "/s");
    const auto tagNow = [&] {
        return load(shareId("s"), settingsFor("alice")).properties.at("ChildrenTag").stringValue().str();
    };
    const auto setTime = [&](const std::string& relative, long seconds) {
        const timeval times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimes((base + "/" + relative).c_str(), times), 0);
    };
    setTime("s/sub", 1000000);
    std::string tag = tagNow();

    write("s/notes.txt");
    setTime("s/sub", 1000000);
    EXPECT_EQ(tagNow(), tag) << "a text file";
    write("s/sub/inner.mkv");
    setTime("s/sub", 1000000);
    EXPECT_EQ(tagNow(), tag) << "inside a sub-folder";

    const std::vector<std::pair<std::string, std::function<void()>>> changes = {
        {"sub-folder time", [&] { setTime("s/sub", 2000000); }},
        {"video size", [&] { write("s/film.mkv", "longer content"); setTime("s/film.mkv", 3000000); }},
        {"video time", [&] { setTime("s/film.mkv", 4000000); }},
        {"rename", [&] { ASSERT_EQ(std::rename((base + "/s/film.mkv").c_str(), (base + "/s/film2.mkv").c_str()), 0); }},
        {"new video", [&] { write("s/new.webm"); }},
        {"new folder", [&] { folder("s/other"); }},
        {"removed video", [&] { Poco::File(base + "/s/new.webm").remove(); }},
    };
    for (const auto& [what, change] : changes)
    {
        change();
        const std::string next = tagNow();
        EXPECT_NE(next, tag) << what;
        tag = next;
    }
}

// Hostile relative paths resolve to nothing and never reach outside the share.
TEST_F(FileSystemLoaderTest, HostileRelativePaths)
{
    addShare("s", "S", folder("share"));
    folder("share/a");
    folder("x");
    write("x/outside.mkv");
    write("share/a/inside.mkv");
    const std::string root = loader.shareRootPath(String("s")).str();
    ASSERT_EQ(root.back(), '/');

    const std::vector<std::string> hostile = {
        "..", "../x", "a/..", "a/../..", "/etc", "C:x", "c:", "~", "~/x", std::string("..\0x", 4),
        std::string("a\0/../..", 8), "a\\..\\b", "a/\x01", "a/in\x1fside.mkv", "a\n", "../share/a",
    };
    for (const std::string& relative : hostile)
    {
        const ItemId id = itemAt("s", relative);
        const std::string path = loader.getFilePath(id).str();
        EXPECT_TRUE(path.empty() || (path.rfind(root, 0) == 0 && path.find("..") == std::string::npos) ||
                    relative == "a\\..\\b")
            << relative;
        RecordingResult result = load(id, settingsFor("alice"));
        EXPECT_EQ(result.error(), "File or folder not found.") << relative;
        EXPECT_FALSE(result.item) << relative;
        EXPECT_TRUE(result.children.empty()) << relative;
        EXPECT_FALSE(checkedItemFile(id, String("alice")).found()) << relative;
    }
    // "a\..\b" is a name inside the share, nothing more.
    EXPECT_EQ(loader.getFilePath(itemAt("s", "a\\..\\b")).str(), root + "a\\..\\b");
    // Share ids with control characters name no share.
    EXPECT_TRUE(loader.getFilePath(itemAt(std::string("s\0", 2), "a")).isEmpty());
    EXPECT_TRUE(loader.getFilePath(itemAt("s\n", "a")).isEmpty());
    // The sound paths still resolve.
    EXPECT_EQ(loader.getFilePath(itemAt("s", "./a//inside.mkv/")).str(), root + "a/inside.mkv");
    EXPECT_EQ(loader.getFilePath(itemAt("s", "")).str(), root);
    ItemId nonText = itemAt("s", "");
    nonText.setProperty("RelativePath", Value(5));
    EXPECT_TRUE(loader.getFilePath(nonText).isEmpty());
    EXPECT_EQ(load(nonText, settingsFor("alice")).error(), "File or folder not found.");
}

namespace {

Ombrik::Foundation::Buffer jpegOfWidth(int width, int height)
{
    Ombrik::Talveen::Transcoding::BufferImage image(3, width, height);
    return Ombrik::Talveen::Transcoding::encodeJpeg(image, 90);
}

} // namespace

// The detail policies decide whether media information is fetched or analysed; preview
// images follow the client's width; cover art never goes out with a file item.
TEST_F(FileSystemLoaderTest, MediaInformationAndPreviews)
{
    gst_init(nullptr, nullptr);
    write("s/film.mkv");
    folder("s/sub");
    addShare("s", "S", base + "/s");
    const Ombrik::Foundation::Buffer snapshot = jpegOfWidth(640, 360);
    ASSERT_GT(snapshot.getSize(), 0u);
    loader.source = [&](const FileInfo& file, bool) {
        AutoPtr<MediaInfo> info(new MediaInfo);
        info->setProperty("Snapshot", Value(snapshot, String("image/jpeg")));
        info->setProperty("SnapshotHash", Value("hash"));
        info->setProperty("Artwork", Value(snapshot, String("image/jpeg")));
        info->setProperty("ArtworkHash", Value("art"));
        info->setProperty("Path", Value(file.path()));
        return info;
    };

    const auto snapshotWidth = [](const AutoPtr<Item>& item) {
        AutoPtr<MediaInfo> info = item->getMediaInfo();
        if (!info || !info->hasProperty("Snapshot"))
            return -1;
        return Ombrik::Talveen::Transcoding::BufferImage(info->getProperty("Snapshot", Value::empty()).bufferValue(), 3)
            .width();
    };

    struct Case
    {
        int width;
        int expectedWidth;
    };
    for (const Case& c : std::vector<Case>{{-1, -1}, {0, 640}, {320, 320}, {1000, 640}, {-5, 640}})
    {
        ItemLoader::LoadSettings settings = settingsFor("alice");
        (*settings)[String("MaxImageWidth")] = Value(c.width);
        RecordingResult result = load(itemAt("s", "film.mkv"), settings);
        ASSERT_TRUE(result.item);
        EXPECT_EQ(snapshotWidth(result.item), c.expectedWidth) << c.width;
        AutoPtr<MediaInfo> info = result.item->getMediaInfo();
        ASSERT_TRUE(info);
        EXPECT_FALSE(info->hasProperty("Artwork") || info->hasProperty("ArtworkHash"));
        EXPECT_EQ(info->getProperty("SnapshotHash", Value::empty()), Value("hash"));
        EXPECT_EQ(info->getProperty("Path", Value::empty()), Value(String(loader.shareRootPath("s").str() + "film.mkv")));
    }
    EXPECT_EQ(loader.analyses.load(), 0);

    // Item policy 1 analyses; 2 fetches nothing; folders never get media information.
    ItemLoader::LoadSettings analyse = settingsFor("alice", false);
    (*analyse)[String("ItemDetailsLoadPolicy")] = Value(1);
    EXPECT_TRUE(load(itemAt("s", "film.mkv"), analyse).item->getMediaInfo());
    EXPECT_EQ(loader.analyses.load(), 1);
    ItemLoader::LoadSettings none = settingsFor("alice", false);
    (*none)[String("ItemDetailsLoadPolicy")] = Value(2);
    const int before = loader.fetches;
    EXPECT_FALSE(load(itemAt("s", "film.mkv"), none).item->getMediaInfo());
    EXPECT_EQ(loader.fetches.load(), before);

    // Children: policy 0 fetches from the store; once partial results are due, nothing.
    RecordingResult children = load(shareId("s"), settingsFor("alice"));
    ASSERT_EQ(children.children.size(), 2u);
    EXPECT_FALSE(children.item->getMediaInfo());
    for (const auto& child : children.children)
        EXPECT_EQ(bool(child->getMediaInfo()), child->getItemClass() == String(FileSystemLoader::kVideoFileClass));
    RecordingResult late;
    late.partial = true;
    loader.load(shareId("s"), settingsFor("alice"), &late, nullptr);
    ASSERT_EQ(late.children.size(), 2u);
    for (const auto& child : late.children)
        EXPECT_FALSE(child->getMediaInfo());
    // A policy other than 0 is kept while partial results are due.
    ItemLoader::LoadSettings keep = settingsFor("alice");
    (*keep)[String("ChildrenDetailsLoadPolicy")] = Value(3);
    RecordingResult kept;
    kept.partial = true;
    loader.load(shareId("s"), keep, &kept, nullptr);
    int withInfo = 0;
    for (const auto& child : kept.children)
        withInfo += child->getMediaInfo() ? 1 : 0;
    EXPECT_EQ(withInfo, 1);
}

// An inactive result stops the children.
TEST_F(FileSystemLoaderTest, InactiveResultStopsChildren)
{
    write("s/a.mkv");
    write("s/b.mkv");
    addShare("s", "S", folder("s"));
    RecordingResult result;
    result.active = false;
    loader.load(shareId("s"), settingsFor("alice"), &result, nullptr);
    EXPECT_TRUE(result.item);
    EXPECT_TRUE(result.children.empty());
}

// The checked door refuses what the loader would never show and users without access.
TEST_F(FileSystemLoaderTest, CheckedItemFileDoor)
{
    FileSystemLoader* registered = registeredLoader();
    ASSERT_TRUE(ItemLoader::findLoader(itemAt("s", "x")) == registered);

    folder("s/sub");
    write("s/film.mkv");
    write("s/.hidden.mkv");
    write("s/notes.txt");
    ASSERT_EQ(mkfifo((base + "/s/pipe.mkv").c_str(), 0600), 0);
    addShare("s", "S", base + "/s", {"alice"});

    struct Case
    {
        std::string relative;
        std::string user;
        CheckedItemFile::Status status;
    };
    for (const Case& c : std::vector<Case>{
             {"film.mkv", "alice", CheckedItemFile::eFound},
             {".hidden.mkv", "alice", CheckedItemFile::eFound},
             {"sub", "alice", CheckedItemFile::eFound},
             {"", "alice", CheckedItemFile::eFound},
             {"film.mkv", "mallory", CheckedItemFile::eNotAuthorized},
             {"notes.txt", "alice", CheckedItemFile::eNotFound},
             {"pipe.mkv", "alice", CheckedItemFile::eNotFound},
             {"missing.mkv", "alice", CheckedItemFile::eNotFound},
             {"../s/film.mkv", "alice", CheckedItemFile::eNotFound},
         })
    {
        const CheckedItemFile checked = checkedItemFile(itemAt("s", c.relative), String(c.user));
        EXPECT_EQ(checked.status, c.status) << c.relative << " " << c.user;
        EXPECT_EQ(checked.path.isEmpty(), c.status != CheckedItemFile::eFound) << c.relative;
    }
    EXPECT_EQ(checkedItemFile(itemAt("s", "film.mkv"), String("alice")).path.str(),
              loader.shareRootPath("s").str() + "film.mkv");
    EXPECT_EQ(checkedItemFile(itemAt("s", "notes.txt"), String("alice")).errorMessage(),
              String("File or folder not found."));
    EXPECT_EQ(checkedItemFile(itemAt("s", "film.mkv"), String("bob")).errorMessage(), String("Not authorized."));
    EXPECT_EQ(checkedItemFile(ItemId(String("NoSuchLoader")), String("alice")).status, CheckedItemFile::eNotAuthorized);
}

// What a listing delivers can be opened through the checked door: names with control
// characters (which no id may name) and links that dangle or loop are left out, and names with
// control characters are not announced either.
TEST_F(FileSystemLoaderTest, ListedEntriesCanBeOpened)
{
    registeredLoader();
    write("s/good.mkv");
    write("s/cr\r\nlf.mkv");
    folder("s/tab\tfolder");
    folder("elsewhere");
    const std::string share = base + "/s/";
    ASSERT_EQ(::symlink("loop.mkv", (share + "loop.mkv").c_str()), 0);
    ASSERT_EQ(::symlink("missing.mkv", (share + "dangling.mkv").c_str()), 0);
    ASSERT_EQ(::symlink("good.mkv", (share + "link.mkv").c_str()), 0);
    ASSERT_EQ(::symlink((base + "/elsewhere").c_str(), (share + "linked folder").c_str()), 0);
    addShare("s", "S", base + "/s");

    RecordingResult result = load(shareId("s"), settingsFor("alice"));
    EXPECT_EQ(sorted(result.childNames()), (std::vector<std::string>{"good.mkv", "link.mkv", "linked folder"}));
    // The links that cannot be opened still have video names; the control characters are gone.
    EXPECT_EQ(result.expected, 5);
    for (const auto& child : result.children)
        EXPECT_TRUE(checkedItemFile(child->getItemId(), String("alice")).found()) << child->getItemId().serialize().str();
    for (const char* name : {"loop.mkv", "dangling.mkv", "cr\r\nlf.mkv"})
        EXPECT_EQ(load(itemAt("s", name), settingsFor("alice")).error(), "File or folder not found.") << name;
}

namespace {

// Permission bits apply to the calling thread also when it runs as root: its file-permission
// overrides (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH) leave its effective set until the end of
// the scope. Capabilities belong to a thread, so the rest of the process keeps them.
class PermissionBitsApply
{
public:
    PermissionBitsApply()
    {
        if (::syscall(SYS_capget, &header, saved) != 0)
            return;
        __user_cap_data_struct narrowed[2] = {saved[0], saved[1]};
        narrowed[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        active = ::syscall(SYS_capset, &header, narrowed) == 0;
    }
    ~PermissionBitsApply()
    {
        if (active)
            ::syscall(SYS_capset, &header, saved);
    }

private:
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved[2]{};
    bool active = false;
};

} // namespace

// Every way a path can fail on the file system answers the loader's own text through the
// checked door and the load, never an exception, and no answer names the share's folder.
TEST_F(FileSystemLoaderTest, PathErrorsAnswerTheLoadersTexts)
{
    registeredLoader();
    write("s/listed.mkv");
    write("s/locked/film.mkv");
    folder("s/unreadable");
    write("s/unreadable/film.mkv");
    const std::string share = base + "/s/";
    ASSERT_EQ(::symlink("loop", (share + "loop").c_str()), 0);
    addShare("s", "S", base + "/s");
    const std::string root = loader.shareRootPath("s").str();

    std::string deep;
    while (deep.size() < 4096)
        deep += std::string(200, 'd') + "/";
    const struct Case
    {
        const char* name;
        std::string relative;
    } cases[] = {
        {"a name of 256 bytes", std::string(252, 'n') + ".mkv"},
        {"a path of more than 4,096 bytes", deep + "film.mkv"},
        {"a link loop", "loop/film.mkv"},
        {"a folder without permission", "locked/film.mkv"},
        {"a file removed after the listing", "listed.mkv"},
    };
    ASSERT_EQ(load(shareId("s"), settingsFor("alice")).childNames().size(), 3u);
    Poco::File(share + "listed.mkv").remove();
    ASSERT_EQ(::chmod((share + "locked").c_str(), 0), 0);
    ASSERT_EQ(::chmod((share + "unreadable").c_str(), 0300), 0);
    {
        PermissionBitsApply asAnyUser;
        struct stat data;
        ASSERT_NE(::stat((share + "locked/film.mkv").c_str(), &data), 0);
        ASSERT_EQ(errno, EACCES);
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            const ItemId id = itemAt("s", c.relative);
            CheckedItemFile checked;
            ASSERT_NO_THROW(checked = checkedItemFile(id, String("alice")));
            EXPECT_EQ(checked.errorMessage(), String("File or folder not found."));
            RecordingResult result;
            ASSERT_NO_THROW(loader.load(id, settingsFor("alice"), &result, nullptr));
            EXPECT_EQ(result.error(), "File or folder not found.");
            EXPECT_EQ(result.error().find(root), std::string::npos);
        }
        // A folder that cannot be listed: its file is still reachable by id, and its listing
        // fails with a file error, which the session service answers with the same text.
        EXPECT_TRUE(checkedItemFile(itemAt("s", "unreadable/film.mkv"), String("alice")).found());
        RecordingResult listing;
        EXPECT_THROW(loader.load(itemAt("s", "unreadable"), settingsFor("alice"), &listing, nullptr), Poco::IOException);
    }
    ::chmod((share + "locked").c_str(), 0700);
    ::chmod((share + "unreadable").c_str(), 0700);
}
