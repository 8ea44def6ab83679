#pragma once

#include "External/Common/Atom.h"

namespace Ombrik {
namespace Talveen {
namespace External {

// An atom that carries an atom id: data atoms and their acknowledgements.
class AtomWithId : public Atom
{
public:
    bool hasId() const override { return true; }
    std::uint64_t id() override;
    void write(Writer& writer) override;
    void read(Reader& reader) override;

protected:
    AtomWithId(std::int32_t type, std::string streamName, std::uint64_t id = NoId);

private:
    std::uint64_t _id;
};

} // namespace External
} // namespace Talveen
} // namespace Ombrik
