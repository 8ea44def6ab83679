/*
 * Derives the lower-case texts that media information is indexed by, estimates stream bitrates,
 * and prints streams and properties as text. getIndexValue takes a stored sort text as it stands,
 * or else runs a name through makeSortKey, which relies on padNumbers and splitDigitRuns. For
 * printing, a property map is first put into display order through Compare. The bitrate estimates
 * read the Bitrate and NominalBitrate properties of a stream and its owner, and
 * computeStreamBitrates stores them on the streams.
 */
#include "Server/Core/Model/IndexKeys.h"

#include "Server/Core/Model/MediaInfo.h"
#include "Server/Core/Model/MediaInfoKeys.h"

#include <Poco/RegularExpression.h>

#include <cstdlib>
#include <string>

namespace Ombrik::Talveen::Model {

using Foundation::AutoPtr;
using Foundation::String;

namespace {

// Plain comparisons do not depend on the locale and are defined for negative char values, which
// the bytes of UTF-8 text can be.
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The string value when the key holds a string, else the empty text.
String stringOf(const PropertyContainer& container, const char* key)
{
    if (!container.hasPropertyOfType(key, Value::eString))
        return String();
    return container.getProperty(key, Value::empty()).stringValue();
}

int intOf(const PropertyContainer& container, const char* key)
{
    return container.getProperty(key, Value::empty()).toInt();
}

const char* typeName(int type)
{
    switch (type)
    {
    case MediaInfo::eUnknownStream:
        return "Unkown";
    case MediaInfo::eVideoStream:
        return "Video";
    case MediaInfo::eAudioStream:
        return "Audio";
    case MediaInfo::eSubtitleStream:
        return "Subtitle";
    case MediaInfo::eSubtitleReferenceStream:
        return "SubtitleReference";
    default:
        return "";
    }
}

// getIndexValue has a branch for each of these; a key added here without one would get an empty
// value.
const char* const kIndexKeys[] = {MediaInfoKeys::IDX_Name,   MediaInfoKeys::IDX_ShowName,
                                  MediaInfoKeys::IDX_ShowSeason, MediaInfoKeys::IDX_Artist,
                                  MediaInfoKeys::IDX_Album,  MediaInfoKeys::IDX_AlbumArtist,
                                  MediaInfoKeys::IDX_Genre,  MediaInfoKeys::IDX_Year};

} // namespace

Foundation::Pick<Foundation::Vector<String>> splitDigitRuns(const String& text)
{
    Foundation::Vector<String> runs;
    const std::string& bytes = text.str();
    std::size_t start = 0;
    // The loop goes one past the last byte so that the final run is closed too: "ab12c" gives
    // "ab", "12" and "c". Empty text gives no runs.
    for (std::size_t i = 1; i <= bytes.size(); ++i)
    {
        if (i == bytes.size() || isDigit(bytes[i]) != isDigit(bytes[i - 1]))
        {
            if (i > start)
                runs->push_back(String(bytes.substr(start, i - start)));
            start = i;
        }
    }
    return Foundation::Pick<Foundation::Vector<String>>(runs);
}

String padNumbers(const String& text, unsigned width)
{
    std::string result;
    for (const String& run : Foundation::Vector<String>(splitDigitRuns(text)))
    {
        // The first byte decides, as a run never mixes digits with other bytes. With width 6, "12"
        // becomes "000012", while seven digits stay as they are, so text order follows number
        // order only up to the width.
        if (!run.isEmpty() && isDigit(run[0]) && run.length() < width)
            result.append(width - run.length(), '0');
        result += run.str();
    }
    return String(result);
}

String makeSortKey(const String& text, bool stripArticles)
{
    static const Poco::RegularExpression whiteSpace("[\\s]+", Poco::RegularExpression::RE_UTF8
                                                                  | Poco::RegularExpression::RE_NEWLINE_ANY);
    // Lower case and single spaces must come before the article test, which compares bytes: "The",
    // a tab and "Wall" has to be "the wall" by then.
    std::string key = text.toLowerCase().str();
    whiteSpace.subst(key, " ", Poco::RegularExpression::RE_GLOBAL);
    key = padNumbers(String(key), 6).str();
    if (stripArticles)
    {
        const struct
        {
            const char* prefix;
            std::size_t length;
        } articles[] = {{"the ", 4}, {"the.", 4}, {"a ", 2}, {"a.", 2}, {"an ", 3}, {"an.", 3}};
        // The loop goes on after a match, so "the a team" loses "the " and then "a ", leaving
        // "team". The size test keeps a key that is only an article with its space or dot from
        // becoming empty.
        for (const auto& article : articles)
        {
            if (key.size() > article.length && key.compare(0, article.length, article.prefix) == 0)
                key.erase(0, article.length);
        }
    }
    return String(key).trimRight();
}

String propertyKeyRank(const String& key)
{
    const int rank = MediaInfoKeys::displayOrder(key);
    // A space sorts before the digits, so as text " 9" comes before "10".
    return rank < 10 ? String(" " + std::to_string(rank)) : String(std::to_string(rank));
}

bool Compare::operator()(const String& a, const String& b) const
{
    // With ranks of equal width, the joined texts compare by rank first and then by name.
    // Different names never count as equal, which would lose an entry in the ordered map.
    return (propertyKeyRank(a) + a) < (propertyKeyRank(b) + b);
}

String propertiesToString(const Foundation::Map<String, Value>& properties)
{
    Foundation::Map<String, Value, Compare> ordered;
    for (const auto& entry : properties)
        (*ordered)[entry.first] = entry.second;
    std::string text;
    for (const auto& entry : ordered)
    {
        if (!text.empty())
            text += ", ";
        text += entry.first.str() + ": " + entry.second.toString().str();
    }
    return String(text);
}

Foundation::Pick<Foundation::Set<String>> MediaInfo::getIndexKeys()
{
    Foundation::Set<String> keys;
    for (const char* key : kIndexKeys)
        keys.insert(key);
    return Foundation::Pick<Foundation::Set<String>>(keys);
}

String MediaInfo::getIndexValue(const String& key) const
{
    // Each key's sources in order; a later source is tried only while the value is empty.
    String value;
    // A stored sort text skips makeSortKey, so its articles and digits stay; only the lower-casing
    // at the end applies to it.
    auto sortSource = [&](const char* sortKey) {
        if (value.isEmpty())
            value = stringOf(*this, sortKey);
    };
    auto nameSource = [&](const char* nameKey) {
        if (value.isEmpty())
            value = makeSortKey(stringOf(*this, nameKey), true);
    };
    if (key == MediaInfoKeys::IDX_Name)
    {
        sortSource(MediaInfoKeys::NameSort);
        nameSource(MediaInfoKeys::Name);
        nameSource(MediaInfoKeys::GuessedName);
    }
    else if (key == MediaInfoKeys::IDX_ShowName)
    {
        sortSource(MediaInfoKeys::ShowNameSort);
        nameSource(MediaInfoKeys::ShowName);
        nameSource(MediaInfoKeys::GuessedShowName);
    }
    else if (key == MediaInfoKeys::IDX_ShowSeason)
    {
        nameSource(MediaInfoKeys::ShowSeasonNumber);
        if (value.isEmpty() && hasPropertyOfType(MediaInfoKeys::ShowSeasonNumber, Value::eNumber))
            value = String::fromNumber(intOf(*this, MediaInfoKeys::ShowSeasonNumber), 3);
    }
    else if (key == MediaInfoKeys::IDX_Artist)
    {
        sortSource(MediaInfoKeys::ArtistSort);
        nameSource(MediaInfoKeys::Artist);
    }
    else if (key == MediaInfoKeys::IDX_Album)
    {
        sortSource(MediaInfoKeys::AlbumSort);
        nameSource(MediaInfoKeys::Album);
    }
    else if (key == MediaInfoKeys::IDX_AlbumArtist)
    {
        sortSource(MediaInfoKeys::AlbumArtistSort);
        nameSource(MediaInfoKeys::AlbumArtist);
    }
    else if (key == MediaInfoKeys::IDX_Genre)
    {
        nameSource(MediaInfoKeys::Genre);
    }
    else if (key == MediaInfoKeys::IDX_Year)
    {
        if (hasPropertyOfType(MediaInfoKeys::Year, Value::eNumber))
            value = String::fromNumber(intOf(*this, MediaInfoKeys::Year));
    }
    return value.toLowerCase();
}

bool MediaInfo::isEncrypted() const
{
    return hasPropertyOfType(MediaInfoKeys::Encrypted, Value::eBoolean)
        && getProperty(MediaInfoKeys::Encrypted, Value::empty()).boolValue();
}

int MediaInfo::Stream::estimateBitrate() const
{
    const AutoPtr<MediaInfo> owner = getParent();
    if (type == eAudioStream)
    {
        const int nominal = intOf(*this, MediaInfoKeys::NominalBitrate);
        const int bitrate = intOf(*this, MediaInfoKeys::Bitrate);
        // The nominal rate wins when it is less than 20000 away from the stated one: 192000
        // against 190000 gives 192000, but 320000 against 190000 gives 190000.
        if (bitrate > 0)
            return nominal > 0 && std::abs(nominal - bitrate) < 20000 ? nominal : bitrate;
        if (nominal > 0)
            return nominal;
        // Without rates of its own, the sole audio stream of an owner without video takes the
        // owner's whole bitrate. In other cases that rate is shared with other streams, so the
        // answer is 0.
        if (owner && !owner->getVideoStream())
        {
            const StreamVector audio = owner->getStreams(eAudioStream);
            if (audio.size() == 1 && audio[0].get() == this)
                return intOf(*owner, MediaInfoKeys::Bitrate);
        }
        return 0;
    }
    if (type == eVideoStream)
    {
        const int own = intOf(*this, MediaInfoKeys::Bitrate);
        const int nominal = intOf(*this, MediaInfoKeys::NominalBitrate);
        int estimate = 0;
        if (owner)
        {
            estimate = intOf(*owner, MediaInfoKeys::Bitrate);
            const StreamVector video = owner->getStreams(eVideoStream);
            // What the audio streams do not use is left to a single video stream: 5000000 less one
            // audio stream of 192000 gives 4808000. The recursion is one level deep, since the
            // audio branch calls no further estimate.
            if (estimate > 0 && video.size() == 1 && video[0].get() == this)
            {
                for (const auto& audio : owner->getStreams(eAudioStream))
                    estimate -= audio->estimateBitrate();
            }
        }
        // The stream's own rate is used only when it lies below the estimate by less than 102400:
        // against 4808000, 4750000 is kept, while 3000000 gives way to the estimate.
        if (own != 0)
            return own < estimate && estimate - own < 102400 ? own : estimate;
        if (nominal > 0)
            return estimate != 0 ? estimate : nominal;
        return estimate;
    }
    return 0;
}

// The estimates do not read AverageBitrate, so neither the order of the streams nor a repeated
// call changes the results.
void MediaInfo::computeStreamBitrates()
{
    for (const auto& stream : streams)
        stream->setProperty(MediaInfoKeys::AverageBitrate, Value(stream->estimateBitrate()));
}

String MediaInfo::Stream::toString() const
{
    std::string text = "Name: " + name.str() + ", Type: " + typeName(type);
    const String props = propertiesToString(properties);
    if (!props.isEmpty())
        text += ", " + props.str();
    return String(text);
}

String MediaInfo::toString() const
{
    std::string text;
    if (streams.isEmpty())
        text = "No Streams";
    else
    {
        text = "Streams:\n";
        for (const auto& stream : streams)
            text += "    " + (stream ? stream->toString().str() : std::string("(null)")) + "\n";
    }
    const String props = propertiesToString(properties);
    if (!props.isEmpty())
    {
        // The text is never empty here, so back() is valid. The stream list ends in a line break
        // and needs no separator; "No Streams" does.
        if (text.back() != '\n')
            text += ", ";
        text += "Properties: ";
        if (isEncrypted())
            text += "encrypted, ";
        text += props.str();
    }
    return String(text);
}

} // namespace Ombrik::Talveen::Model
