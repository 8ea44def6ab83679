/*
 * Compares and orders item ids and turns them into JSON text and back. serialize first tries
 * writeTextId, which writes the text directly, and goes through JsonSerializer when a property is
 * not a string; escapeToAscii then replaces characters outside the plain range. deserialize parses
 * such text and yields a default ItemId when that fails, so callers get no exception for malformed
 * JSON.
 */
#include "Server/Core/Model/ItemId.h"

#include "Server/Core/Model/JsonSerializer.h"
#include "Server/Foundation/CompactJsonWriter.h"

#include <Poco/Exception.h>

#include <json/reader.h>
#include <utf8cpp/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Model::ItemId, "core.itemId")

namespace Ombrik::Talveen::Model {

using Foundation::String;

namespace {

// Writes exactly four hexadecimal digits, so the unit must fit in 16 bits; escapeToAscii splits
// larger code points beforehand.
void appendEscape(std::uint32_t unit, std::string& out)
{
    static const char digits[] = "0123456789ABCDEF";
    out += "\\u";
    out += digits[(unit >> 12) & 0xF];
    out += digits[(unit >> 8) & 0xF];
    out += digits[(unit >> 4) & 0xF];
    out += digits[unit & 0xF];
}

/// Printable ASCII but "+" as it is, everything else as \u escapes (UTF-16 surrogate pairs
/// above U+FFFF). Throws utf8::exception on text that is not valid UTF-8.
std::string escapeToAscii(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    auto it = text.begin();
    while (it != text.end())
    {
        const std::uint32_t codePoint = utf8::next(it, text.end());
        if (codePoint >= 0x20 && codePoint <= 0x7E && codePoint != '+')
        {
            out += static_cast<char>(codePoint);
        }
        else if (codePoint > 0xFFFF)
        {
            // For U+1F600 the offset is 0xF600; its upper bits give 0xD83D and its lower ten bits
            // 0xDE00.
            const std::uint32_t offset = codePoint - 0x10000;
            appendEscape(0xD800 + (offset >> 10), out);
            appendEscape(0xDC00 + (offset & 0x3FF), out);
        }
        else
        {
            appendEscape(codePoint, out);
        }
    }
    return out;
}

} // namespace

ItemId::ItemId() = default;

ItemId::ItemId(const String& loaderId, const String& serverId) : loaderId(loaderId), serverId(serverId) {}

ItemId::ItemId(const ItemId& other) = default;

ItemId::ItemId(Foundation::Pick<ItemId>& pick)
{
    pick(this);
}

ItemId::ItemId(Foundation::Pick<ItemId>&& pick)
{
    pick(this);
}

ItemId::~ItemId() = default;

ItemId& ItemId::operator=(const ItemId& other) = default;

bool ItemId::operator==(const ItemId& other) const
{
    return loaderId == other.loaderId && serverId == other.serverId && properties == other.properties;
}

// Compares loader id, then server id, then the properties pair by pair, name before value. Equal
// ids give false in both directions, as ordered containers require.
bool ItemId::operator<(const ItemId& other) const
{
    if (loaderId != other.loaderId)
        return loaderId < other.loaderId;
    if (serverId != other.serverId)
        return serverId < other.serverId;
    auto a = properties.begin();
    auto b = other.properties.begin();
    for (; a != properties.end() && b != other.properties.end(); ++a, ++b)
    {
        if (a->first != b->first)
            return a->first < b->first;
        // Values are tested both ways with "<"; when neither is smaller, the next pair decides.
        if (a->second < b->second)
            return true;
        if (b->second < a->second)
            return false;
    }
    // When all shared pairs are equal, the id with fewer properties comes first: one with only "a"
    // sorts before one with the same "a" and a "b".
    return a == properties.end() && b != other.properties.end();
}

void ItemId::swap(ItemId& other)
{
    if (this == &other)
        return;
    std::swap(loaderId, other.loaderId);
    properties.swap(other.properties);
    std::swap(serverId, other.serverId);
}

namespace {

void appendString(const std::string& bytes, std::string& out)
{
    Foundation::CompactJsonWriter::writeString(bytes.data(), bytes.data() + bytes.size(), out);
}

// The compact text that serializeItemId and CompactJsonWriter give an id whose properties are
// all texts (each up to its first NUL); false for other properties.
bool writeTextId(const std::string& loaderId, const PropertyContainer::PropertyMap& properties,
                 const std::string& serverId, std::string& out)
{
    // Json::Value keeps object members sorted by name, so the three fields must stay in this
    // alphabetical order for both ways of writing to give the same text.
    out += "{\"loaderId\":";
    appendString(loaderId, out);
    out += ",\"properties\":";
    if (properties.isEmpty())
        out += "null";
    // The first pair is preceded by the opening brace and later ones by a comma. An empty map
    // skips the loop, leaving the null written above.
    char separator = '{';
    for (const auto& [name, value] : *properties)
    {
        // On this return, out already holds part of the text, so the caller must discard it;
        // serialize does so by assigning over it.
        if (value.type() != Value::eString)
            return false;
        out += separator;
        separator = ',';
        appendString(name.str(), out);
        out += ':';
        const String text = value.stringValue();
        Foundation::CompactJsonWriter::writeString(text.c_str(), text.c_str() + std::strlen(text.c_str()), out);
    }
    if (!properties.isEmpty())
        out += '}';
    out += ",\"serverId\":";
    appendString(serverId, out);
    out += '}';
    return true;
}

} // namespace

String ItemId::serialize() const
{
    std::string written;
    if (!writeTextId(loaderId.str(), properties, serverId.str(), written))
    {
        Json::Value json;
        JsonSerializer::serializeItemId(*this, json);
        written = Foundation::CompactJsonWriter::write(json).trim().str();
    }
    // Printable ASCII without "+" (the usual id) is its own string form.
    if (std::all_of(written.begin(), written.end(), [](char c) { return c >= 0x20 && c <= 0x7E && c != '+'; }))
        return String(std::move(written));
    const String text(std::move(written));
    // Invalid UTF-8 makes the escaping throw; the id is then returned unescaped rather than lost,
    // which is why text is kept intact.
    try
    {
        return String(escapeToAscii(text.str()));
    }
    catch (const utf8::exception& exc)
    {
        OMBRIK_LOG(Warning, "UTF8 Problem when serializing ItemId: %s", exc.what());
        return text;
    }
}

ItemId ItemId::deserialize(const String& text)
{
    Json::Value json;
    Json::Reader reader;
    // Text that is not JSON gives a default id without a log entry, while JSON that
    // deserializeItemId rejects by an exception is logged below.
    if (!reader.parse(text.str(), json, false))
        return ItemId();
    try
    {
        ItemId result;
        JsonSerializer::deserializeItemId(json).apply(result);
        // The result is returned only after apply has finished, so an exception never hands out a
        // partly filled id.
        return result;
    }
    catch (const Poco::Exception& exc)
    {
        OMBRIK_SLOG(Warning, "Error while parsing ItemId: %s", exc.displayText().c_str());
    }
    catch (const std::exception& exc)
    {
        OMBRIK_SLOG(Warning, "Error while parsing ItemId: %s", exc.what());
    }
    return ItemId();
}

} // namespace Ombrik::Talveen::Model
