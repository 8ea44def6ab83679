#pragma once

#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/String.h"

namespace Ombrik::Talveen::Network::KorvellinkSecurity {

// The login record of a session: stored as the session attribute of this type with the empty
// name when its LOGIN succeeds. A session without it has not logged in.
class AuthenticationInfo : public Foundation::RefCountedObject
{
public:
    explicit AuthenticationInfo(const Foundation::String& userId) : userId(userId) {}

    const Foundation::String userId;

protected:
    ~AuthenticationInfo() override = default;
};

} // namespace Ombrik::Talveen::Network::KorvellinkSecurity
