#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/RefCountedObject.h>

#include <cstdint>
#include <string>

namespace Ombrik {
namespace Talveen {
namespace External {

class Reader;
class Writer;

// A message of the encoder protocol between the main program and Vorkast, for one named
// stream. Every atom travels alone in one frame; see Writer and Reader for the byte form.
class Atom : public Poco::RefCountedObject
{
public:
    enum Type : std::int32_t
    {
        InputData = 10,
        InputAccepted = 11,
        ForceKeyFrame = 12,
        OutputData = 20,
        OutputAccepted = 21,
        EndOfStream = 30,
        CloseStream = 40,
    };

    static constexpr std::uint64_t NoId = ~std::uint64_t(0);

    std::int32_t type() const { return _type; }
    const std::string& streamName() const { return _streamName; }
    bool isDataAtom() const { return _type == InputData || _type == OutputData; }

    virtual std::string toString();
    virtual bool hasId() const;
    // Atoms with an id get the next process-wide id the first time it is asked for.
    virtual std::uint64_t id();
    virtual void write(Writer& writer);
    virtual void read(Reader& reader);

protected:
    Atom(std::int32_t type, std::string streamName);
    ~Atom() override = default;

private:
    std::int32_t _type;
    std::string _streamName;
};

using AtomPtr = Poco::AutoPtr<Atom>;

} // namespace External
} // namespace Talveen
} // namespace Ombrik
