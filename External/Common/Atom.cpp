/*
 * Builds, serialises and reads back the messages about media streams and owns the media data they
 * carry. A write puts down the type, the stream name, an id where there is one, and then the
 * subclass's own fields; createAtom takes the type to choose a class, whose read takes the rest in
 * the same order, so each write and its read must change together. Payload bytes are written to a
 * shared-memory block with only its handle in the frame, though reading also understands bytes
 * placed inline. Ids come from one counter for the whole process.
 */
#include "External/Common/Atom.h"

#include "External/Common/CloseStreamAtom.h"
#include "External/Common/CreateAtom.h"
#include "External/Common/EndOfStreamAtom.h"
#include "External/Common/ForceKeyFrameAtom.h"
#include "External/Common/InputAcceptedAtom.h"
#include "External/Common/InputDataAtom.h"
#include "External/Common/OutputAcceptedAtom.h"
#include "External/Common/OutputDataAtom.h"
#include "External/Common/PayloadPool.h"
#include "External/Common/Reader.h"
#include "External/Common/SharedMemoryManager.h"
#include "External/Common/Writer.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>

#include <mutex>

namespace Ombrik {
namespace Talveen {
namespace External {

namespace {

// Guards the id counter and the first assignment of every atom's id, so that two threads
// asking for the id of one atom get the same value.
std::mutex idLock;
// Raised before use, so the first id is 1. Ids read from a frame do not move it, so a received
// atom may carry the same number as one made here.
std::uint64_t lastId = 0;

// The atom is not const because asking for its id may assign it. The question mark in the callers'
// format lets Poco take an integer of any width.
std::string withId(const char* format, Atom& atom)
{
    return Poco::format(std::string(format), atom.streamName(), atom.id());
}

} // namespace

Atom::Atom(std::int32_t type, std::string streamName)
    : _type(type)
    , _streamName(std::move(streamName))
{
}

std::string Atom::toString()
{
    return "Invalid Atom";
}

bool Atom::hasId() const
{
    return false;
}

std::uint64_t Atom::id()
{
    return NoId;
}

void Atom::write(Writer& writer)
{
    writer.writeInt32(_type);
    writer.writeString(_streamName);
}

void Atom::read(Reader& reader)
{
    // Expects the reader to stand just past the type; on an untouched frame body it would take the
    // type's bytes for the name.
    _streamName = reader.readString();
}

AtomWithId::AtomWithId(std::int32_t type, std::string streamName, std::uint64_t id)
    : Atom(type, std::move(streamName))
    , _id(id)
{
}

std::uint64_t AtomWithId::id()
{
    std::lock_guard<std::mutex> guard(idLock);
    // NoId marks an id not yet assigned, so one given at construction or read from a frame is
    // kept. Otherwise the first request draws the next number and later ones return the same.
    if (_id == NoId)
        _id = ++lastId;
    return _id;
}

void AtomWithId::write(Writer& writer)
{
    Atom::write(writer);
    // Goes through id() and not _id, so an atom has its number by the time it is first serialised,
    // and a sizing pass and the writing pass see the same value.
    writer.writeUInt64(id());
}

void AtomWithId::read(Reader& reader)
{
    Atom::read(reader);
    // Read before the lock is taken, so a reader that throws leaves _id unchanged and no other
    // atom waits for it.
    std::uint64_t value = reader.readUInt64();
    std::lock_guard<std::mutex> guard(idLock);
    _id = value;
}

AtomWithIdCapsSegmentAndBuffer::AtomWithIdCapsSegmentAndBuffer(std::int32_t type, std::string streamName,
                                                               GstCaps* caps, const GstSegment* segment,
                                                               GstBuffer* buffer)
    : AtomWithId(type, std::move(streamName))
    , _caps(caps)
    , _buffer(buffer)
{
    if (segment)
        gst_segment_copy_into(segment, &_segment);
    else
        gst_segment_init(&_segment, GST_FORMAT_TIME);
}

AtomWithIdCapsSegmentAndBuffer::~AtomWithIdCapsSegmentAndBuffer()
{
    if (_caps)
        gst_mini_object_unref(GST_MINI_OBJECT_CAST(_caps));
    if (_buffer)
        gst_mini_object_unref(GST_MINI_OBJECT_CAST(_buffer));
    // The block goes with the atom, so a sender has to keep the atom until the receiver has copied
    // the payload.
    if (!_handle.isEmpty())
        SharedMemoryManager::instance().free(_handle);
}

void AtomWithIdCapsSegmentAndBuffer::writePayload(Writer& writer)
{
    writer.writeCaps(_caps);
    writer.writeSegment(_segment);
    writer.writeBufferFields(_buffer);
    // 'S' tells readPayload that a memory handle follows the size; with 'I' the bytes themselves
    // follow.
    writer.writeUInt8('S');
    std::size_t size = _buffer ? gst_buffer_get_size(_buffer) : 0;
    writer.writeInt32(static_cast<std::int32_t>(size));
    // The bytes go to shared memory once, on the first pass, whichever writer makes it.
    if (_handle.isEmpty())
    {
        SharedMemoryManager& manager = SharedMemoryManager::instance();
        // The handle is kept, so later changes to the buffer's bytes do not reach the block. With
        // no buffer the size is 0 and the copy is skipped, as there is nothing to extract from.
        _handle = manager.allocate(size);
        if (size > 0)
            gst_buffer_extract(_buffer, 0, manager.addressOf(_handle), size);
    }
    writer.writeMemoryHandle(_handle);
}

void AtomWithIdCapsSegmentAndBuffer::readPayload(Reader& reader, bool pooled)
{
    // Meant for an atom fresh from its default constructor: earlier caps would be overwritten
    // without being released, and a buffer already present could be reused whatever its size.
    _caps = reader.readCaps();
    reader.readSegment(_segment);
    // A scratch buffer for the fields, which come before the size in the frame, while the real
    // buffer can be obtained only once the size is known.
    GstBuffer* fields = gst_buffer_new();
    try
    {
        reader.readBufferFields(fields);
        std::uint8_t mode = reader.readUInt8();
        std::int32_t size = reader.readInt32();
        // Tested before the casts to an unsigned type, where -1 would become an enormous size.
        if (size < 0)
            throw Poco::DataFormatException("Negative payload size");
        const char* source = nullptr;
        if (mode == 'S')
        {
            // The handle stays local and is not stored in _handle, because the destructor would
            // then free a block that belongs to the sender's atom.
            SharedMemoryHandle handle = reader.readMemoryHandle();
            source = SharedMemoryManager::instance().map(handle, static_cast<std::size_t>(size));
        }
        else if (mode == 'I' && static_cast<std::size_t>(size) > reader.remaining())
        {
            // Comes before the allocation, so a frame of 100 bytes that announces 2000000000 costs
            // no memory.
            throw Poco::DataFormatException("Payload runs past the end of its frame");
        }
        // A null from the pool falls through to the plain allocation below.
        if (pooled)
            _buffer = PayloadPool::instance().acquire(static_cast<std::size_t>(size));
        if (!_buffer)
            _buffer = gst_buffer_new_allocate(nullptr, static_cast<gsize>(size), nullptr);
        if (!_buffer)
            throw Poco::OutOfMemoryException("Cannot allocate a payload buffer");
        // The sender's memory flags say nothing of this buffer's; a tagged one would leave its pool.
        GST_BUFFER_FLAGS(_buffer) = GST_BUFFER_FLAGS(fields) & ~GST_BUFFER_FLAG_TAG_MEMORY;
        GST_BUFFER_PTS(_buffer) = GST_BUFFER_PTS(fields);
        GST_BUFFER_DTS(_buffer) = GST_BUFFER_DTS(fields);
        GST_BUFFER_OFFSET(_buffer) = GST_BUFFER_OFFSET(fields);
        GST_BUFFER_DURATION(_buffer) = GST_BUFFER_DURATION(fields);
        if (source && size > 0)
        {
            gst_buffer_fill(_buffer, 0, source, static_cast<gsize>(size));
        }
        else if (mode == 'I' && size > 0)
        {
            GstMapInfo map;
            if (!gst_buffer_map(_buffer, &map, GST_MAP_WRITE))
                throw Poco::OutOfMemoryException("Cannot map a payload buffer");
            try
            {
                reader.read(map.data, static_cast<std::size_t>(size));
            }
            catch (...)
            {
                // The buffer already belongs to the atom and is released with it, so only the
                // mapping has to be undone here.
                gst_buffer_unmap(_buffer, &map);
                throw;
            }
            gst_buffer_unmap(_buffer, &map);
        }
    }
    catch (...)
    {
        // Caps and payload buffer are members by now and go with the atom; the scratch buffer has
        // no other owner.
        gst_buffer_unref(fields);
        throw;
    }
    gst_buffer_unref(fields);
}

// Takes over settings as well as the caps and buffer references: the destructor frees the
// structure, so the caller must not.
InputDataAtom::InputDataAtom(std::string streamName, GstStructure* settings, GstCaps* caps,
                             const GstSegment* segment, GstBuffer* buffer)
    : AtomWithIdCapsSegmentAndBuffer(InputData, std::move(streamName), caps, segment, buffer)
    , _settings(settings)
{
}

InputDataAtom::InputDataAtom()
    : InputDataAtom(std::string(), nullptr, nullptr, nullptr, nullptr)
{
}

InputDataAtom::~InputDataAtom()
{
    if (_settings)
        gst_structure_free(_settings);
}

std::string InputDataAtom::toString()
{
    return withId("InputDataAtom (stream: %s, atomId: %?u)", *this);
}

void InputDataAtom::write(Writer& writer)
{
    AtomWithId::write(writer);
    writer.writeStructure(_settings);
    writePayload(writer);
}

void InputDataAtom::read(Reader& reader)
{
    AtomWithId::read(reader);
    _settings = reader.readStructure();
    readPayload(reader, true);
}

OutputDataAtom::OutputDataAtom(std::string streamName, GstCaps* caps, const GstSegment* segment, GstBuffer* buffer)
    : AtomWithIdCapsSegmentAndBuffer(OutputData, std::move(streamName), caps, segment, buffer)
{
}

OutputDataAtom::OutputDataAtom()
    : OutputDataAtom(std::string(), nullptr, nullptr, nullptr)
{
}

std::string OutputDataAtom::toString()
{
    return withId("OutputDataAtom (stream: %s, atomId: %?u)", *this);
}

void OutputDataAtom::write(Writer& writer)
{
    AtomWithId::write(writer);
    writePayload(writer);
}

void OutputDataAtom::read(Reader& reader)
{
    AtomWithId::read(reader);
    // Leaves pooled at false, so each output payload gets a newly allocated buffer, unlike input
    // data.
    readPayload(reader);
}

std::string InputAcceptedAtom::toString()
{
    return withId("InputAcceptedAtom (stream: %s, atomId: %?u)", *this);
}

std::string OutputAcceptedAtom::toString()
{
    return withId("OutputAcceptedAtom (stream: %s, atomId: %?u)", *this);
}

void ForceKeyFrameAtom::write(Writer& writer)
{
    // Calls the plain Atom version, so no id is written and the running time directly follows the
    // stream name.
    Atom::write(writer);
    writer.writeUInt64(_runningTime);
}

void ForceKeyFrameAtom::read(Reader& reader)
{
    Atom::read(reader);
    _runningTime = reader.readUInt64();
}

std::string EndOfStreamAtom::toString()
{
    return Poco::format(std::string("EndOfStreamAtom (stream: %s)"), streamName());
}

std::string CloseStreamAtom::toString()
{
    return Poco::format(std::string("CloseStreamAtom (stream: %s)"), streamName());
}

AtomPtr createAtom(Reader& reader)
{
    AtomPtr atom;
    // A new value in Atom::Type needs a case here as well, or its frames come back as null.
    switch (reader.readInt32())
    {
    case Atom::InputData: atom = new InputDataAtom(); break;
    case Atom::InputAccepted: atom = new InputAcceptedAtom(); break;
    case Atom::ForceKeyFrame: atom = new ForceKeyFrameAtom(); break;
    case Atom::OutputData: atom = new OutputDataAtom(); break;
    case Atom::OutputAccepted: atom = new OutputAcceptedAtom(); break;
    case Atom::EndOfStream: atom = new EndOfStreamAtom(); break;
    case Atom::CloseStream: atom = new CloseStreamAtom(); break;
    default: return AtomPtr();
    }
    // The smart pointer already holds the atom, so if read throws, the caps, buffer and settings
    // taken in so far are released with it.
    atom->read(reader);
    return atom;
}

} // namespace External
} // namespace Talveen
} // namespace Ombrik
