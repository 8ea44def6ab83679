#pragma once

#include "Server/Transcoding/InitRequest.h"

#include <initializer_list>

namespace TranscodingTests {

// A request's list of profile or language names.
inline Ombrik::Talveen::Transcoding::InitRequest::StringList list(std::initializer_list<const char*> names)
{
    Ombrik::Talveen::Transcoding::InitRequest::StringList result;
    for (const char* name : names)
        result->push_back(name);
    return result;
}

} // namespace TranscodingTests
