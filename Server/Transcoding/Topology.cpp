/*
 * Assembles the tree of streams, branches and muxers and answers lookups in it by linear search.
 * Adding a stream or muxer to the topology, or a branch to a stream, first sets the part's weak
 * pointer back to its owner and then appends the part.
 */
#include "Server/Transcoding/Topology.h"

#include <Poco/Exception.h>

namespace Ombrik::Talveen::Transcoding {

const char* const Topology::SubtitleStream::kExternalName = "external_subtitle";

void Topology::addStream(const Foundation::AutoPtr<Stream>& stream)
{
    if (!stream)
        throw Poco::NullPointerException("Topology::addStream");
    stream->topology = this;
    streams->push_back(stream);
}

void Topology::addMuxer(const Foundation::AutoPtr<Muxer>& muxer)
{
    if (!muxer)
        throw Poco::NullPointerException("Topology::addMuxer");
    muxer->topology = this;
    muxers->push_back(muxer);
}

Foundation::AutoPtr<Topology::Stream> Topology::getStream(const Foundation::String& name) const
{
    for (const Foundation::AutoPtr<Stream>& stream : streams) {
        if (stream->getName() == name)
            return stream;
    }
    return nullptr;
}

void Topology::Stream::addBranch(const Foundation::AutoPtr<Branch>& branch)
{
    if (!branch)
        throw Poco::NullPointerException("Topology::Stream::addBranch");
    branch->stream = this;
    branches->push_back(branch);
}

Foundation::String Topology::Muxer::getName() const
{
    // The strong reference keeps the topology alive while positionIn walks its muxer list.
    const Foundation::AutoPtr<Topology> owner = getTopology();
    if (!owner)
        return "mx";
    // The second muxer listed is "mx1"; one that is not listed becomes "mx-1".
    return "mx" + Foundation::String::fromNumber(positionIn(*owner));
}

void Topology::Muxer::addBranch(const Foundation::AutoPtr<Branch>& branch)
{
    if (!branch)
        throw Poco::NullPointerException("Topology::Muxer::addBranch");
    // The branch's stream pointer is left alone, since a muxer does not own the branch's place in
    // the tree; the same branch can be listed by more than one muxer.
    branches->push_back(branch);
}

bool Topology::Muxer::hasBranch(const Branch* branch) const
{
    for (const Foundation::AutoPtr<Branch>& input : branches) {
        if (input.get() == branch)
            return true;
    }
    return false;
}

int Topology::Muxer::positionIn(const Topology& owner) const
{
    int position = 0;
    for (const Foundation::AutoPtr<Muxer>& muxer : owner.getMuxers()) {
        if (muxer.get() == this)
            return position;
        ++position;
    }
    return -1;
}

} // namespace Ombrik::Talveen::Transcoding
