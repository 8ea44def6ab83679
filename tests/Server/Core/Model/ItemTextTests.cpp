// JsonSerializer::writeItem gives the bytes of serializeItem written by CompactJsonWriter,
// for items written straight as text and for those that take the JSON tree.

#include "Server/Core/Model/Item.h"
#include "Server/Core/Model/JsonSerializer.h"
#include "Server/Core/Model/MediaInfo.h"
#include "Server/Foundation/CompactJsonWriter.h"

#include <Poco/Timestamp.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace Ombrik::Talveen::Model;
using Ombrik::Foundation::AutoPtr;
using Ombrik::Foundation::String;

namespace {

// Drops the last character, the line end that the writer puts after a document, so that the text
// can stand inside an array or another object.
std::string compact(const Json::Value& json)
{
    std::string text;
    Ombrik::Foundation::CompactJsonWriter::write(json, text);
    text.pop_back();
    return text;
}

// Builds a new object on each call, so the object form and the text form of a case start from
// equal but separate data. The title holds non-ASCII letters, quotes and a line feed to exercise
// the escaping.
AutoPtr<MediaInfo> mediaInfo(bool withStreams)
{
    AutoPtr<MediaInfo> info(new MediaInfo);
    info->setResourceHash("hash");
    info->setProperty("Duration", Value(12.5));
    info->setProperty("Title", Value(String("T\xc3\xa9l\xe9 \"x\"\n")));
    if (withStreams)
    {
        AutoPtr<MediaInfo::Stream> video(new MediaInfo::Stream(MediaInfo::eVideoStream, "video_0"));
        // A fraction is written as a typed object, so the stream's properties hold a nested object
        // as well.
        video->setProperty("Framerate", Value(std::int64_t(25), std::int64_t(1)));
        info->addStream(video);
    }
    return info;
}

// The number makes the names differ: subref0, subref1 and so on.
AutoPtr<MediaInfo::Stream> reference(int number)
{
    AutoPtr<MediaInfo::Stream> stream(
        new MediaInfo::Stream(MediaInfo::eSubtitleReferenceStream, String("subref" + std::to_string(number))));
    stream->setProperty("External", Value(true));
    stream->setProperty("MimeType", Value("application/x-srt"));
    return stream;
}

} // namespace

TEST(ItemTextTest, WrittenItemsHaveTheBytesOfTheirJsonTree)
{
    struct Case
    {
        const char* name;
        // Runs after the common members are set, so it can add to them, replace them or clear
        // them.
        std::function<void(Item&)> fill;
        bool withMediaInfo;
        // This and the number of references count only when withMediaInfo is true.
        bool withStreams;
        int references;
    };
    // The two rows without streams ask for no references either. The text of an added stream
    // begins with a comma, so it needs a stream before it.
    const std::vector<Case> cases{
        {"plain video", [](Item&) {}, true, true, 0},
        {"with references", [](Item&) {}, true, true, 2},
        {"without streams", [](Item&) {}, true, false, 0},
        {"without media information", [](Item&) {}, false, false, 0},
        {"converted",
         [](Item& item) {
             // An original id and hash add two members that items without them do not write.
             ItemId original("Other", "server");
             original.setProperty("Path", Value(String("a+b/\xc3\xa4")));
             item.setOriginalItemId(original);
             item.setOriginalResourceHash("origin-hash");
         },
         true, true, 1},
        {"all kinds of values",
         [](Item& item) {
             item.setProperty("Empty", Value());
             item.setProperty("Flag", Value(true));
             item.setProperty("Ratio", Value(std::int64_t(-16), std::int64_t(9)));
             item.setProperty("When", Value(Poco::Timestamp(1234567890123456)));
             item.setProperty("Odd", Value(String("bad \xff byte and \x01")));
             item.setProperty("Huge", Value(1e300));
         },
         true, true, 0},
        {"a name that is not ASCII", [](Item& item) { item.setProperty(String("N\xc3\xa4me"), Value(1.0)); }, true,
         true, 1},
        {"no properties", [](Item& item) { item.getPropertyMap()->clear(); }, true, true, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Called twice per case, so that the object form and the text form get items of their own
        // with the same content.
        const auto make = [&] {
            AutoPtr<Item> item(new Item);
            ItemId id("FileSystemLoader", "server");
            // The item id is written as JSON text inside a JSON string, so the quote in this path
            // is escaped twice: first to \" and then to \\\".
            id.setProperty("RelativePath", Value(String("dir/fi\"lm+1.mkv")));
            id.setProperty("Share", Value("share"));
            item->setItemId(id);
            item->setItemClass("FileSystemLoader:VideoFile");
            item->setProperty("Name", Value("fi\"lm+1.mkv"));
            item->setProperty("Size", Value(1024.0));
            // Has to come last: the row "no properties" clears the name and size set just above.
            c.fill(*item);
            return item;
        };
        // The object form: the media information with its references added.
        AutoPtr<Item> object = make();
        if (c.withMediaInfo)
        {
            AutoPtr<MediaInfo> info = mediaInfo(c.withStreams);
            for (int number = 0; number < c.references; ++number)
                info->addStream(reference(number));
            object->setMediaInfo(info);
        }
        Json::Value tree;
        JsonSerializer::serializeItem(object, tree, nullptr);

        // The text form: the stored record's text and the references' texts.
        AutoPtr<Item> text = make();
        if (c.withMediaInfo)
        {
            Json::Value stored;
            // The stored text leaves the references out; they follow one by one in addedStreams,
            // while the object form has them among its streams from the start.
            JsonSerializer::serializeMediaInfo(mediaInfo(c.withStreams), stored, nullptr);
            MediaInfoText form;
            form.stored = std::make_shared<const std::string>(compact(stored));
            for (int number = 0; number < c.references; ++number)
            {
                Json::Value stream;
                JsonSerializer::serializeStream(*reference(number), stream, nullptr);
                form.addedStreams += "," + compact(stream);
            }
            text->setMediaInfoText(form);
        }
        // Starting with a bracket shows that writeItem appends to the string and keeps what is
        // there. Both forms of the item then have to match the same tree.
        std::string written = "[";
        JsonSerializer::writeItem(text, written, nullptr);
        written += ",";
        JsonSerializer::writeItem(object, written, nullptr);
        EXPECT_EQ(written, "[" + compact(tree) + "," + compact(tree));
    }
}
