/*
 * Keeps a setting's key and type for its derived classes and gives them an apply that has no
 * effect by default.
 */
#include "Server/Transcoding/TranscodingPreference.h"

namespace Ombrik {
namespace Talveen {
namespace Transcoding {

TranscodingPreference::TranscodingPreference(const Foundation::String& key, std::int32_t type) : _key(key), _type(type)
{
}

TranscodingPreference::~TranscodingPreference() = default;

void TranscodingPreference::apply()
{
}

} // namespace Transcoding
} // namespace Talveen
} // namespace Ombrik
